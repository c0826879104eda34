// What the launcher and its workers share: the target load, the share of a
// processor each worker may use, the run flag, and the worker routine with
// its clock.
#ifndef STEADYLOAD_WORKER_H
#define STEADYLOAD_WORKER_H

#include <atomic>
#include <cstdint>

// Percent of its processor's time, as the kernel accounts the thread's own
// time, that each worker uses in every one-second cycle, 1 to 99. Written
// once by main before any worker exists; each worker reads it once when it
// starts.
extern std::int32_t rate;

// The share of one processor that each worker may use: 1, except under a
// CPU quota smaller than the workers' processors, where it is the quota over
// the workers. Written by main whenever the limits change; each worker reads
// it at the top of every cycle.
extern std::atomic<double> processor_share;

// True from static initialization; main clears it once to stop the workers.
extern std::atomic<bool> running;

// Milliseconds on the monotonic clock, which also times the workers'
// seconds; only differences mean anything.
std::int64_t get_tick_count();

// Thread start routine: in every one-second cycle, spin a counted loop in
// user space until the thread's own processor time has grown by rate
// percent of a second times the share, to within a microsecond, then sleep
// until the second is over (a cycle whose spin took the whole second is
// followed by the next at once); until running is cleared or the worker's
// own flag, an std::atomic<bool> that the argument points to, is, both read
// at the top of each cycle. The result is unused.
void *cpu_cost(void *keep_running);

#endif
