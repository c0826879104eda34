// Measuring the load that a running program places, and the one rule by
// which every load test judges it, with the log of where that rule dropped
// its lower bound.
#ifndef STEADYLOAD_TESTS_LOAD_H
#define STEADYLOAD_TESTS_LOAD_H

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Over about the next `seconds`, from the start of one busy phase to the
// start of a later one where it finds them, sampled on time, in
// processors: the processor time per second of wall time that a process
// used (from its CPU clock), and what a hypervisor took (steal) and the rest
// of the machine's work used on the processors `given`, a CPU list ("0-3,8"):
// those the test gave the program (the list it started it under taskset
// with, its container's CPU set, or else own_cpus(), the test's own). Not
// the program's own mask, which the program itself could narrow, lowering
// its own bound. The wall clock is read outside the CPU clock at both ends,
// so a late sampler can only make the load look smaller. The sampler keeps
// off those processors where the test has others.
struct load {
	double processors;
	double steal;
	double others;
	double processor_count;  // of the processors counted
	std::string cpus;        // the processors counted, as "0-3,8"
	std::string other_tasks; // the busiest other processes meanwhile: "cc1plus 0.92, ..."
	// The process's own time by mode, in seconds: user and system time.
	double user_seconds;
	double system_seconds;
	// Each processor counted, by number, with the share of its time that
	// ran work there, busy less steal (0 to 1): the process's and others'.
	std::vector<std::pair<int, double>> work_by_cpu;
	// The same processors with the share of their time that steal took.
	std::vector<std::pair<int, double>> steal_by_cpu;
	// Whether the sampler had no processor of its own and polled on the
	// program's. Its wakes at real-time priority then hold workers back in
	// their busy phases (89.30 at 90 on 15 processors, beside 0.02 of other
	// work), so the lower bound is busy_load_tolerance there; the upper one
	// stays.
	bool sampler_shared;
};
// Under a sanitizer, whose build runs the paths and whose figures the
// default build judges, the window is sanitized_window_seconds, two whole
// cycles, whatever was asked, without waiting for a busy phase.
load measure_load(pid_t pid, const std::string &given, int seconds = 4);
constexpr int sanitized_window_seconds = 2;
// As measure_load(), and where other work left the room unknown,
// room_known(), or steal of quiet_steal or more widened the bounds, once
// more: a burst of a build's work or of steal often ends within a window,
// and the sharp bounds need the window after it (a load one point high
// passed the widened bound beside 0.06 to 0.09 processors of steal). The
// second window is judged unless only the first knew the room; beside other
// work that stayed, the test drops its lower bound and says so. A quiet
// window is measured once. For the tests that judge a load while the
// program still runs.
load measure_load_again_where_busy(pid_t pid, const std::string &given, int seconds = 4);
// Whether this build's load figures are judged: only without a sanitizer,
// which slows the program's paths and takes its time from the cycles.
bool figures_judged();
// The load placed on a limit of `processors` (a CPU set's count, or a CPU
// quota), in percent: the program's own processor time, as the kernel
// accounts it, which leaves out what the hypervisor took (steal). That is
// what the workers hold, and what top, the cgroup's usage and an autoscaler
// read.
double percent_of_limit(const load &used, double processors);
// Other work on a shared machine takes its time out of the busy phases, and
// a cgroup's tasks cannot outweigh it by their niceness. Greedy work fills
// exactly what the program leaves, so the room it left cannot be told from
// afterwards: only with less other work than this on the program's
// processors is the room known, and a shortfall of the load a fault.
constexpr double quiet_processors = 0.25;
// How far a measured load may lie from its rate, or from the room that
// other work and steal left, in points, over a window of four seconds or
// more. A whole second holds one busy phase of each worker wherever the
// window begins, so the window varies by what the program's own time
// does. In the run that docs/accuracy.md publishes, the program's error was
// at most 0.17 points (0.168 under the 1.5-processor quota at 60) and the
// sigma of its 5-second means at most 0.11: that error and three such
// sigmas make half a point. A load one point off fails.
constexpr double load_tolerance = 0.5;
// Beside other work or steal of quiet_processors or more, a worker wakes
// late from its sleep, and a busy phase held back from before a window may
// run inside it: beside 2.4 processors of a build's work a window at 50
// read 50.44. There the bound is the 1.5 points that the suite's windows
// have held beside such work, and the bounds log says it was widened.
constexpr double busy_load_tolerance = 1.5;
// Steal in bursts moves a window's edges as other work does: beside 0.18
// processors of it the whole machine read 90.59 at 90. Above this much
// steal, in processors, the bound is busy_load_tolerance too.
constexpr double quiet_steal = 0.05;

// The steal comes in bursts: a second in which it leaves less than the busy
// phase cuts that phase short, and a calmer second cannot give more than
// the rate back. So the room counts the steal as this many times its mean.
constexpr double steal_burst_weight = 1.5;

// Whether the room that the program's processors had is known: less other
// work there than quiet_processors.
bool room_known(const load &used);
// The load, in percent of a limit of `processors`, that the program could
// place at `rate`: the rate, or less where other work and the steal, its
// bursts counted by steal_burst_weight, left less room than the rate. With
// a worker on each processor counted, each processor by itself, for steal
// heavy on one of them takes from that one's worker alone; under a quota,
// whose workers are fewer and may move away from it, all of them together.
double room_for_rate(const load &used, double processors, int rate);

// Of the program's own time in the window, at most a twentieth and a tick or
// two may be system time: the load is booked as user time.
void expect_user_time(const load &used, int rate);

// The one rule by which every load test judges what it measured, `used`,
// on a limit of `processors`, as CONTRIBUTING.md tells under "How the tests
// judge a load": the load placed, percent_of_limit(), must stay below
// rate + load_tolerance whatever else runs (busy_load_tolerance beside
// other work or steal), since other work and steal only
// take from it: a worker too many, a missing sleep or a spin through
// throttling all land above. It must stay above room_for_rate() -
// load_tolerance wherever the room is known, room_known(), and its time
// must be user time, expect_user_time(). Each call
// appends a line, "kept" or "dropped", to the bounds log that scripts/test
// sums. Under a sanitizer, where figures_judged() is false, it only says
// what it measured. `tolerance` is load_tolerance but where that figure was
// not measured.
void expect_load_at_rate(const load &used, double processors, int rate, double tolerance = load_tolerance);

// Appends a line to the bounds log that scripts/test sums: the verdict,
// "kept" or "dropped" (a lower bound), the test's name and what it saw.
void log_bound(const std::string &verdict, const std::string &what);

#endif
