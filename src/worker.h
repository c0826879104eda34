// What the launcher and its workers share: the target load, the run flag,
// the worker routine and its clock.
#ifndef STEADYLOAD_WORKER_H
#define STEADYLOAD_WORKER_H

#include <atomic>
#include <cstdint>

// Percent of each one-second cycle a worker spins, 1 to 99. Written once by
// main before any worker exists; each worker reads it once when it starts.
extern std::int32_t rate;

// True from static initialization; main clears it once to stop the workers.
extern std::atomic<bool> running;

// Milliseconds on the monotonic clock; only differences mean anything.
std::int64_t get_tick_count();

// Thread start routine: spin for rate percent of every second, sleep the
// rest, until running is cleared. The argument and the result are unused.
void *cpu_cost(void *unused);

#endif
