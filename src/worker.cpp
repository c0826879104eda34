// The duty-cycle worker and the clocks that time it.
#include "worker.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr std::int32_t cycle_ms = 1000;
constexpr std::int64_t ns_per_ms = 1000000;
constexpr std::int64_t ns_per_second = 1000000000;

std::int64_t nanoseconds_on(clockid_t clock)
{
	timespec now{};
	// Both clocks read here, the monotonic one and the calling thread's
	// own, always exist, and now is a valid address, so the read cannot fail.
	clock_gettime(clock, &now);
	return static_cast<std::int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

// Once no more than this is owed, about two reads of the thread's own
// clock where such a read is a system call, the busy phase is over: one
// more read would cost as much as it could still add.
constexpr std::int64_t close_enough_ns = 1000;

// Spins until the thread has run busy_ns of its own processor time. The
// thread's own clock leaves out what the hypervisor (steal), other tasks
// and a quota's throttling took, so those lengthen the spin instead of
// being counted as busy; but the kernel serves that clock only by a system
// call, whose time it books as system time. So the spin runs in user space
// on the monotonic clock, which the vDSO serves, for as long as the time
// still owed, and then reads the thread's clock once. A thread's processor
// time never grows faster than the monotonic clock, so a slice can never
// overshoot by more than that read; what a slice was robbed of is owed by
// the next one. An uninterrupted busy phase reads the thread's clock twice.
void spin_for(std::int64_t busy_ns)
{
	const std::int64_t spin_start = nanoseconds_on(CLOCK_THREAD_CPUTIME_ID);
	std::int64_t owed = busy_ns;
	while (owed > close_enough_ns) {
		const std::int64_t slice_end = nanoseconds_on(CLOCK_MONOTONIC) + owed;
		while (nanoseconds_on(CLOCK_MONOTONIC) < slice_end) {
		}
		owed = busy_ns - (nanoseconds_on(CLOCK_THREAD_CPUTIME_ID) - spin_start);
	}
}

void sleep_until(std::int64_t deadline_ns)
{
	timespec deadline{};
	deadline.tv_sec = static_cast<time_t>(deadline_ns / ns_per_second);
	deadline.tv_nsec = static_cast<long>(deadline_ns % ns_per_second);
	// A signal's handler cuts the sleep short; the deadline stays the same.
	int error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
	while (error == EINTR)
		error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

} // namespace

std::int32_t rate;
std::atomic<double> processor_share{1};
std::atomic<bool> running{true};

std::int64_t get_tick_count()
{
	return nanoseconds_on(CLOCK_MONOTONIC) / ns_per_ms;
}

void *cpu_cost(void *keep_running)
{
	const std::atomic<bool> &own_flag = *static_cast<const std::atomic<bool> *>(keep_running);
	const std::int32_t busy_ms = rate * cycle_ms / 100;

	// Each cycle's second is counted from when it was due, not from when the
	// worker woke, so that the wake-up's delay does not lengthen every cycle.
	std::int64_t cycle_start = nanoseconds_on(CLOCK_MONOTONIC);
	while (running.load() && own_flag.load()) {
		const double share = processor_share.load();
		spin_for(static_cast<std::int64_t>(static_cast<double>(busy_ms * ns_per_ms) * share));
		const std::int64_t cycle_end = cycle_start + ns_per_second;
		const std::int64_t spin_end = nanoseconds_on(CLOCK_MONOTONIC);
		// Where the busy phase took the whole second, the next cycle
		// starts at once, owing nothing.
		if (spin_end >= cycle_end) {
			cycle_start = spin_end;
			continue;
		}
		sleep_until(cycle_end);
		cycle_start = cycle_end;
	}
	return nullptr;
}
