// systemd's notification protocol, spoken directly: the static image has no
// libsystemd, and the protocol is a datagram of a few lines.
#include "service_notify.h"
#include "achieved_load.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t us_per_ms = 1000;
// Room for the longest status line, so that none is cut: the longest of what
// it holds, some 70 characters with a quota of 7 digits and 4-digit workers,
// and the longest of what was achieved.
constexpr std::size_t longest_message = 96 + longest_achieved;

int notify_socket = -1;
sockaddr_un notify_address{};
socklen_t notify_address_length = 0;
std::int64_t watchdog_ms = 0;

// A variable that holds a whole decimal number, as that number; 0 for one
// that is unset or holds anything else.
std::uint64_t number_in(const char *variable)
{
	const char *text = std::getenv(variable);
	if (text == nullptr || *text < '0' || *text > '9')
		return 0;
	char *end = nullptr;
	errno = 0;
	const unsigned long long value = std::strtoull(text, &end, 10);
	if (errno != 0 || *end != '\0')
		return 0;
	return value;
}

// Sets the address from NOTIFY_SOCKET: an absolute path, or '@' and an
// abstract name. False for anything else, and for a name too long for a
// socket address, where a path also needs its terminating zero.
bool set_notify_address()
{
	const char *name = std::getenv("NOTIFY_SOCKET");
	if (name == nullptr || (name[0] != '/' && name[0] != '@'))
		return false;
	const std::size_t length = std::strlen(name);
	const bool abstract = name[0] == '@';
	if (length < 2 || length > sizeof notify_address.sun_path - (abstract ? 0 : 1))
		return false;
	notify_address.sun_family = AF_UNIX;
	std::memcpy(notify_address.sun_path, name, length);
	if (abstract)
		notify_address.sun_path[0] = '\0';
	notify_address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
	return true;
}

void send_message(const char *message)
{
	if (notify_socket == -1)
		return;
	// A full socket must not hold up the check, nor a closed one raise
	// SIGPIPE; a message that does not arrive changes nothing here.
	(void)sendto(notify_socket, message, std::strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
	             reinterpret_cast<const sockaddr *>(&notify_address), notify_address_length);
}

// Where a quota binds, the rate is of the quota, whatever the workers.
bool quota_named(const processor_limits &limits)
{
	return limits.quota > 0 && limits.quota <= limits.processors;
}

} // namespace

void open_service_notify()
{
	if (!set_notify_address())
		return;
	notify_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (notify_socket == -1)
		return;
	const std::uint64_t watchdog_us = number_in("WATCHDOG_USEC");
	// A WATCHDOG_PID of another process, such as a wrapper that started
	// this one, means that the watchdog is that process's.
	const bool watched_elsewhere = std::getenv("WATCHDOG_PID") != nullptr &&
	                               number_in("WATCHDOG_PID") != static_cast<std::uint64_t>(getpid());
	if (watchdog_us == 0 || watched_elsewhere)
		return;
	// Half the timeout, as systemd advises, so that one late message is not yet a hang.
	watchdog_ms = static_cast<std::int64_t>(watchdog_us / 2 / us_per_ms);
	if (watchdog_ms < 1)
		watchdog_ms = 1;
}

std::int64_t watchdog_interval_ms()
{
	return watchdog_ms;
}

double named_processors(const processor_limits &limits)
{
	return quota_named(limits) ? limits.quota : limits.processors;
}

void notify_status(std::int32_t rate, const processor_limits &limits, const char *achieved)
{
	char message[longest_message];
	if (quota_named(limits))
		(void)std::snprintf(message, sizeof message,
		                    "STATUS=Holding %d %% of a %g-processor quota (%d %s)%s", rate,
		                    limits.quota, limits.processors,
		                    limits.processors == 1 ? "worker" : "workers", achieved);
	else if (limits.processors == 1)
		(void)std::snprintf(message, sizeof message, "STATUS=Holding %d %% of 1 processor%s", rate,
		                    achieved);
	else
		(void)std::snprintf(message, sizeof message,
		                    "STATUS=Holding %d %% of each of %d processors%s", rate,
		                    limits.processors, achieved);
	send_message(message);
}

void notify_ready()
{
	send_message("READY=1");
}

void notify_watchdog()
{
	if (watchdog_ms > 0)
		send_message("WATCHDOG=1");
}

void notify_stopping()
{
	send_message("STOPPING=1");
}
