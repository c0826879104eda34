/*
 * Runs programs for the tests and measures what they use of the machine. start() lists a child
 * with its pipes and start time; finish() takes it off that shared list, drains the pipes and
 * reaps it, and an exit handler kills what is still listed. measure_load() compares readings of
 * /proc and the process's CPU clock, percent_of_limit() turns them into a share of the limit, and
 * expect_load_at_rate() judges and logs that share. quota_cgroup holds a cgroup with a CPU quota
 * of its own, where the machine allows one, for as long as the object lives.
 */
#include "support.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The parent's side of one child: the read ends of its output pipes, which finish() closes, and
// the monotonic time just before the spawn.
struct started_program {
	pid_t pid;
	int out;
	int err;
	double start;
};

// Programs started and not yet finished; tests may start them from several
// threads at once.
std::mutex programs_lock;
std::vector<started_program> programs;

// finish() unlists a program before it reaps it, so a pid that the kernel may have handed to
// another process is no longer listed here.
void kill_unfinished()
{
	for (const started_program &program : programs)
		kill(program.pid, SIGKILL);
}

// The reason in the message comes from errno. posix_spawnp() returns its error code instead, so
// start() assigns that to errno before it calls this.
void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The fields of a /proc stat line after the command name, which may hold
// blanks and parentheses itself; fields[0] is field 3, the state.
std::vector<std::string> stat_fields(const std::string &line)
{
	std::vector<std::string> fields;
	// The last parenthesis ends the name: in "7 (a) b) S 1" the fields begin at S. An index is the
	// field's number less 3, so field 14 is fields[11].
	const auto close = line.rfind(')');
	if (close == std::string::npos)
		return fields;
	std::istringstream rest(line.substr(close + 1));
	for (std::string field; rest >> field;)
		fields.push_back(field);
	return fields;
}

// CPU time that the given processors have accounted, and the parts of it
// that a hypervisor took (steal) and that went idle, in clock ticks from
// /proc/stat, with how many of them are online.
struct machine_ticks {
	double total;
	double steal;
	double idle; // idle and waiting for I/O
	int processors;
};

machine_ticks machine_time(const cpu_set_t &cpus)
{
	std::istringstream lines(read_file("/proc/stat"));
	machine_ticks ticks{0, 0, 0, 0};
	for (std::string line; std::getline(lines, line);) {
		// "cpuN user nice system idle iowait irq softirq steal": guest time is in user already.
		if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
			continue;
		// "cpu12 ..." leaves the number 12 to read first. The summary line, "cpu" and a blank, was
		// passed over above, or everything would count twice.
		std::istringstream fields(line.substr(3));
		int cpu = 0;
		fields >> cpu;
		if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus))
			continue;
		ticks.processors++;
		// Stops after steal, since the guest columns behind it would add time that user already
		// holds.
		for (int field = 0; field < 8; field++) {
			double value = 0;
			fields >> value;
			ticks.total += value;
			if (field == 3 || field == 4)
				ticks.idle += value;
			if (field == 7)
				ticks.steal += value;
		}
	}
	return ticks;
}

// Joins neighbours into ranges: processors 0, 1, 2 and 5 give "0-2,5". An empty set gives an empty
// string.
std::string cpu_list(const cpu_set_t &cpus)
{
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (!CPU_ISSET(cpu, &cpus))
			continue;
		int last = cpu;
		while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus))
			last++;
		list += (list.empty() ? "" : ",") + std::to_string(cpu) +
		        (last > cpu ? "-" + std::to_string(last) : "");
		cpu = last;
	}
	return list;
}

// The name and processor time so far, in clock ticks, of every process
// that may run on one of the given processors.
std::map<pid_t, std::pair<std::string, double>> process_ticks(const cpu_set_t &cpus)
{
	std::map<pid_t, std::pair<std::string, double>> ticks;
	std::error_code error;
	for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
		const std::string name = it->path().filename().string();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		cpu_set_t allowed;
		CPU_ZERO(&allowed);
		// A process that ended since the folder was listed fails here and is left out. One that
		// ends a moment later yields an empty stat text, which the check of the fields rejects.
		if (sched_getaffinity(std::stoi(name), sizeof allowed, &allowed) != 0)
			continue;
		CPU_AND(&allowed, &allowed, &cpus);
		if (CPU_COUNT(&allowed) == 0)
			continue;
		const std::string line = read_file(it->path().string() + "/stat");
		const auto open = line.find('(');
		const auto close = line.rfind(')');
		const auto fields = stat_fields(line);
		if (open == std::string::npos || close == std::string::npos || fields.size() < 13)
			continue;
		// utime and stime are fields 14 and 15.
		ticks[std::stoi(name)] = {line.substr(open + 1, close - open - 1),
		                          std::stod(fields[11]) + std::stod(fields[12])};
	}
	return ticks;
}

// The busiest processes between two snapshots but `left_out`, in processors.
std::string busiest_others(const std::map<pid_t, std::pair<std::string, double>> &before,
                           const std::map<pid_t, std::pair<std::string, double>> &after, double seconds,
                           pid_t left_out)
{
	std::vector<std::pair<double, std::string>> used;
	const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
	// A process that started between the snapshots counts from zero; one that ended before the
	// second is not in `after` and goes unreported.
	for (const auto &[pid, task] : after) {
		if (pid == left_out || pid == getpid())
			continue;
		const auto earlier = before.find(pid);
		const double earlier_ticks = earlier == before.end() ? 0 : earlier->second.second;
		// With 100 ticks a second, 50 more ticks over 2 seconds are 0.25 processors. Below a
		// hundredth of a processor a task is not worth naming.
		const double processors = (task.second - earlier_ticks) / ticks_per_second / seconds;
		if (processors >= 0.01)
			used.emplace_back(processors, task.first);
	}
	// Sorting through reverse iterators puts the busiest first, so the five printed are the top
	// five.
	std::sort(used.rbegin(), used.rend());
	std::ostringstream text;
	text.precision(2);
	for (size_t i = 0; i < used.size() && i < 5; i++)
		text << (i > 0 ? ", " : "") << used[i].second << " " << std::fixed << used[i].first;
	return used.empty() ? "none seen" : text.str();
}

// The environment variable overrides the built-in path; set but empty, it counts as unset.
std::string bounds_log()
{
	const char *path = std::getenv("STEADYLOAD_BOUNDS_LOG");
	return path != nullptr && *path != '\0' ? path : STEADYLOAD_BOUNDS_LOG;
}

} // namespace

std::string binary()
{
	return STEADYLOAD_BINARY;
}

// Copies the binary to where any user may run it, for tests that start it under another uid. The
// copy is made on the first call, shared by later ones and removed at exit.
std::string reachable_binary()
{
	static std::string copy;
	if (!copy.empty())
		return copy;
	char folder[] = "/tmp/steadyload-test-XXXXXX";
	if (mkdtemp(folder) == nullptr)
		fail("mkdtemp");
	constexpr auto anyone_may_run = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
	                                fs::perms::others_read | fs::perms::others_exec;
	// mkdtemp() makes a folder that its owner alone can enter.
	fs::permissions(folder, anyone_may_run);
	copy = std::string(folder) + "/steadyload";
	fs::copy_file(binary(), copy);
	fs::permissions(copy, anyone_may_run);
	// atexit() takes a plain function, so the lambda can capture nothing and the path must be
	// static. It is built before the handler is registered and therefore outlives the handler's
	// run.
	static const std::string remove_folder = folder;
	if (std::atexit([] { fs::remove_all(remove_folder); }) != 0)
		fail("atexit");
	return copy;
}

// A file that is missing or cannot be read gives an empty string, not an error; readers of /proc
// rely on that when a process vanishes. It reads to the end instead of asking for the size, which
// /proc reports as 0.
std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string fixture(const std::string &name)
{
	return std::string(STEADYLOAD_FIXTURES) + "/" + name;
}

// A prefix for a command: at speed 60 the program behind it sees a minute pass in each real
// second. FAKETIME_LIBRARY must be a string literal, since it is joined to its neighbour at
// compile time.
command faked_time(int speed)
{
	return {"env", "LD_PRELOAD=" FAKETIME_LIBRARY, "FAKETIME=+0 x" + std::to_string(speed)};
}

std::string sanitizer()
{
	return STEADYLOAD_SANITIZER;
}

bool static_build()
{
	return STEADYLOAD_STATIC_BUILD;
}

// Empty outside the address sanitizer's build, so it can be put before any command. Options
// already in the environment are kept, and this one comes last so that it overrides an earlier
// detect_leaks.
command without_leak_check()
{
	if (sanitizer() != "address")
		return {};
	const char *options = std::getenv("ASAN_OPTIONS");
	return {"env",
	        std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0"};
}

command operator+(command left, const command &right)
{
	left.insert(left.end(), right.begin(), right.end());
	return left;
}

// Monotonic, so a change of the wall clock during a test does not distort a difference. The value
// alone is no date.
double now_seconds()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Looks the program up in PATH and sends its standard error to a pipe, and its standard output too
// unless `out_fd` names a descriptor to use instead. `argv` needs at least the program's name. The
// pid returned must go to finish(), which frees the pipes and the process entry.
pid_t start(const command &argv, int out_fd)
{
	int out[2];
	int err[2];
	// Without close-on-exec, a program started by another thread at this moment could inherit a
	// write end and keep finish() waiting for an end of file. The duplicates made for the child
	// below do not carry the flag, so they survive its exec.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe2");
	// One slot more than there are arguments: the null pointer that ends the array. The others
	// point into `argv`, which stays alive throughout the call.
	std::vector<char *> args(argv.size() + 1, nullptr);
	std::transform(argv.begin(), argv.end(), args.begin(),
	               [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });

	// posix_spawn starts the child without copying this process, which
	// matters when many threads start programs at once.
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0 ||
	    posix_spawn_file_actions_adddup2(&actions, out_fd == -1 ? out[1] : out_fd, STDOUT_FILENO) != 0 ||
	    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO) != 0)
		fail("posix_spawn_file_actions");
	const double start_time = now_seconds();
	pid_t pid = 0;
	errno = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (errno != 0)
		fail("posix_spawnp " + argv[0]);
	// The parent must give up its write ends, or finish() would never see an end of file. With
	// `out_fd` in use this leaves the first pipe without a writer, and finish() reads it as empty.
	close(out[1]);
	close(err[1]);
	const std::lock_guard<std::mutex> hold(programs_lock);
	// A failed assertion leaves the test before it stops what it started;
	// the program would otherwise hold the processors for the rest of its day.
	static const bool kill_at_exit = std::atexit(kill_unfinished) == 0;
	if (!kill_at_exit)
		fail("atexit");
	programs.push_back({pid, out[0], err[0], start_time});
	return pid;
}

// Collects what the program wrote, then its status. A pid that is not listed throws, and so does a
// second call for the same program. The lock covers only the lookup, so other threads can start
// and finish programs during the wait.
outcome finish(pid_t pid)
{
	started_program program{};
	{
		const std::lock_guard<std::mutex> hold(programs_lock);
		const auto found =
		        std::find_if(programs.begin(), programs.end(),
		                     [pid](const started_program &started) { return started.pid == pid; });
		if (found == programs.end())
			throw std::logic_error("finish() of a program that start() did not start");
		program = *found;
		programs.erase(found);
	}
	outcome result{};
	pollfd fds[2] = {{program.out, POLLIN, 0}, {program.err, POLLIN, 0}};
	std::string *texts[2] = {&result.out, &result.err};
	int open_count = 2;
	while (open_count > 0) {
		// Both pipes are watched together: a program that fills one while the parent reads only
		// the other would block, and both would wait for ever.
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int i = 0; i < 2; i++) {
			// poll() ignores a negative descriptor, so a closed pipe is marked -1. A hang-up also
			// sets revents, and once the rest is read, read() returns 0 and the pipe is closed. A
			// grandchild that keeps a write end open prolongs the loop.
			if (fds[i].fd == -1 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
			if (got > 0) {
				texts[i]->append(buffer, static_cast<size_t>(got));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		fail("waitpid");
	result.seconds = now_seconds() - program.start;
	// An exit code stays as it is and a signal turns negative: exit(3) gives 3, death by SIGTERM
	// gives -15.
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	return result;
}

outcome run(const command &argv)
{
	return finish(start(argv));
}

// Only asks the program to stop; finish() is still needed to collect it.
void terminate(pid_t pid)
{
	kill(pid, SIGTERM);
}

int thread_count(pid_t pid)
{
	std::error_code error;
	int count = 0;
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error))
		count++;
	return count;
}

bool wait_for_threads(pid_t pid, int threads, double timeout_seconds)
{
	const double deadline = now_seconds() + timeout_seconds;
	const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
	do {
		std::error_code error;
		const auto target = fs::read_symlink(exe, error);
		// A prefix such as env or sh runs under the same pid until it executes the program, and
		// its own thread count could match. The name of the executable tells them apart.
		if (!error && target.filename() == "steadyload" && thread_count(pid) == threads)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (now_seconds() < deadline);
	return false;
}

std::vector<int> thread_nice_values(pid_t pid)
{
	std::vector<int> values;
	std::error_code error;
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error)) {
		const auto fields = stat_fields(read_file(it->path().string() + "/stat"));
		// Index 16 is field 19, the nice value. A thread that ended meanwhile has no fields and is
		// skipped.
		if (fields.size() > 16)
			values.push_back(std::stoi(fields[16]));
	}
	return values;
}

// An empty string means that containers can be made. The answer comes from running `true` in such
// namespaces, once per process, and is then kept.
std::string containers_unavailable()
{
	static const std::string reason = [] {
		// The namespaces podman makes for a container: as another user it
		// needs a user namespace as well.
		const command root = {"unshare", "--mount", "--uts",  "--ipc",
		                      "--net",   "--pid",   "--fork", "true"};
		const command user = {"unshare", "--user", "--map-root-user", "--mount", "--pid",
		                      "--fork",  "true"};
		const outcome made = run(is_root() ? root : user);
		return made.status == 0 ? std::string()
		                        : "the kernel here cannot make a container's namespaces: " + made.err;
	}();
	return reason;
}

// Counted since boot, so a test needs the difference of two readings.
double steal_seconds(int cpu)
{
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	return machine_time(one).steal / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With processors 2, 3 and 6 allowed, a count of 2 gives "2,3". The list is shorter when fewer are
// allowed, and empty when the mask cannot be read.
std::string first_cpus(int count)
{
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof mask, &mask) != 0)
		return "";
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; cpu++) {
		if (!CPU_ISSET(cpu, &mask))
			continue;
		list += (list.empty() ? "" : ",") + std::to_string(cpu);
		count--;
	}
	return list;
}

// Covers all threads of the process, in finer steps than the ticks of /proc. A clock that cannot
// be read gives -1.
double process_cpu_seconds(pid_t pid)
{
	clockid_t clock = 0;
	timespec used{};
	if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
		return -1;
	return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A real-time priority lets the calling thread wake on time beside programs that keep the
// processors busy. Reset-on-fork keeps that priority from the programs it starts. A refusal is
// ignored: sampling goes on at normal priority.
void sample_on_time()
{
	sched_param priority{};
	priority.sched_priority = 50;
	(void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
}

namespace {

// Waits for a busy phase to begin: for the process's CPU clock to move
// again after it stood still longer than the kernel's throttling ever holds
// a worker (half of a 100 ms period). Polls it every millisecond, for at
// most `patience` seconds; false when none began (a busy machine may leave
// no idle phase).
bool wait_for_busy_phase(pid_t pid, double patience)
{
	constexpr double still_for = 0.06;
	const double deadline = now_seconds() + patience;
	double last = process_cpu_seconds(pid);
	double moved = now_seconds();
	while (now_seconds() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const double cpu = process_cpu_seconds(pid);
		const double now = now_seconds();
		// If the clock last moved at 1.000 s, a move at 1.050 s may only end a throttled stretch
		// and restarts the count, while one at 1.070 s ends an idle phase. Stillness before the
		// call is not counted.
		if (cpu != last) {
			if (now - moved > still_for)
				return true;
			moved = now;
			last = cpu;
		}
	}
	return false;
}

} // namespace

load measure_load(pid_t pid, int seconds)
{
	sample_on_time();
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	if (sched_getaffinity(pid, sizeof cpus, &cpus) != 0)
		fail("sched_getaffinity of " + std::to_string(pid));
	// The process snapshots walk all of /proc, so they are taken outside the timed stretch. They
	// feed only the text that names other tasks.
	const auto tasks_before = process_ticks(cpus);
	// From the start of one busy phase to the start of another: whole
	// cycles, however the busy phases between them were stretched.
	const bool in_step = wait_for_busy_phase(pid, 2.5);
	const machine_ticks machine_before = machine_time(cpus);
	const double wall_before = now_seconds();
	const double cpu_before = process_cpu_seconds(pid);
	// Half a second is held back to look for the next busy phase: for 10 seconds this sleeps 9.5
	// and then looks for at most 1.5 more. Without a phase to align with, the plain sleep
	// completes the 10. The results divide by the time measured, not by the time asked for.
	std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 500));
	if (in_step)
		wait_for_busy_phase(pid, 1.5);
	else
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const double cpu_after = process_cpu_seconds(pid);
	const double wall_after = now_seconds();
	const machine_ticks machine_after = machine_time(cpus);
	const auto tasks_after = process_ticks(cpus);

	const double wall = wall_after - wall_before;
	const double processors = (cpu_after - cpu_before) / wall;
	const double ticks = machine_after.total - machine_before.total;
	const double counted = machine_after.processors;
	// On 4 processors with a quarter of the ticks idle, 3 are busy. If a tenth was stolen, that is
	// 0.4, and a program that used 2 leaves 0.6 to others. Ticks are coarser than the CPU clock,
	// so the remainder can fall below zero and is cut off there.
	const double busy = counted * (1 - (machine_after.idle - machine_before.idle) / ticks);
	const double steal = counted * (machine_after.steal - machine_before.steal) / ticks;
	return {processors, steal, std::max(0.0, busy - steal - processors), cpu_list(cpus),
	        busiest_others(tasks_before, tasks_after, wall, pid)};
}

// A limit below one processor per worker is compared with the time used alone. Otherwise the
// program is credited with its part of the steal, by its share of the work: using 3 beside 1 of
// other work and 0.4 of steal, it gets 0.3, and of 4 processors that makes 82.5 %.
double percent_of_limit(const load &used, double processors, int workers)
{
	if (processors < workers)
		return 100 * used.processors / processors;
	const double work = used.processors + used.others;
	const double own_steal = work > 0 ? used.steal * used.processors / work : 0;
	return 100 * (used.processors + own_steal) / processors;
}

void expect_load_at_rate(double percent, int rate, const load &used)
{
	const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
	const std::string name =
	        test == nullptr ? "?" : std::string(test->test_suite_name()) + "." + test->name();
	std::ostringstream seen;
	seen.precision(2);
	seen << std::fixed << used.others << " processors of other work and " << used.steal
	     << " of steal on CPUs " << used.cpus << " (" << used.other_tasks << ")";
	// Other work takes time away from the program but gives it none, so the upper bound is checked
	// on a busy machine too. The lower one needs a quiet machine to mean anything.
	EXPECT_LT(percent, rate + load_tolerance) << "at rate " << rate << ", beside " << seen.str();
	const bool quiet = used.others < quiet_processors;
	if (quiet) {
		EXPECT_GT(percent, rate - load_tolerance) << "at rate " << rate << ", beside " << seen.str();
	} else {
		std::cout << "lower bound dropped: " << percent << " % at rate " << rate << ", beside "
		          << seen.str() << "\n";
	}
	// One write of one short line, which O_APPEND keeps whole beside other tests' lines.
	std::ostringstream line;
	line.precision(2);
	// Tabs separate the fields: whether the lower bound was kept, the test, the measured load, and
	// what ran beside it.
	line << (quiet ? "kept" : "dropped") << "\t" << name << "\t" << std::fixed << percent << " % at rate "
	     << rate << "\t" << seen.str() << "\n";
	const std::string text = line.str();
	const int log = open(bounds_log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_NE(log, -1) << bounds_log() << ": " << std::strerror(errno);
	const ssize_t written = write(log, text.data(), text.size());
	close(log);
	EXPECT_EQ(written, static_cast<ssize_t>(text.size())) << bounds_log();
}

namespace {

// The mount points of cgroup file systems, from the mount table: the
// cgroup2 one, and the v1 one that carries the cpu controller.
void cgroup_mounts(std::string &v2, std::string &v1_cpu)
{
	std::istringstream table(read_file("/proc/self/mountinfo"));
	for (std::string line; std::getline(table, line);) {
		// "ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"
		std::istringstream fields(line);
		std::vector<std::string> words;
		for (std::string word; fields >> word;)
			words.push_back(word);
		const auto dash = std::find(words.begin(), words.end(), "-");
		// The type, source and options must follow the dash. A line without a dash is dropped here
		// too, since `dash` is then the end and the distance 0.
		if (words.size() < 5 || words.end() - dash < 4)
			continue;
		const std::string &mount = words[4];
		const std::string &type = dash[1];
		const std::string &options = dash[3];
		if (type == "cgroup2" && v2.empty())
			v2 = mount;
		// The added commas make the option match whole: "rw,cpu,cpuacct" has it, "rw,cpuset" has
		// not.
		if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos)
			v1_cpu = mount;
	}
}

bool has_word(const std::string &text, const std::string &word)
{
	std::istringstream words(text);
	for (std::string found; words >> found;)
		if (found == word)
			return true;
	return false;
}

bool write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path);
	out << text;
	// The kernel refuses a bad cgroup setting when the write reaches it. Without the flush the
	// text would still sit in the buffer and the stream would look fine.
	out.flush();
	return static_cast<bool>(out);
}

// Kills whatever runs in the cgroup and removes it; a no-op when it is gone.
void remove_cgroup(const std::string &path)
{
	std::error_code error;
	if (path.empty() || !fs::exists(path, error))
		return;
	// A killed process leaves the cgroup only some time after kill() returns, and a cgroup with
	// processes in it cannot be removed. Up to 200 rounds, 10 ms apart, give it about two seconds,
	// and a later round catches a child forked meanwhile.
	for (int attempt = 0; attempt < 200; attempt++) {
		std::istringstream inside(read_file(path + "/cgroup.procs"));
		bool empty = true;
		for (pid_t pid = 0; inside >> pid; empty = false)
			kill(pid, SIGKILL);
		// Removes the directory alone: the kernel takes the control files away with it, and they
		// cannot be deleted one by one.
		if (empty && fs::remove(path, error))
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ADD_FAILURE() << "could not empty and remove " << path;
}

} // namespace

// Tries cgroup v2 first and v1 after it. When neither works the path stays empty and `problem`
// says why for both, so a test must look at why_not() before it sets a quota or enters.
quota_cgroup::quota_cgroup(const std::string &name)
{
	if (!is_root()) {
		problem = "making a cgroup needs root";
		return;
	}
	const std::string leaf = "steadyload-test-" + name;
	std::string v2;
	std::string v1_cpu;
	cgroup_mounts(v2, v1_cpu);
	std::string v2_problem = "no cgroup2 file system is mounted";
	if (!v2.empty()) {
		// An earlier run that was killed may have left a cgroup of the same name, perhaps with
		// programs still in it.
		remove_cgroup(v2 + "/" + leaf);
		const std::string controllers = read_file(v2 + "/cgroup.controllers");
		const bool enabled = has_word(read_file(v2 + "/cgroup.subtree_control"), "cpu");
		std::error_code error;
		if (!has_word(controllers, "cpu")) {
			v2_problem = "cgroup v2 at " + v2 + " has no cpu controller (cgroup.controllers: \"" +
			             controllers.substr(0, controllers.find('\n')) + "\")";
		} else if (!enabled && !write_text(v2 + "/cgroup.subtree_control", "+cpu")) {
			v2_problem =
			        "the cpu controller cannot be enabled in " + v2 + "/cgroup.subtree_control";
		} else {
			// Noted only when this object switched the controller on, so that the destructor
			// undoes no one else's setting. It is noted before the folder is made, so a failure
			// there is undone as well.
			if (!enabled)
				enabled_in = v2;
			if (fs::create_directory(v2 + "/" + leaf, error)) {
				folder = v2 + "/" + leaf;
				hierarchy = "v2";
				return;
			}
			v2_problem = "cannot make " + v2 + "/" + leaf + ": " + error.message();
		}
	}
	std::string v1_problem = "no cgroup v1 cpu hierarchy is mounted";
	if (!v1_cpu.empty()) {
		remove_cgroup(v1_cpu + "/" + leaf);
		std::error_code error;
		if (fs::create_directory(v1_cpu + "/" + leaf, error)) {
			folder = v1_cpu + "/" + leaf;
			hierarchy = "v1";
			return;
		}
		v1_problem = "cannot make " + v1_cpu + "/" + leaf + ": " + error.message();
	}
	problem = "no CPU quota of the tests' own can be set here: " + v2_problem + "; " + v1_problem;
}

quota_cgroup::~quota_cgroup()
{
	// An object that made no cgroup has an empty path here, which is ignored.
	remove_cgroup(folder);
	// Fails, harmlessly, where another cgroup has come to use it meanwhile.
	if (!enabled_in.empty())
		write_text(enabled_in + "/cgroup.subtree_control", "-cpu");
}

const std::string &quota_cgroup::why_not() const
{
	return problem;
}

const std::string &quota_cgroup::version() const
{
	return hierarchy;
}

const std::string &quota_cgroup::path() const
{
	return folder;
}

bool quota_cgroup::set_quota(double processors, long period_us) const
{
	// Half a processor over a period of 100000 microseconds is a quota of 50000. A quota may
	// exceed the period: 2 processors give 200000.
	const long quota_us = std::lround(processors * static_cast<double>(period_us));
	if (hierarchy == "v2")
		return write_text(folder + "/cpu.max",
		                  std::to_string(quota_us) + " " + std::to_string(period_us));
	// A quota already set limits which periods v1 accepts; none limits
	// nothing. Within the same period the quota is rewritten alone, so that
	// a program running inside never sees it lifted for a moment.
	const std::string period = std::to_string(period_us);
	if (read_file(folder + "/cpu.cfs_period_us") == period + "\n")
		return write_text(folder + "/cpu.cfs_quota_us", std::to_string(quota_us));
	return write_text(folder + "/cpu.cfs_quota_us", "-1") &&
	       write_text(folder + "/cpu.cfs_period_us", period) &&
	       write_text(folder + "/cpu.cfs_quota_us", std::to_string(quota_us));
}

bool quota_cgroup::lift_quota() const
{
	if (hierarchy == "v2")
		return write_text(folder + "/cpu.max", "max");
	return write_text(folder + "/cpu.cfs_quota_us", "-1");
}

// A prefix for a command. After -c the next word becomes $0, here the folder, and the words
// appended later become "$@". The shell moves itself into the cgroup and then execs, so the pid
// stays the one start() returned and the program is limited from its beginning. If the move fails,
// the program does not run.
command quota_cgroup::enter() const
{
	return {"sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", folder};
}

void expect_rated_safe(const outcome &security)
{
	EXPECT_EQ(security.status, 0) << security.err;
	// "-> Overall exposure level for steadyload@30.service: 0.6 SAFE"
	const std::string overall = "Overall exposure level for steadyload@30.service:";
	const auto found = security.out.find(overall);
	ASSERT_NE(found, std::string::npos) << security.out;
	std::istringstream rating(security.out.substr(found + overall.size()));
	double exposure = 0;
	std::string verdict;
	// From " 0.6 SAFE" this reads 0.6 and "SAFE". A number that cannot be read leaves 0, which
	// would pass the bound, but the verdict then stays empty and fails its check.
	rating >> exposure >> verdict;
	EXPECT_LT(exposure, 1.0);
	EXPECT_EQ(verdict, "SAFE");
}

bool is_root()
{
	return geteuid() == 0;
}

int online_cpus()
{
	return get_nprocs();
}

int usable_cpus()
{
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof mask, &mask) != 0)
		fail("sched_getaffinity");
	return std::min(CPU_COUNT(&mask), online_cpus());
}

int own_niceness()
{
	// -1 is a valid niceness as well as the error value; with errno cleared first, a caller can
	// tell the two apart.
	errno = 0;
	return getpriority(PRIO_PROCESS, 0);
}

// Slots begin 100 apart, so slot 2 starts at 61200 and tests with different slots start their
// search at different uids. A uid counts as unused when no process listed in /proc has it as its
// real uid; accounts are not looked up.
unsigned unused_uid(unsigned slot)
{
	for (unsigned uid = 61000 + slot * 100;; uid++) {
		bool used = false;
		std::error_code error;
		for (fs::directory_iterator it("/proc", error), end; !error && it != end;
		     it.increment(error)) {
			std::ifstream status(it->path() / "status");
			for (std::string line; std::getline(status, line);) {
				if (line.rfind("Uid:", 0) == 0) {
					// The line lists several uids, and the real one comes first.
					std::istringstream ids(line.substr(4));
					unsigned real = 0;
					ids >> real;
					used = used || real == uid;
					break;
				}
			}
		}
		if (!used)
			return uid;
	}
}

// A prefix for a command. Without --clear-groups the program would keep the supplementary groups
// of the caller.
command as_user(unsigned uid)
{
	return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
	        "--clear-groups"};
}
