#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

void kill_unfinished()
{
	for (const started_program &program : programs)
		kill(program.pid, SIGKILL);
}

void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The fields of a /proc stat line after the command name, which may hold
// blanks and parentheses itself; fields[0] is field 3, the state.
std::vector<std::string> stat_fields(const std::string &path)
{
	const std::string line = read_file(path);
	std::vector<std::string> fields;
	const auto close = line.rfind(')');
	if (close == std::string::npos)
		return fields;
	std::istringstream rest(line.substr(close + 1));
	for (std::string field; rest >> field;)
		fields.push_back(field);
	return fields;
}

// All CPU time the machine has accounted, and the parts of it that a
// hypervisor took (steal) and that went idle, in clock ticks from /proc/stat.
struct machine_ticks {
	double total;
	double steal;
	double idle; // idle and waiting for I/O
};

machine_ticks machine_time()
{
	std::istringstream line(read_file("/proc/stat"));
	std::string label;
	line >> label;
	machine_ticks ticks{0, 0, 0};
	// user nice system idle iowait irq softirq steal: guest time is in user already.
	for (int field = 0; field < 8; field++) {
		double value = 0;
		line >> value;
		ticks.total += value;
		if (field == 3 || field == 4)
			ticks.idle += value;
		if (field == 7)
			ticks.steal = value;
	}
	return ticks;
}

} // namespace

std::string binary()
{
	return STEADYLOAD_BINARY;
}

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
	fs::permissions(folder, anyone_may_run);
	copy = std::string(folder) + "/steadyload";
	fs::copy_file(binary(), copy);
	fs::permissions(copy, anyone_may_run);
	static const std::string remove_folder = folder;
	if (std::atexit([] { fs::remove_all(remove_folder); }) != 0)
		fail("atexit");
	return copy;
}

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

double now_seconds()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

pid_t start(const command &argv, int out_fd)
{
	int out[2];
	int err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe2");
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
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (int i = 0; i < 2; i++) {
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
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	return result;
}

outcome run(const command &argv)
{
	return finish(start(argv));
}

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
		const auto fields = stat_fields(it->path().string() + "/stat");
		if (fields.size() > 16)
			values.push_back(std::stoi(fields[16]));
	}
	return values;
}

double process_cpu_seconds(pid_t pid)
{
	clockid_t clock = 0;
	timespec used{};
	if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
		return -1;
	return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

void sample_on_time()
{
	sched_param priority{};
	priority.sched_priority = 50;
	(void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
}

load measure_load(pid_t pid)
{
	sample_on_time();
	const machine_ticks machine_before = machine_time();
	const double cpu_before = process_cpu_seconds(pid);
	const double wall_before = now_seconds();
	std::this_thread::sleep_for(std::chrono::seconds(4));
	const double cpu_after = process_cpu_seconds(pid);
	const double wall_after = now_seconds();
	const machine_ticks machine_after = machine_time();

	const double processors = (cpu_after - cpu_before) / (wall_after - wall_before);
	const double ticks = machine_after.total - machine_before.total;
	const double busy = online_cpus() * (1 - (machine_after.idle - machine_before.idle) / ticks);
	const double steal = online_cpus() * (machine_after.steal - machine_before.steal) / ticks;
	return {processors, steal, std::max(0.0, busy - steal - processors)};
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
	rating >> exposure >> verdict;
	EXPECT_LE(exposure, 1.5);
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
	errno = 0;
	return getpriority(PRIO_PROCESS, 0);
}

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

command as_user(unsigned uid)
{
	return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
	        "--clear-groups"};
}
