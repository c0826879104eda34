// Running the built steadyload binary from the tests, and reading what the
// kernel shows of it under /proc.
#ifndef STEADYLOAD_TESTS_SUPPORT_H
#define STEADYLOAD_TESTS_SUPPORT_H

#include <string>
#include <vector>

#include <sys/types.h>

using command = std::vector<std::string>;

struct outcome {
	int status;      // exit status, or -signal when a signal ended it
	std::string out; // all of standard output
	std::string err; // all of standard error
	double seconds;  // real time from start to end
};

// The binary under test, and a copy that any user can execute (the build may
// sit in a folder an unprivileged uid cannot enter).
std::string binary();
std::string reachable_binary();
std::string fixture(const std::string &name);
std::string read_file(const std::string &path);

// "env LD_PRELOAD=libfaketime FAKETIME=+0 xSPEED": put before the binary so
// that only steadyload, not the wrappers before it, runs on faked time.
command faked_time(int speed);

// The sanitizer the program under test was built with: "", "address" or "thread".
std::string sanitizer();
// Whether the program is the fully static build that the container image carries.
bool static_build();
// Put before the binary where LeakSanitizer cannot work: under ptrace, or
// where a thread limit leaves no room for the thread its check starts.
command without_leak_check();

command operator+(command left, const command &right);

outcome run(const command &argv);

// Starts argv with standard output into out_fd (or a pipe nobody reads when
// out_fd is -1: then output is only drained at finish()).
pid_t start(const command &argv, int out_fd = -1);
outcome finish(pid_t pid);
void terminate(pid_t pid);

// Polls until the program has become steadyload (wrappers exec into it) and
// has exactly `threads` threads, or the timeout passes.
bool wait_for_threads(pid_t pid, int threads, double timeout_seconds);
int thread_count(pid_t pid);
std::vector<int> thread_nice_values(pid_t pid);
// All processor time of a process, read at this moment from its CPU clock
// (the /proc figures lag for a running thread).
double process_cpu_seconds(pid_t pid);
// Raises the calling thread to real-time priority, not passed on to the
// programs it starts, so that it wakes on time while every processor is in
// a busy phase; a no-op where it may not.
void sample_on_time();
// Over about the next `seconds`, from the start of one busy phase to the
// start of a later one where it finds them, sampled on time, in
// processors: the processor time per second of wall time that a process
// used (from its CPU clock), and what a hypervisor took (steal) and the rest
// of the machine's work used on the processors in the process's affinity
// mask, the only ones it may run on. The wall clock is read outside the CPU
// clock at both ends, so a late sampler can only make the load look smaller.
struct load {
	double processors;
	double steal;
	double others;
	std::string cpus;        // the processors counted, as "0-3,8"
	std::string other_tasks; // the busiest other processes meanwhile: "cc1plus 0.92, ..."
};
load measure_load(pid_t pid, int seconds = 4);
// The load that `workers` placed on a limit of `processors` (a CPU set's
// count, or a CPU quota), in percent. Where the quota is smaller than the
// workers, each holds its share in processor time: their own time alone.
// Elsewhere each times its busy phase on the wall clock, and the time that
// the hypervisor took from it (steal) was asked for too: their own time and
// their part of the steal, in proportion to their part of the work there.
double percent_of_limit(const load &used, double processors, int workers);
// Other work on a shared machine takes its time out of the busy phases, and
// a cgroup's tasks cannot outweigh it by their niceness: only with less
// other work than this on the program's processors does a shortfall of the
// load count as a fault.
constexpr double quiet_processors = 0.25;
// How far a measured load may lie from its rate, in points.
constexpr double load_tolerance = 1.5;

// The one rule by which every load test judges what it measured. `percent`
// is the load the program placed in percent of what it was given (its
// processors, or its CPU quota), measured as `used`. It must stay below
// rate + load_tolerance whatever else runs, since other work only takes
// from it: a worker too many, a missing sleep or a busy phase timed on the
// wall clock through throttling all land above. It must stay above
// rate - load_tolerance where the machine was quiet (other work on the
// program's processors below quiet_processors). Where it was not, the lower
// bound is dropped, and a line on standard output says so with the other
// work seen. Each call appends a line, "kept" or "dropped", to the file
// that STEADYLOAD_BOUNDS_LOG names (by default lower-bounds.log in the
// build's folder), which scripts/test sums.
void expect_load_at_rate(double percent, int rate, const load &used);
double now_seconds();

// A cgroup of the tests' own, /sys/fs/cgroup/.../steadyload-test-NAME, in
// which to run the program under a CPU quota: under cgroup v2 where v2 has
// the cpu controller (enabled in its parent for the purpose), else in the
// cgroup v1 cpu hierarchy where that is writable. What an earlier run left
// under the same name is killed and removed first, and again at the end.
class quota_cgroup {
public:
	explicit quota_cgroup(const std::string &name);
	quota_cgroup(const quota_cgroup &) = delete;
	quota_cgroup &operator=(const quota_cgroup &) = delete;
	~quota_cgroup();
	// Why there is none: neither hierarchy can give a quota here. "" when made.
	const std::string &why_not() const;
	// "v2" or "v1", and the folder.
	const std::string &version() const;
	const std::string &path() const;
	// Sets the quota to `processors` in every period of `period_us`; false on failure.
	bool set_quota(double processors, long period_us = 100000) const;
	// Leaves the cgroup without a quota; false on failure.
	bool lift_quota() const;
	// Moves the shell into the cgroup before it becomes the rest of the command.
	command enter() const;

private:
	std::string folder;
	std::string hierarchy;
	std::string problem;
	std::string enabled_in; // where the cpu controller was enabled for it
};

// Checks what `systemd-analyze security` printed for the instance
// steadyload@30.service: an exposure below 1.0, which systemd calls SAFE
// (from 1.0 it says OK, and 0.0 would be PERFECT).
void expect_rated_safe(const outcome &security);

bool is_root();
int online_cpus();
// The processors this test may run on: online and in its affinity mask.
int usable_cpus();
// Seconds that the hypervisor has taken from processor `cpu` (its steal),
// from /proc/stat.
double steal_seconds(int cpu);
// Why the kernel here cannot run a container (it cannot make the namespaces
// one needs), or "" when it can. Nothing else is a reason to skip.
std::string containers_unavailable();
// The first `count` processors that this process may run on, as a CPU list
// ("0,1"); fewer where it may use fewer.
std::string first_cpus(int count);
int own_niceness();
// A uid that no process on the machine has, different for each `slot`, so
// that tests running side by side never share a per-user process count.
unsigned unused_uid(unsigned slot);
// setpriv to that uid and its gid, with no supplementary groups.
command as_user(unsigned uid);

#endif
