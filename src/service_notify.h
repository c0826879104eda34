// Telling systemd how the service does, by its notification protocol: one
// datagram a message to the socket that NOTIFY_SOCKET names (a path, or an
// abstract name after '@'). Without that variable, or with a name that no
// socket can have, every call here does nothing. A message that cannot be
// sent is dropped: it never blocks, prints or ends the run. Nothing here
// allocates.
#ifndef STEADYLOAD_SERVICE_NOTIFY_H
#define STEADYLOAD_SERVICE_NOTIFY_H

#include "usable_processors.h"

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket;
// called once, before any other call here.
void open_service_notify();

// How often the watchdog must hear from the program, in milliseconds: half
// of WATCHDOG_USEC, where it is set for this process (WATCHDOG_PID, where
// set, is its own); 0 for no watchdog.
std::int64_t watchdog_interval_ms();

// The processors that the status line holds its rate of: the quota where
// one no larger than the processors binds, the processors otherwise.
double named_processors(const processor_limits &limits);

// "STATUS=Holding 30 % of each of 14 processors", or of a quota where one
// binds (named_processors()), followed by `achieved`: "" or what
// describe_achieved() wrote.
void notify_status(std::int32_t rate, const processor_limits &limits, const char *achieved);

// "READY=1", once the workers have started.
void notify_ready();

// "WATCHDOG=1" where there is a watchdog: the main thread is alive.
void notify_watchdog();

// "STOPPING=1", when the day is over.
void notify_stopping();

#endif
