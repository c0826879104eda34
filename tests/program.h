// Running programs from the tests: the built steadyload binary, the wrappers
// put before it (faked time, another user, no leak check), and any other
// command, each started, waited for and its output collected. What a test
// leaves running is killed when the test program exits.
#ifndef STEADYLOAD_TESTS_PROGRAM_H
#define STEADYLOAD_TESTS_PROGRAM_H

#include <string>
#include <vector>

#include <signal.h>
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

// "env LD_PRELOAD=..." of a clock_gettime that makes every clock read a
// system call, as where the clock source has no vDSO; for the dynamic build.
command system_call_clock();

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
// Stops a program with terminate(), waits for it, and expects it to have
// ended as `status` says (-SIGTERM: by that stop, as the program has no
// handler for it but as a container's first process) and to have written
// nothing to standard error, where a sanitizer or a crash writes: a
// program that died at its first check of the limits must fail the test
// that measured it, in the builds whose figures are not judged too.
outcome stop_and_expect(pid_t pid, int status = -SIGTERM);

// Ends the test with what failed and errno's text, by an exception.
[[noreturn]] void fail(const std::string &what);
double now_seconds();
bool is_root();
// A uid that no process on the machine has, different for each `slot`, so
// that tests running side by side never share a per-user process count.
unsigned unused_uid(unsigned slot);
// setpriv to that uid and its gid, with no supplementary groups.
command as_user(unsigned uid);

#endif
