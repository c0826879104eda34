// Preloaded (LD_PRELOAD), makes every clock_gettime a system call, as it is
// where the machine's clock source has no vDSO (xen, hpet): so the
// benchmark and the tests see what a worker's cycle costs, and how its time
// is booked, on such a machine.
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

// The C library's own declaration names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock, timespec *now) noexcept
{
	return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}
