// The program's own processor time by the processor it ran on, sampled while
// a load window is measured, and from it the other work that ran on each
// processor of the window and the room that work left there.
#ifndef STEADYLOAD_TESTS_TIME_BY_PROCESSOR_H
#define STEADYLOAD_TESTS_TIME_BY_PROCESSOR_H

#include "load.h"

#include <atomic>
#include <map>
#include <thread>

#include <sys/types.h>

// The share of the program's own processor time that ran on each
// processor, while it is made: each thread's run time so far
// (/proc/PID/task/TID/schedstat, the time its CPU clock counts), sampled
// every few milliseconds, with the time it ran since the last sample put on
// the processor it last ran on (field 39 of its stat line). That is right
// but for a thread that moved between two samples, which a worker that
// stays on its processor seldom does.
class time_by_processor {
public:
	explicit time_by_processor(pid_t pid) : sampler([this, pid] { sample(pid); })
	{}
	time_by_processor(const time_by_processor &) = delete;
	time_by_processor &operator=(const time_by_processor &) = delete;
	~time_by_processor();
	// Stops the sampling; the share of each processor seen, 0 to 1.
	std::map<int, double> shares();

private:
	std::atomic<bool> stopping{false};
	std::map<int, double> on_cpu;
	std::thread sampler;

	void sample(pid_t pid);
};

// What ran on one processor of a window, busy less steal, in processors (0
// to 1): the program's part, and the rest, other work.
struct processor_work {
	double program;
	double others;
};
// That for each processor of a window, `used`, by number, where the program
// ran its `program_shares` of its own time.
std::map<int, processor_work> work_by_processor(const load &used,
                                                const std::map<int, double> &program_shares);

// The load, in percent of processor `cpu`, that a worker there could place
// at `rate`: the rate, or less where `others_there` (processors of other
// work) and that processor's steal, its bursts counted by
// steal_burst_weight, left less room.
double processor_room(const load &used, int cpu, double others_there, int rate);

#endif
