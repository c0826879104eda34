// The increment is applied before any worker exists, so every thread runs
// at the starting niceness plus the increment; without the right to raise
// priority the default increment fails before any worker starts.
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Whether an strace log shows `path` itself started: its execve returned 0.
bool started_in(const std::string &calls, const std::string &path)
{
	std::istringstream lines(calls);
	for (std::string line; std::getline(lines, line);) {
		const auto call = line.find(" execve(\"" + path + "\", ");
		if (call != std::string::npos && line.size() > 4 &&
		    line.compare(line.size() - 4, 4, " = 0") == 0)
			return true;
	}
	return false;
}

// Runs argv, which ends in the program and its arguments, and checks every
// thread's niceness while it runs.
void expect_every_thread_at(const command &argv, int niceness)
{
	SCOPED_TRACE(testing::PrintToString(argv) + " expects niceness " + std::to_string(niceness));
	const pid_t pid = start(argv);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 5)) << "workers did not all start";
	const std::vector<int> values = thread_nice_values(pid);
	terminate(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(values, std::vector<int>(static_cast<size_t>(threads_with(usable_cpus())), niceness));
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
}

TEST(niceness, every_worker_runs_at_the_lowered_priority)
{
	const int base = own_niceness();
	expect_every_thread_at(command{binary(), "30", "5"}, std::min(base + 5, 19));
	expect_every_thread_at(command{binary(), "30", "19"}, 19);
	expect_every_thread_at(command{binary(), "30", "abc"}, base);
	expect_every_thread_at(command{binary(), "30", "0"}, base);
}

TEST(niceness, every_worker_runs_at_the_raised_priority)
{
	if (!is_root())
		GTEST_SKIP() << "raising priority needs root";
	const int base = own_niceness();
	expect_every_thread_at(command{binary(), "30"}, std::max(base - 16, -20));
	expect_every_thread_at(command{binary(), "30", "-20"}, std::max(base - 20, -20));
}

TEST(niceness, reaching_exactly_minus_one_is_a_success)
{
	if (!is_root())
		GTEST_SKIP() << "raising priority needs root";
	// nice() returns the new niceness, so here its result is -1 with no error.
	const int increment = -1 - own_niceness();
	if (increment < -20 || increment > 19)
		GTEST_SKIP() << "the test's own niceness leaves no valid increment to -1";
	expect_every_thread_at(command{binary(), "30", std::to_string(increment)}, -1);
}

TEST(niceness, the_capability_alone_is_enough_for_the_default)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	// As the service unit runs it: no root, CAP_SYS_NICE and nothing else.
	const command only_sys_nice =
	        as_user(unused_uid(2)) + command{"--inh-caps=-all,+sys_nice", "--ambient-caps=-all,+sys_nice",
	                                         "--bounding-set=-all,+sys_nice"};
	expect_every_thread_at(only_sys_nice + command{reachable_binary(), "30"},
	                       std::max(own_niceness() - 16, -20));
}

TEST(niceness, without_the_privilege_the_default_fails_before_any_worker)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	char trace[] = "/tmp/steadyload-test-trace-XXXXXX";
	const int trace_fd = mkstemp(trace);
	ASSERT_NE(trace_fd, -1);
	close(trace_fd);

	const outcome result =
	        run(command{"strace", "-f", "-qq", "-e", "trace=execve,clone,clone3", "-o", trace} +
	            as_user(unused_uid(1)) + without_leak_check() + command{reachable_binary(), "30"});

	const std::string calls = read_file(trace);
	unlink(trace);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "set nice value failed, errno: 1, err info: Operation not permitted\n");
	EXPECT_EQ(result.err, "");
	// The program's own start, not a wrapper's call that names its path.
	EXPECT_TRUE(started_in(calls, reachable_binary())) << "the trace missed the program:\n" << calls;
	EXPECT_EQ(calls.find("clone"), std::string::npos) << "a thread was created:\n" << calls;
}

} // namespace
