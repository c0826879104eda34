// The container image as a user runs it with podman: what it holds, what it
// says, whom it runs as, how it stops, and that it is small and the same
// from one build to the next.
#include "containers.h"
#include "load.h"
#include "proc.h"
#include "program.h"

#include <signal.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class container : public testing::Test {
protected:
	void SetUp() override
	{
		const std::string reason = containers_unavailable();
		if (!reason.empty())
			GTEST_SKIP() << reason;
		ASSERT_EQ(podman_problem(), "");
		name = test_prefix +
		       std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
		std::replace(name.begin(), name.end(), '/', '-');
		remove_container(name);
		ASSERT_EQ(run(podman() + command{"image", "exists", image()}).status, 0)
		        << image() << " is missing: scripts/image builds it";
	}
	void TearDown() override
	{
		if (!name.empty())
			remove_container(name);
	}

	// Starts the image in the background with podman's options and the
	// program's arguments; returns the host's pid of the program.
	pid_t start_detached(const command &options, const command &arguments)
	{
		const outcome started = run(podman() + command{"run", "--detach", "--name", name} + options +
		                            command{image()} + arguments);
		EXPECT_EQ(started.status, 0) << started.err;
		return container_pid(name);
	}

	std::string name;
};

std::string image_field(const std::string &format)
{
	const outcome result = run(podman() + command{"image", "inspect", "--format", format, image()});
	EXPECT_EQ(result.status, 0) << result.err;
	return result.out.substr(0, result.out.find('\n'));
}

// The real user and the niceness of a process, from /proc.
std::string real_uid(pid_t pid)
{
	std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("Uid:", 0) == 0) {
			std::istringstream ids(line.substr(4));
			std::string uid;
			ids >> uid;
			return uid;
		}
	}
	return "";
}

TEST_F(container, messages_go_to_the_users_terminal_with_status_1)
{
	const outcome no_arguments = run(podman() + command{"run", "--rm", image()});
	EXPECT_EQ(no_arguments.status, 1);
	EXPECT_EQ(no_arguments.out, "the count of arguments is invalid!\n");

	// podman gives the unprivileged user no capability to raise a priority.
	const outcome default_increment = run(podman() + command{"run", "--rm", image(), "30"});
	EXPECT_EQ(default_increment.status, 1);
	EXPECT_EQ(default_increment.out,
	          "set nice value failed, errno: 1, err info: Operation not permitted\n");
}

TEST_F(container, runs_as_nobody_and_takes_the_default_increment_with_sys_nice)
{
	const pid_t pid = start_detached({"--cap-add", "SYS_NICE"}, {"30"});
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 10))
	        << "threads: " << thread_count(pid);
	EXPECT_EQ(real_uid(pid), "65534");
	for (const int nice : thread_nice_values(pid))
		EXPECT_EQ(nice, -16);
}

TEST_F(container, stop_ends_it_at_once_with_the_status_of_sigterm)
{
	const pid_t pid = start_detached({}, {"30", "0"});
	ASSERT_GT(pid, 0);
	const double before = now_seconds();
	const outcome stopped = run(podman() + command{"stop", "--time", "10", name});
	const double seconds = now_seconds() - before;
	EXPECT_EQ(stopped.status, 0) << stopped.err;
	// podman waits out the 10 s and then kills when the signal goes unheard.
	EXPECT_LT(seconds, 3.0);
	const outcome status = run(podman() + command{"inspect", "--format", "{{.State.ExitCode}}", name});
	EXPECT_EQ(status.out, std::to_string(128 + SIGTERM) + "\n");
}

TEST_F(container, image_is_small_labelled_and_holds_only_the_program)
{
	EXPECT_LT(std::stol(image_field("{{.Size}}")), 1500000);
	EXPECT_EQ(image_field("{{index .Labels \"org.opencontainers.image.title\"}}"), "steadyload");
	EXPECT_EQ(image_field("{{index .Labels \"org.opencontainers.image.licenses\"}}"), "ISC");
	EXPECT_EQ(image_field("{{.Config.User}}"), "65534:65534");

	// Nothing but the program: no shell to run.
	EXPECT_NE(run(podman() + command{"run", "--rm", "--entrypoint", "/bin/sh", image(), "-c", "true"})
	                  .status,
	          0);
	// That a build gives the same image again is checked once, of the whole
	// index, whose digest covers this image: by the release's second run,
	// packaging.a_second_run_makes_the_same_files.
}

struct limit_case {
	std::string label;
	command options;
	int workers;
	double processors; // the processor time per second the limit gives
};

void PrintTo(const limit_case &c, std::ostream *out)
{
	*out << c.label;
}

class limited_container : public container, public testing::WithParamInterface<limit_case> {};

TEST_P(limited_container, holds_the_rate_of_what_it_is_given)
{
	const limit_case c = GetParam();
	if (usable_cpus() < c.workers)
		GTEST_SKIP() << "needs " << c.workers << " processors";
	// A CPU set is of the processors this test was given, which a literal
	// list of them would not follow.
	command options = c.options;
	const std::string given = c.label == "cpu_set_of_2" ? first_cpus(c.workers) : own_cpus();
	if (c.label == "cpu_set_of_2")
		options.insert(options.end(), {"--cpuset-cpus", given});
	constexpr int rate = 30;
	const pid_t pid = start_detached(options, {std::to_string(rate), "0"});
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(c.workers), 10)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));

	const load used = measure_load_again_where_busy(pid, given);
	EXPECT_EQ(thread_count(pid), threads_with(c.workers)) << "the count changed while it ran";
	// A worker too many, or a quota exhausted by spinning through its
	// throttling, is far above; other work can only make the share fall short.
	expect_load_at_rate(used, c.processors, rate);
}

// A fraction of a processor as --cpus gives it, in a period of 100 ms, is
// held back by the kernel in every busy phase; how much more than its share
// a busy phase timed on the wall clock takes there depends on where it
// falls in the period. In a period of a second it takes the whole phase,
// 10 points over, every time; in one of 97 ms, out of step with the cycle,
// the phase moves through the period from one cycle to the next.
INSTANTIATE_TEST_SUITE_P(container_limits, limited_container,
                         testing::Values(limit_case{"cpu_set_of_2", {}, 2, 2.0},
                                         limit_case{"quota_of_2", {"--cpus", "2"}, 2, 2.0},
                                         limit_case{"quota_of_1_5_a_second",
                                                    {"--cpu-period", "1000000", "--cpu-quota", "1500000"},
                                                    2,
                                                    1.5},
                                         limit_case{"quota_of_0_5_in_97_ms",
                                                    {"--cpu-period", "97000", "--cpu-quota", "48500"},
                                                    1,
                                                    0.5}),
                         [](const testing::TestParamInfo<limit_case> &info) { return info.param.label; });

// podman stats, as a user reads a container: its CPU % is percent of one
// processor, the container's threads summed, so 30 % of a quota of 1.5
// processors reads 45 %. As it streams, each sample after the first is of
// the interval since the one before, 5 s, five whole cycles wherever they
// begin; the first counts from the container's start, with the start's own
// time in it (57.75 and 218.87 % were read at 45), and is left out.
TEST_F(container, podman_stats_reads_the_rate_of_a_quota_in_percent_of_one_processor)
{
	constexpr int rate = 30;
	constexpr double quota = 1.5;
	const pid_t pid = start_detached({"--cpus", "1.5"}, {std::to_string(rate), "0"});
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(2), 10)) << "threads: " << thread_count(pid);
	// The samples at its start, 5 s and 10 s later, beside a window of the
	// same 10 s.
	std::future<outcome> streamed = std::async(std::launch::async, [this] {
		return run(command{"timeout", "12"} + podman() +
		           command{"stats", "--interval", "5", "--format", "{{.CPUPerc}}", name});
	});
	const load used = measure_load(pid, own_cpus(), 10);
	const outcome stats = streamed.get();
	std::cout << "podman stats:\n" << stats.out;
	ASSERT_EQ(stats.status, 124) << "podman stats streams until it is stopped: " << stats.err;
	std::vector<double> samples;
	std::istringstream lines(stats.out);
	for (std::string line; std::getline(lines, line);) {
		ASSERT_NE(line.find('%'), std::string::npos) << "no CPU % in: " << line;
		samples.push_back(std::stod(line));
	}
	ASSERT_GE(samples.size(), 2U) << "a sample after the first";
	const double percent = std::accumulate(samples.begin() + 1, samples.end(), 0.0) /
	                       static_cast<double>(samples.size() - 1);
	expect_load_at_rate(used, quota, rate);
	// The meter keeps the 1.5 points that meters have beside the program's
	// own error.
	constexpr double stats_tolerance = 1.5;
	EXPECT_LT(percent, rate * quota + stats_tolerance) << stats.out;
	if (room_known(used)) {
		EXPECT_GT(percent, quota * room_for_rate(used, quota, rate) - stats_tolerance)
		        << stats.out << " beside " << used.others << " processors of other work ("
		        << used.other_tasks << ")";
	}
}

} // namespace
