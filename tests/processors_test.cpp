// The workers are as many as the processors the process may use: online, in
// its affinity mask, and within the CPU quota of its cgroups; and the load
// is the rate of what it is given.
#include "load.h"
#include "mount_namespace.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Starts the program as root at the default increment, which keeps other
// work on a busy machine from taking the processors away from it.
pid_t start_loaded(const command &wrapper, int rate)
{
	return start(wrapper + command{binary(), std::to_string(rate)});
}

struct affinity_case {
	std::string cpus;
	int workers;
};

void PrintTo(const affinity_case &c, std::ostream *out)
{
	*out << "CPUs " << c.cpus;
}

class affinity : public testing::TestWithParam<affinity_case> {};

TEST_P(affinity, a_worker_per_processor_in_the_mask_each_at_the_rate)
{
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	const affinity_case c = GetParam();
	constexpr int rate = 30;
	const pid_t pid = start_loaded({"taskset", "--cpu-list", c.cpus}, rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(c.workers), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	const load used = measure_load(pid);
	EXPECT_EQ(thread_count(pid), threads_with(c.workers));
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
	// More workers than processors would drift apart and fill the idle
	// phases; other work can only make the load fall short.
	expect_load_at_rate(used, c.workers, rate);
}

INSTANTIATE_TEST_SUITE_P(masks, affinity, testing::Values(affinity_case{"0", 1}, affinity_case{"0,1", 2}),
                         [](const testing::TestParamInfo<affinity_case> &info) {
	                         return std::to_string(info.param.workers) + "_processors";
                         });

// The workers' busy phases coincide, so that each processor of the set has
// one worker spinning while it is busy: where they drifted apart, the
// scheduler could stack two on one processor and leave another idle, and
// the set's total would still look right.
TEST(processor_set, each_processor_is_busy_at_the_rate)
{
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	const int count = std::min(usable_cpus(), 4);
	constexpr int rate = 30;
	constexpr double points = 5;
	const pid_t pid = start_loaded({"taskset", "--cpu-list", first_cpus(count)}, rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(count), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	const load used = measure_load(pid, 10);
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
	expect_load_at_rate(used, count, rate);

	// What ran on a processor is the program's and other work's: other
	// work there can only add to it, and where it took the room, the steal
	// included, the processor may fall short.
	ASSERT_EQ(used.work_by_cpu.size(), static_cast<size_t>(count));
	const bool known = room_known(used);
	const double least = room_for_rate(used, count, rate) - points;
	std::ostringstream shares;
	for (const auto &[cpu, share] : used.work_by_cpu)
		shares << " CPU " << cpu << " " << 100 * share << " %";
	std::cout << "each processor's busy share:" << shares.str() << "\n";
	for (const auto &[cpu, share] : used.work_by_cpu) {
		const double busy = 100 * share;
		EXPECT_LT(busy, rate + points + 100 * used.others)
		        << "CPU " << cpu << " beside " << used.others << " processors of other work";
		if (known) {
			EXPECT_GT(busy, least)
			        << "CPU " << cpu << " beside " << used.others
			        << " processors of other work and " << used.steal << " of steal";
		} else {
			std::cout << "CPU " << cpu << ": " << busy << " %; lower bound dropped beside "
			          << used.others << " processors of other work and " << used.steal
			          << " of steal\n";
		}
	}
}

struct quota_case {
	std::string label;
	double processors;
	long period_us;
	int workers;
	int rate;
};

void PrintTo(const quota_case &c, std::ostream *out)
{
	*out << c.label;
}

class quota : public testing::TestWithParam<quota_case> {};

TEST_P(quota, the_rate_is_of_the_processor_time_the_quota_gives)
{
	const quota_case c = GetParam();
	const quota_cgroup cgroup("quota");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	ASSERT_TRUE(cgroup.set_quota(c.processors, c.period_us)) << cgroup.path();
	std::cout << "cgroup " << cgroup.version() << ": " << cgroup.path() << "\n";
	const pid_t pid = start_loaded(cgroup.enter(), c.rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(c.workers), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	const load used = measure_load(pid);
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
	expect_load_at_rate(used, c.processors, c.rate);
}

// A busy phase timed on the wall clock while throttled takes more than its
// share, by how much depends on where it falls in the quota's period. In a
// period of a second the whole phase fits in one period's quota, and it
// takes all of it: 10 to 20 points over, every time. Under the 100 ms
// period that systemd, podman and Kubernetes set, the kernel holds the
// workers back in every busy phase; the 97 ms period, out of step with the
// cycle, moves that phase through the period from one cycle to the next, so
// that the wall clock's excess, 0 to 10 points at one place, is 3 or more
// over a few cycles.
INSTANTIATE_TEST_SUITE_P(quotas, quota,
                         testing::Values(quota_case{"whole_2", 2.0, 100000, 2, 50},
                                         quota_case{"fraction_1_5", 1.5, 1000000, 2, 60},
                                         quota_case{"fraction_0_5_at_10", 0.5, 1000000, 1, 10},
                                         quota_case{"fraction_0_5_at_90", 0.5, 97000, 1, 90}),
                         [](const testing::TestParamInfo<quota_case> &info) { return info.param.label; });

struct fixture_case {
	std::string name;
	int workers;
};

void PrintTo(const fixture_case &c, std::ostream *out)
{
	*out << c.name;
}

class cgroup_files : public testing::TestWithParam<fixture_case> {};

TEST_P(cgroup_files, set_the_worker_count)
{
	if (!is_root())
		GTEST_SKIP() << "a private mount namespace needs root";
	const fixture_case c = GetParam();
	const int workers = std::min(c.workers, usable_cpus());
	const pid_t pid = start(with_cgroup_tree(fixture("cgroups/" + c.name)) + command{binary(), "1", "0"});
	EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(thread_count(pid), threads_with(workers)) << "more workers appeared later";
	terminate(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
}

// The program reads the limits as the unit test of the reader finds them,
// one case for each hierarchy, under the program's own mounts.
INSTANTIATE_TEST_SUITE_P(fixtures, cgroup_files,
                         testing::Values(fixture_case{"v2-quota-1.5", 2},
                                         fixture_case{"v1-container-root", 1}),
                         [](const testing::TestParamInfo<fixture_case> &info) {
	                         std::string name = info.param.name;
	                         std::replace_if(
	                                 name.begin(), name.end(),
	                                 [](char c) { return c == '-' || c == '.'; }, '_');
	                         return name;
                         });

} // namespace
