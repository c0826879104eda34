/*
 * Starts child programs with their output on pipes, collects that output and the way they ended,
 * and builds the argument lists put before a command. start() records the pid, pipes and start
 * time in a list shared under a mutex; finish() takes that record out, drains both pipes to their
 * end and then reaps the child. run() is the two in sequence, while stop_and_expect() sends a
 * signal before finishing. Programs still in the list when the process exits are killed.
 */
#include "program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// out and err are the read ends of the child's pipes; they stay open until finish() closes them.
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

} // namespace

void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string binary()
{
	return STEADYLOAD_BINARY;
}

// The copy is made on the first call; later calls return the same path, and its folder is removed
// at exit.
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
	// mkdtemp makes the folder for its owner alone, so another uid could not reach the copy
	// without this.
	fs::permissions(folder, anyone_may_run);
	copy = std::string(folder) + "/steadyload";
	fs::copy_file(binary(), copy);
	fs::permissions(copy, anyone_may_run);
	// Static, so that the lambda can use it without a capture: atexit takes only a plain function
	// pointer.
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

command system_call_clock()
{
	return {"env", "LD_PRELOAD=" STEADYLOAD_SYSTEM_CALL_CLOCK};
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
	// An empty command adds nothing when joined with +, so callers need not ask which build they
	// have.
	if (sanitizer() != "address")
		return {};
	const char *options = std::getenv("ASAN_OPTIONS");
	// The caller's options are kept and the new one comes last, where it overrides an earlier
	// detect_leaks: "a=1" becomes "a=1:detect_leaks=0".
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

// With an out_fd given, nothing writes to the output pipe, so finish() returns an empty out; the
// descriptor stays open and remains the caller's to close.
pid_t start(const command &argv, int out_fd)
{
	int out[2];
	int err[2];
	// Without O_CLOEXEC a program started meanwhile by another thread would inherit these write
	// ends, and finish() would wait for that program too before seeing end of file. The dup2
	// copies in the child do not carry the flag.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe2");
	// The one extra element stays null and ends the argument list.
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
	// posix_spawnp returns its error instead of setting errno; storing it there lets fail() print
	// it.
	errno = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (errno != 0)
		fail("posix_spawnp " + argv[0]);
	// The child must hold the only write ends, or the reads in finish() would never meet end of
	// file.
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

// The record is erased before the wait, so a second finish() of the same pid throws.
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
	// Both pipes are watched together: reading one to its end first could block for good on a
	// child stuck writing to the other, full one.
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
				// poll skips negative descriptors, so a finished pipe no longer wakes the loop.
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		fail("waitpid");
	result.seconds = now_seconds() - program.start;
	// Exit status 3 gives 3; death by SIGTERM, signal 15, gives -15.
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

outcome stop_and_expect(pid_t pid, int status)
{
	terminate(pid);
	outcome result = finish(pid);
	EXPECT_EQ(result.status, status)
	        << "standard output: " << result.out << "standard error: " << result.err;
	EXPECT_EQ(result.err, "");
	return result;
}

bool is_root()
{
	return geteuid() == 0;
}

unsigned unused_uid(unsigned slot)
{
	// Slots begin 100 apart, slot 2 at 61200, and the search goes upward from there.
	for (unsigned uid = 61000 + slot * 100;; uid++) {
		bool used = false;
		std::error_code error;
		for (fs::directory_iterator it("/proc", error), end; !error && it != end;
		     it.increment(error)) {
			// A process may end during the scan; its file then yields no lines and it counts as
			// not using the uid.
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
