// The duty-cycle worker and the clocks that time it.
#include "worker.h"

#include <ctime>
#include <unistd.h>

namespace {

constexpr std::int32_t cycle_ms = 1000;
constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t ns_per_ms = 1000000;
constexpr std::int64_t ns_per_second = 1000000000;
constexpr useconds_t us_per_ms = 1000;

// Nanoseconds of processor time this thread has used.
std::int64_t get_thread_time()
{
	timespec used{};
	// The calling thread's clock always exists, so the read cannot fail.
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
	return static_cast<std::int64_t>(used.tv_sec) * ns_per_second + used.tv_nsec;
}

// Under a quota smaller than the workers' processors the kernel throttles
// them, and a spin timed on the wall clock would count the time spent
// throttled as busy. So such a cycle spins until the thread has used its
// share of processor time, then sleeps until a second has passed since it
// began.
void hold_share(std::int64_t busy_ns)
{
	timespec cycle_end{};
	clock_gettime(CLOCK_MONOTONIC, &cycle_end);
	cycle_end.tv_sec += 1;
	const std::int64_t spin_start = get_thread_time();
	while (get_thread_time() - spin_start < busy_ns) {
	}
	// Returns at once when the spin took the whole second.
	clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &cycle_end, nullptr);
}

} // namespace

std::int32_t rate;
std::atomic<double> processor_share{1};
std::atomic<bool> running{true};

std::int64_t get_tick_count()
{
	timespec now{};
	// CLOCK_MONOTONIC always exists and now is a valid address, so the read cannot fail.
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / ns_per_ms;
}

void *cpu_cost(void *keep_running)
{
	const std::atomic<bool> &own_flag = *static_cast<const std::atomic<bool> *>(keep_running);
	const std::int32_t busy_ms = rate * cycle_ms / 100;
	const std::int32_t idle_ms = cycle_ms - busy_ms;

	while (running.load() && own_flag.load()) {
		const double share = processor_share.load();
		if (share < 1) {
			hold_share(
			        static_cast<std::int64_t>(static_cast<double>(busy_ms * ns_per_ms) * share));
			continue;
		}
		const std::int64_t start_tick = get_tick_count();
		// The spin is the clock read and the comparison alone, so the
		// processor is fully busy until the busy share has passed.
		while (get_tick_count() - start_tick <= busy_ms) {
		}
		usleep(static_cast<useconds_t>(idle_ms) * us_per_ms);
	}
	return nullptr;
}
