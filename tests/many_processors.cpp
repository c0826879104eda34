// Preloaded (LD_PRELOAD) into the program, makes it see a machine of more
// processors than one cpu_set_t holds: STEADYLOAD_TEST_PROCESSORS online
// and configured, and an affinity mask of those from
// STEADYLOAD_TEST_MASK_FROM (0 when unset) to the last. As the kernel does,
// it refuses a mask too small for them all.
#include <cerrno>
#include <cstdlib>

#include <sched.h>
#include <sys/sysinfo.h>

namespace {

int number_in(const char *name)
{
	const char *text = std::getenv(name);
	return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

} // namespace

extern "C" int get_nprocs() noexcept
{
	return number_in("STEADYLOAD_TEST_PROCESSORS");
}

extern "C" int get_nprocs_conf() noexcept
{
	return number_in("STEADYLOAD_TEST_PROCESSORS");
}

// The C library's own declaration names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int sched_getaffinity(pid_t /*pid*/, size_t size, cpu_set_t *mask) noexcept
{
	const int processors = number_in("STEADYLOAD_TEST_PROCESSORS");
	if (size < CPU_ALLOC_SIZE(processors)) {
		errno = EINVAL;
		return -1;
	}
	CPU_ZERO_S(size, mask);
	for (int cpu = number_in("STEADYLOAD_TEST_MASK_FROM"); cpu < processors; cpu++)
		CPU_SET_S(static_cast<size_t>(cpu), size, mask);
	return 0;
}
