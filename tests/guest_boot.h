// Booting the guest that the guest tests run in, and ending it.
#ifndef STEADYLOAD_TESTS_GUEST_BOOT_H
#define STEADYLOAD_TESTS_GUEST_BOOT_H

#include <string>

// Why the guest cannot be booted here, or "".
std::string guest_skip_reason();
// guest.boot: builds or reuses the image and boots it; the exit status.
int boot_guest();
// guest.shutdown: ends qemu, by QMP and then by a kill; the exit status.
int shut_guest_down();

#endif
