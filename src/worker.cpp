// The duty-cycle worker and the millisecond clock that times it.
#include "worker.h"

#include <ctime>
#include <unistd.h>

namespace {

constexpr std::int32_t cycle_ms = 1000;
constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t ns_per_ms = 1000000;
constexpr useconds_t us_per_ms = 1000;

} // namespace

std::int32_t rate;
std::atomic<bool> running{true};

std::int64_t get_tick_count()
{
	timespec now{};
	// CLOCK_MONOTONIC always exists and now is a valid address, so the read cannot fail.
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * ms_per_second + now.tv_nsec / ns_per_ms;
}

void *cpu_cost(void * /*unused*/)
{
	const std::int32_t busy_ms = rate * cycle_ms / 100;
	const std::int32_t idle_ms = cycle_ms - busy_ms;

	while (running.load()) {
		const std::int64_t start_tick = get_tick_count();
		// The spin is the clock read and the comparison alone, so the
		// processor is fully busy until the busy share has passed.
		while (get_tick_count() - start_tick <= busy_ms) {
		}
		usleep(static_cast<useconds_t>(idle_ms) * us_per_ms);
	}
	return nullptr;
}
