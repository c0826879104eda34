// The Debian 12 guest that the guest tests boot under qemu: its commands
// over a virtio serial port, qemu's own monitor (QMP), and the qemu
// process that runs it, as the host sees them.
#ifndef STEADYLOAD_TESTS_GUEST_H
#define STEADYLOAD_TESTS_GUEST_H

#include "program.h"

#include <string>
#include <vector>

#include <sys/types.h>

// The build folder's guest folder: the image, qemu's sockets, its pid and
// the guest's console.
std::string guest_folder();

// Runs a shell script in the guest as root, and gives its exit status, its
// standard output and error together in `out`, and the seconds it took
// there and back. A status of -1 means no answer came within the timeout.
outcome in_guest(const std::string &script, double timeout_seconds = 60);

// Sends one QMP command, such as {"execute": "query-cpus-fast"}, and gives
// the answer's line, or "" where qemu did not answer.
std::string qmp(const std::string &json);

// The running qemu's pid, or 0 where none runs.
pid_t qemu_pid();
// The host threads that run the guest's processors, by QMP.
std::vector<pid_t> vcpu_threads();
// Moves every thread of qemu onto the processors this test was given: the
// guest was booted on those of guest.boot, which ctest has given to other
// tests since. False where some thread could not be moved.
bool qemu_on_own_processors();

#endif
