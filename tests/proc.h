// What the kernel shows of processes and processors: a process's threads,
// their niceness and its CPU clock, and from /proc/stat the time each
// processor spent busy, idle and stolen by a hypervisor.
#ifndef STEADYLOAD_TESTS_PROC_H
#define STEADYLOAD_TESTS_PROC_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/types.h>

// The threads of a running steadyload with this many workers: theirs, its
// main thread's, and the background thread that ThreadSanitizer starts in a
// build with it.
int threads_with(int workers);
int thread_count(pid_t pid);
// Polls until the program has become steadyload (wrappers exec into it) and
// has exactly `threads` threads, or the timeout passes.
bool wait_for_threads(pid_t pid, int threads, double timeout_seconds);
std::vector<int> thread_nice_values(pid_t pid);
int own_niceness();
// All processor time of a process, read at this moment from its CPU clock
// (the /proc figures lag for a running thread).
double process_cpu_seconds(pid_t pid);
// The processor time a process has used so far by mode, in seconds, all its
// threads' together, as /proc/PID/stat books it (utime and stime): a spin
// of system calls is system time, a spin in user space user time.
struct mode_seconds {
	double user;
	double system;
};
mode_seconds process_mode_seconds(pid_t pid);

// The fields of a /proc stat line after the command name, which may hold
// blanks and parentheses itself; fields[0] is field 3, the state.
std::vector<std::string> stat_fields(const std::string &line);

int online_cpus();
// The processors this test may run on: online and in its affinity mask.
int usable_cpus();
// The first `count` processors that this process may run on, as a CPU list
// ("0,1"); fewer where it may use fewer.
std::string first_cpus(int count);
// All the processors this process may run on, as a CPU list: those the
// test was given, where it was given some.
std::string own_cpus();
// The processors of a set as a CPU list: "0-3,8".
std::string cpu_list(const cpu_set_t &cpus);
// The set that a CPU list names; a list that is not one ends the test.
cpu_set_t cpu_set_of(const std::string &list);

// CPU time that the given processors have accounted, and the parts of it
// that a hypervisor took (steal) and that went idle, in clock ticks from
// /proc/stat, with how many of them are online.
struct machine_ticks {
	double total;
	double steal;
	double idle; // idle and waiting for I/O
	int processors;
};
machine_ticks machine_time(const cpu_set_t &cpus);
// The same for each of the processors apart, by number.
std::map<int, machine_ticks> machine_time_by_cpu(const cpu_set_t &cpus);
// Seconds that the hypervisor has taken from processor `cpu` (its steal).
double steal_seconds(int cpu);

// The name and processor time so far, in clock ticks, of every process that
// may run on one of the given processors, by pid.
using process_times = std::map<pid_t, std::pair<std::string, double>>;
process_times process_ticks(const cpu_set_t &cpus);

#endif
