// One worker per online processor; a worker that cannot be created is
// reported on its own line while the others hold the load for the whole day.
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// Runs the rest of the command in a private mount namespace in which the
// kernel's list of online processors is the given fixture.
command with_online_cpus(const std::string &fixture_name)
{
	return {"unshare",
	        "--mount",
	        "sh",
	        "-c",
	        "list=$1; shift; mount --bind \"$list\" /sys/devices/system/cpu/online && exec \"$@\"",
	        "sh",
	        fixture(fixture_name)};
}

// Counting the threads of its uid, the limit leaves room for limit - 1 workers.
command with_thread_limit(unsigned uid, int limit)
{
	return as_user(uid) +
	       command{"prlimit", "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit)};
}

std::string creation_failures(int count)
{
	std::string lines;
	for (int i = 0; i < count; i++)
		lines += "creating thread failed, errno: 11, err info: Resource temporarily unavailable\n";
	return lines;
}

TEST(workers, one_per_online_processor)
{
	const pid_t pid = start({binary(), "30", "0"});
	EXPECT_TRUE(wait_for_threads(pid, online_cpus() + 1, 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(thread_count(pid), online_cpus() + 1) << "more workers appeared later";
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
}

TEST(workers, follow_the_kernels_count_of_online_processors)
{
	if (!is_root())
		GTEST_SKIP() << "a private mount namespace needs root";
	for (const int cpus : {2, 64}) {
		SCOPED_TRACE(std::to_string(cpus) + " processors online");
		const pid_t pid = start(with_online_cpus("cpus-online-" + std::to_string(cpus)) +
		                        command{binary(), "1", "0"});
		EXPECT_TRUE(wait_for_threads(pid, cpus + 1, 5)) << "threads: " << thread_count(pid);
		terminate(pid);
		const outcome result = finish(pid);
		EXPECT_EQ(result.out, "");
		EXPECT_EQ(result.err, "");
	}
}

struct limited_case {
	int thread_limit;
	int started_workers;
};

class failed_creation : public testing::TestWithParam<limited_case> {};

TEST_P(failed_creation, is_reported_per_worker_and_the_day_still_runs)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	constexpr int cpus = 4;
	const limited_case c = GetParam();
	const pid_t pid = start(
	        with_online_cpus("cpus-online-4") +
	        with_thread_limit(unused_uid(10 + static_cast<unsigned>(c.thread_limit)), c.thread_limit) +
	        without_leak_check() + faked_time(40000) + command{reachable_binary(), "30", "0"});
	EXPECT_TRUE(wait_for_threads(pid, c.started_workers + 1, 1.5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(thread_count(pid), c.started_workers + 1) << "the started workers did not keep running";
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, creation_failures(cpus - c.started_workers));
	EXPECT_EQ(result.err, "");
	EXPECT_GT(result.seconds, 2.1) << "the run did not last the faked day";
}

INSTANTIATE_TEST_SUITE_P(limits, failed_creation, testing::Values(limited_case{3, 2}, limited_case{1, 0}),
                         [](const testing::TestParamInfo<limited_case> &info) {
	                         return std::to_string(info.param.started_workers) + "_of_4_started";
                         });

TEST(workers, failure_lines_reach_a_file_before_a_signal_ends_the_run)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	char log[] = "/tmp/steadyload-log-XXXXXX";
	const int log_fd = mkstemp(log);
	ASSERT_NE(log_fd, -1);
	const pid_t pid = start(with_online_cpus("cpus-online-4") + with_thread_limit(unused_uid(20), 3) +
	                                command{reachable_binary(), "30", "0"},
	                        log_fd);
	close(log_fd);
	EXPECT_TRUE(wait_for_threads(pid, 3, 5));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	terminate(pid);
	const outcome result = finish(pid);

	const std::string logged = read_file(log);
	unlink(log);
	EXPECT_EQ(result.status, -SIGTERM);
	EXPECT_EQ(logged, creation_failures(2));
}

} // namespace
