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

// Each slice spins for this share of what is still owed, at the pace the
// busy phase has shown so far, so that the loop may run at half that pace
// and still not run past what is owed: on a virtual machine it does, for
// milliseconds at a time, where the host runs other work beside it on the
// same core. An uninterrupted busy phase takes about twenty slices.
constexpr double slice_share = 0.5;

// The first slice of a busy phase has only the pace of the phase before,
// which a processor that wakes from the sleep, its frequency still low, may
// fall well short of; so it spins for a small share.
constexpr double first_slice_share = 0.125;

// The first slice a worker ever spins, before it knows its pace: some
// microseconds on a fast processor, a millisecond or two under emulation.
constexpr std::uint64_t first_slice_iterations = 10000;

// Plain work, xorshift steps on a value that lives in a register: each step
// depends on the one before, so the compiler can neither drop nor merge
// them, and no memory is touched that another thread could share.
std::uint64_t spin_iterations(std::uint64_t value, std::uint64_t iterations)
{
	for (std::uint64_t i = 0; i < iterations; i++) {
		value ^= value << 13U;
		value ^= value >> 7U;
		value ^= value << 17U;
	}
	return value;
}

// What a worker's spin keeps from one busy phase to the next, on the
// worker's own stack.
struct spin_state {
	// Iterations of the loop a nanosecond of the thread's own time; 0
	// until the first slice has run.
	double pace;
	// The loop's value, read and written as the compiler must, so that
	// the loop has to be computed.
	volatile std::uint64_t value;
};

// Spins until the thread has run busy_ns of its own processor time. The
// thread's own clock leaves out what the hypervisor (steal), other tasks
// and a quota's throttling took, so those lengthen the spin instead of
// being counted as busy. The kernel serves that clock only by a system
// call, whose time it books as system time, and so it serves every clock
// where the clock source has no vDSO (xen, hpet): so the spin reads no
// clock while it spins. It runs the loop in slices, each the iterations
// that its share of the time still owed takes at the pace this busy phase
// has shown (the one before, at first), and reads the thread's clock at
// each slice's end; what a slice was robbed of is owed by the next one.
void spin_for(std::int64_t busy_ns, spin_state *state)
{
	std::uint64_t value = state->value;
	std::uint64_t spun = 0;
	const std::int64_t spin_start = nanoseconds_on(CLOCK_THREAD_CPUTIME_ID);
	std::int64_t done = 0;
	while (busy_ns - done > close_enough_ns) {
		const double share = done == 0 ? first_slice_share : slice_share;
		std::uint64_t iterations = first_slice_iterations;
		if (state->pace > 0)
			iterations = static_cast<std::uint64_t>(static_cast<double>(busy_ns - done) * share *
			                                        state->pace);
		value = spin_iterations(value, iterations);
		spun += iterations;
		done = nanoseconds_on(CLOCK_THREAD_CPUTIME_ID) - spin_start;
		if (done > 0)
			state->pace = static_cast<double>(spun) / static_cast<double>(done);
	}
	state->value = value;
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
	// Any value but 0, which xorshift steps keep at 0.
	spin_state spin{0, 1};

	// Each cycle's second is counted from when it was due, not from when the
	// worker woke, so that the wake-up's delay does not lengthen every cycle.
	std::int64_t cycle_start = nanoseconds_on(CLOCK_MONOTONIC);
	while (running.load() && own_flag.load()) {
		const double share = processor_share.load();
		spin_for(static_cast<std::int64_t>(static_cast<double>(busy_ms * ns_per_ms) * share), &spin);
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
