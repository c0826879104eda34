// What the launcher and its workers share: the target load, the share of a
// processor each worker may use, the run flag, the worker routine and its
// clock, and the count of processors the process may use.
#ifndef STEADYLOAD_WORKER_H
#define STEADYLOAD_WORKER_H

#include <atomic>
#include <cstdint>

// Percent of each one-second cycle a worker spins, 1 to 99. Written once by
// main before any worker exists; each worker reads it once when it starts.
extern std::int32_t rate;

// The share of one processor that each worker may use: 1, except under a
// CPU quota smaller than the workers' processors, where it is the quota over
// the workers. Written once by main before any worker exists; each worker
// reads it once when it starts.
extern double processor_share;

// True from static initialization; main clears it once to stop the workers.
extern std::atomic<bool> running;

// Milliseconds on the monotonic clock; only differences mean anything.
std::int64_t get_tick_count();

// Thread start routine: spin for rate percent of every second, sleep the
// rest, until running is cleared. The argument and the result are unused.
void *cpu_cost(void *unused);

// The tightest CPU bandwidth limit of the process's cgroups and their
// ancestors, in processors (1.5 for 150 ms in every 100 ms); 0 for none.
double cpu_quota();

// The processors the process may use: those online, capped by its affinity
// mask and by the quota rounded up to a whole processor; at least 1.
std::int32_t usable_processors(double quota);

#endif
