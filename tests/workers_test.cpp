// One worker per processor the process may use; a worker that cannot be
// created is reported on its own line while the others hold the load for the
// whole day, even where that line cannot be written.
#include "mount_namespace.h"
#include "proc.h"
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Runs the rest of the command in a private mount namespace in which the
// kernel's list of online processors is the given fixture.
command with_online_cpus(const std::string &fixture_name)
{
	return with_bind_mounts({{fixture(fixture_name), "/sys/devices/system/cpu/online"}});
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

TEST(workers, one_per_usable_processor)
{
	const pid_t pid = start({binary(), "30", "0"});
	EXPECT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 5))
	        << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(thread_count(pid), threads_with(usable_cpus())) << "more workers appeared later";
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(workers, follow_the_kernels_count_of_online_processors)
{
	if (!is_root())
		GTEST_SKIP() << "a private mount namespace needs root";
	// Fewer online than the process may use binds; more caps nothing. The
	// two tell a count that follows the kernel's from one of the mask's
	// only where the mask holds more than one processor.
	ASSERT_GE(usable_cpus(), 2) << "needs 2 processors of its own, to tell 1 online from its mask";
	for (const int cpus : {1, 64}) {
		SCOPED_TRACE(std::to_string(cpus) + " processors online");
		const int workers = std::min(cpus, usable_cpus());
		const pid_t pid = start(with_online_cpus("cpus-online-" + std::to_string(cpus)) +
		                        command{binary(), "1", "0"});
		EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), 5))
		        << "threads: " << thread_count(pid);
		EXPECT_EQ(stop_and_expect(pid).out, "");
	}
}

// A machine of more processors than one cpu_set_t holds (1,024), as a
// preloaded library shows it to the program: so many online, and a mask of
// those from the first in it.
struct many_processors_case {
	int processors;
	int mask_from;
};

void PrintTo(const many_processors_case &c, std::ostream *out)
{
	*out << c.processors << " processors, the mask from " << c.mask_from;
}

class many_processors : public testing::TestWithParam<many_processors_case> {};

TEST_P(many_processors, get_a_worker_each_in_the_mask)
{
	if (static_build())
		GTEST_SKIP() << "a static program takes no preloaded library";
	const many_processors_case c = GetParam();
	const int workers = c.processors - c.mask_from;
	const pid_t pid = start(command{"env", std::string("LD_PRELOAD=") + STEADYLOAD_MANY_PROCESSORS,
	                                "STEADYLOAD_TEST_PROCESSORS=" + std::to_string(c.processors),
	                                "STEADYLOAD_TEST_MASK_FROM=" + std::to_string(c.mask_from), binary(),
	                                "1", "0"});
	// Each worker spins at once, so a main thread that starts 1,100 of them
	// on two processors gets a thousandth of them: about 10 s (seen).
	EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), 40)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1200));
	EXPECT_EQ(thread_count(pid), threads_with(workers)) << "the workers changed at a check of the limits";
	terminate(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, -SIGTERM);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
}

// All of them, and those past the first cpu_set_t alone.
INSTANTIATE_TEST_SUITE_P(workers, many_processors,
                         testing::Values(many_processors_case{1100, 0}, many_processors_case{1100, 1024}),
                         [](const testing::TestParamInfo<many_processors_case> &info) {
	                         return std::to_string(info.param.processors - info.param.mask_from) +
	                                "_of_" + std::to_string(info.param.processors);
                         });

// Workers with 4 processors online, as far as the machine has that many.
int fixture_workers()
{
	return std::min(4, usable_cpus());
}

class failed_creation : public testing::TestWithParam<bool> {};

TEST_P(failed_creation, is_reported_per_worker_and_the_day_still_runs)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	const int workers = fixture_workers();
	const int started = GetParam() ? workers / 2 : 0;
	const pid_t pid = start(
	        with_online_cpus("cpus-online-4") +
	        with_thread_limit(unused_uid(10 + static_cast<unsigned>(started)), threads_with(started)) +
	        without_leak_check() + faked_time(40000) + command{reachable_binary(), "30", "0"});
	EXPECT_TRUE(wait_for_threads(pid, threads_with(started), 1.5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(thread_count(pid), threads_with(started)) << "the started workers did not keep running";
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, creation_failures(workers - started));
	EXPECT_EQ(result.err, "");
	EXPECT_GT(result.seconds, 2.1) << "the run did not last the faked day";
}

INSTANTIATE_TEST_SUITE_P(limits, failed_creation, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
	                         return info.param ? "half_started" : "none_started";
                         });

// Where the failure lines go: a standard output that was closed, or a pipe
// whose reader has gone before the first line, where a write raises SIGPIPE.
enum class lost_output { closed, pipe_without_reader };

void PrintTo(lost_output output, std::ostream *out)
{
	*out << (output == lost_output::closed ? "closed" : "pipe without reader");
}

class failure_lines_lost : public testing::TestWithParam<lost_output> {};

TEST_P(failure_lines_lost, to_an_output_that_is_gone_end_nothing)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	const int workers = fixture_workers();
	const int started = workers / 2;
	const command program =
	        with_online_cpus("cpus-online-4") +
	        with_thread_limit(unused_uid(30 + static_cast<unsigned>(GetParam())), threads_with(started)) +
	        without_leak_check() + faked_time(40000) + command{reachable_binary(), "30", "0"};
	int gone[2];
	ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
	close(gone[0]);
	// The shell closes its standard output and becomes the rest of the command.
	const command output_closed{"sh", "-c", "exec \"$@\" >&-", "sh"};
	const pid_t pid =
	        GetParam() == lost_output::closed ? start(output_closed + program) : start(program, gone[1]);
	close(gone[1]);
	EXPECT_TRUE(wait_for_threads(pid, threads_with(started), 1.5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(thread_count(pid), threads_with(started)) << "the started workers did not keep running";
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 1) << "-13 is SIGPIPE";
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	EXPECT_GT(result.seconds, 2.1) << "the run did not last the faked day";
}

INSTANTIATE_TEST_SUITE_P(outputs, failure_lines_lost,
                         testing::Values(lost_output::closed, lost_output::pipe_without_reader),
                         [](const testing::TestParamInfo<lost_output> &info) {
	                         return info.param == lost_output::closed ? "closed" : "pipe_without_reader";
                         });

TEST(workers, failure_lines_reach_a_file_before_a_signal_ends_the_run)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	char log[] = "/tmp/steadyload-log-XXXXXX";
	const int log_fd = mkstemp(log);
	ASSERT_NE(log_fd, -1);
	const int workers = fixture_workers();
	const int started = workers / 2;
	const pid_t pid = start(with_online_cpus("cpus-online-4") +
	                                with_thread_limit(unused_uid(20), threads_with(started)) +
	                                command{reachable_binary(), "30", "0"},
	                        log_fd);
	close(log_fd);
	EXPECT_TRUE(wait_for_threads(pid, threads_with(started), 5));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	terminate(pid);
	const outcome result = finish(pid);

	const std::string logged = read_file(log);
	unlink(log);
	EXPECT_EQ(result.status, -SIGTERM);
	EXPECT_EQ(logged, creation_failures(workers - started));
}

} // namespace
