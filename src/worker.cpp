// The duty-cycle worker and the millisecond clock that times it.
#include "worker.h"

#include <ctime>
#include <unistd.h>

std::int32_t rate;
std::atomic<bool> running{true};

std::int64_t get_tick_count()
{
	timespec now{};
	// CLOCK_MONOTONIC always exists and now is a valid address, so the read cannot fail.
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void *cpu_cost(void * /*unused*/)
{
	const std::int32_t busy_ms = rate * 1000 / 100;
	const std::int32_t idle_ms = 1000 - busy_ms;

	while (running.load()) {
		const std::int64_t start_tick = get_tick_count();
		// The spin is the clock read and the comparison alone, so the
		// processor is fully busy until the busy share has passed.
		while (get_tick_count() - start_tick <= busy_ms) {
		}
		usleep(static_cast<useconds_t>(idle_ms) * 1000);
	}
	return nullptr;
}
