// The workers are as many as the processors the process may use: online, in
// its affinity mask, and within the CPU quota of its cgroups; and the load
// is the rate of what it is given.
#include "load.h"
#include "mount_namespace.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"
#include "time_by_processor.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Starts the program as root at the default increment, which keeps other
// work on a busy machine from taking the processors away from it.
pid_t start_loaded(const command &wrapper, int rate)
{
	return start(wrapper + command{binary(), std::to_string(rate)});
}

// The first processors this test may use, as many as the workers.
struct affinity_case {
	int workers;
};

void PrintTo(const affinity_case &c, std::ostream *out)
{
	*out << "the first " << c.workers << " processors";
}

class affinity : public testing::TestWithParam<affinity_case> {};

TEST_P(affinity, a_worker_per_processor_in_the_mask_each_at_the_rate)
{
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	const affinity_case c = GetParam();
	if (usable_cpus() < c.workers)
		GTEST_SKIP() << "needs " << c.workers << " processors";
	constexpr int rate = 30;
	const std::string cpus = first_cpus(c.workers);
	const pid_t pid = start_loaded({"taskset", "--cpu-list", cpus}, rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(c.workers), 5)) << "threads: " << thread_count(pid);
	// Past the first cycle's start: the window starts at the next busy
	// phase, the second cycle's, and a longer wait only skips one more.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const load used = measure_load_again_where_busy(pid, cpus);
	EXPECT_EQ(thread_count(pid), threads_with(c.workers));
	EXPECT_EQ(stop_and_expect(pid).out, "");
	// More workers than processors would drift apart and fill the idle
	// phases; other work can only make the load fall short.
	expect_load_at_rate(used, c.workers, rate);
}

INSTANTIATE_TEST_SUITE_P(masks, affinity, testing::Values(affinity_case{1}, affinity_case{2}),
                         [](const testing::TestParamInfo<affinity_case> &info) {
	                         return std::to_string(info.param.workers) + "_processors";
                         });

// How far one processor's busy share may lie from the rate, beside the
// other work there, in points. In 26 quiet runs on four processors at 30,
// 24 held each processor within 0.9 points (a window of 4 s counts a
// processor in 400 ticks of a quarter point), and two read up to 2.6 over
// and 3.2 under: the scheduler had moved a worker to another processor of
// the set for part of a busy phase, which the set's total keeps. The bound is 5
// points, half again the largest seen; a second worker on one processor is
// 30 over, and the processor it left 30 under.
constexpr double processor_tolerance = 5;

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
	const std::string cpus = first_cpus(count);
	const pid_t pid = start_loaded({"taskset", "--cpu-list", cpus}, rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(count), 5)) << "threads: " << thread_count(pid);
	// Past the first cycle's start: the window starts at the next busy
	// phase, the second cycle's, and a longer wait only skips one more.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	// A second window where other work left the room unknown, as
	// measure_load_again_where_busy() takes, with the program's time by
	// processor sampled over the window judged.
	load used{};
	std::map<int, double> program_shares;
	for (int window = 1; window <= 2; window++) {
		time_by_processor program_by_cpu(pid);
		used = measure_load(pid, cpus);
		program_shares = program_by_cpu.shares();
		if (!figures_judged() || room_known(used))
			break;
		if (window == 1)
			std::cout << "measuring again, for the room is unknown beside " << used.others
			          << " processors of other work (" << used.other_tasks << ")\n";
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
	expect_load_at_rate(used, count, rate);

	// What ran on a processor is the program's and other work's: other
	// work there can only add to it, and where it took the room, the steal
	// included, the processor may fall short. The other work on each
	// processor is what ran there less the program's part of its time.
	ASSERT_EQ(used.work_by_cpu.size(), static_cast<size_t>(count));
	if (!figures_judged())
		return;
	const std::map<int, processor_work> there = work_by_processor(used, program_shares);
	std::ostringstream shares;
	for (const auto &[cpu, share] : used.work_by_cpu)
		shares << " CPU " << cpu << " " << 100 * share << " %, the program's "
		       << 100 * there.at(cpu).program << ", other work " << 100 * there.at(cpu).others << ";";
	std::cout << "each processor's busy share:" << shares.str() << "\n";
	// Other work on one processor of the set moves its worker onto
	// another, beside that one's own: only where the set was quiet is a
	// processor over its rate a fault.
	if (!room_known(used)) {
		std::cout << "both bounds of each processor dropped beside " << used.others
		          << " processors of other work and " << used.steal << " of steal\n";
		log_bound("dropped", "each processor's busy share:" + shares.str());
		return;
	}
	for (const auto &[cpu, share] : used.work_by_cpu) {
		const double busy = 100 * share;
		const double others = there.at(cpu).others;
		EXPECT_LT(busy, rate + processor_tolerance + 100 * others)
		        << "CPU " << cpu << " beside " << others << " processors of other work there";
		EXPECT_GT(busy, processor_room(used, cpu, others, rate) - processor_tolerance)
		        << "CPU " << cpu << " beside " << others << " processors of other work there";
	}
	log_bound("kept", "each processor's busy share:" + shares.str());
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
	// On all but one of the test's processors where that leaves more than
	// the quota's workers, so that the sampler has one of its own: on the
	// program's, its wakes hold the workers back, the lower bound is the
	// busy one, and a load one point low passed it.
	const int set = usable_cpus() > c.workers + 1 ? usable_cpus() - 1 : usable_cpus();
	const std::string cpus = first_cpus(set);
	const pid_t pid = start_loaded(cgroup.enter() + command{"taskset", "--cpu-list", cpus}, c.rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(c.workers), 5)) << "threads: " << thread_count(pid);
	// Past the first cycle's start: the window starts at the next busy
	// phase, the second cycle's, and a longer wait only skips one more.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const load used = measure_load_again_where_busy(pid, cpus);
	EXPECT_EQ(stop_and_expect(pid).out, "");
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
// Under a sanitizer, which runs the paths and judges no figure, a whole
// quota and a fraction of the workers' processors are the two paths; the
// other rates and periods run none of their own.
std::vector<quota_case> quota_cases()
{
	std::vector<quota_case> cases{{"whole_2", 2.0, 100000, 2, 50}, {"fraction_1_5", 1.5, 1000000, 2, 60}};
	if (figures_judged()) {
		cases.push_back({"fraction_0_5_at_10", 0.5, 1000000, 1, 10});
		cases.push_back({"fraction_0_5_at_90", 0.5, 97000, 1, 90});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(quotas, quota, testing::ValuesIn(quota_cases()),
                         [](const testing::TestParamInfo<quota_case> &info) { return info.param.label; });

// The processor time a thread has run so far, in seconds, from its
// schedstat, which counts it in nanoseconds.
double thread_run_seconds(pid_t pid, pid_t tid)
{
	std::istringstream schedstat(
	        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
	double ns = 0;
	if (!(schedstat >> ns))
		fail("reading the schedstat of thread " + std::to_string(tid));
	return ns / 1e9;
}

// A quota of a hundredth of a processor gives one worker, whose busy phase
// of rate percent of its share is 5 ms at rate 50, spread over the
// throttled periods of 1 ms each. The main thread's checks of the limits, a
// quarter of a millisecond of each second, are 2.2 to 3 points of such a
// quota on their own (seen): the rate is the worker's, so the main thread's
// time, read from its schedstat over the window, is left out of what is
// judged. A window's edge may cut a period's millisecond, 2.5 points of 4
// s at this share, so the window is 12 s (the worker's share seen within
// 0.8 points of the rate).
TEST(quota, below_1_percent_of_a_processor_gives_one_worker_at_the_rate_of_it)
{
	const quota_cgroup cgroup("quota-tiny");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	constexpr double processors = 0.01;
	constexpr int rate = 50;
	ASSERT_TRUE(cgroup.set_quota(processors, 100000)) << cgroup.path();
	std::cout << "cgroup " << cgroup.version() << ": " << cgroup.path() << "\n";
	const pid_t pid = start_loaded(cgroup.enter(), rate);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 5)) << "threads: " << thread_count(pid);
	// Past the first cycle's start: the window starts at the next busy
	// phase, the second cycle's, and a longer wait only skips one more.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const double main_before = thread_run_seconds(pid, pid);
	const double wall_before = now_seconds();
	load used = measure_load(pid, own_cpus(), 12);
	const double main_processors =
	        (thread_run_seconds(pid, pid) - main_before) / (now_seconds() - wall_before);
	EXPECT_EQ(thread_count(pid), threads_with(1));
	EXPECT_EQ(stop_and_expect(pid).out, "");
	std::cout << "the whole process: " << percent_of_limit(used, processors)
	          << " % of the quota, its main thread " << 100 * main_processors / processors << " %\n";
	used.processors -= main_processors;
	// A period's millisecond cut by the window's edge is 0.83 points of
	// the 120 ms that the quota gives in 12 s, and the spin's overshoot of
	// a busy phase, up to 0.16 ms of its own time, 1.6 points of the 10 ms
	// a second (51.6 % seen at 50 on 2 processors): the bound is 3 points.
	// A reader that took the quota as none would hold 5,000 % of it.
	expect_load_at_rate(used, processors, rate, 3.0);
}

// A limit's trees, each with the workers it gives: the first whose workers
// are fewer than the processors the test has is read, so that a program
// that ignored the limit would start more.
struct fixture_case {
	std::string label;
	std::vector<std::pair<std::string, int>> trees;
};

void PrintTo(const fixture_case &c, std::ostream *out)
{
	*out << c.label;
}

class cgroup_files : public testing::TestWithParam<fixture_case> {};

TEST_P(cgroup_files, set_the_worker_count)
{
	if (!is_root())
		GTEST_SKIP() << "a private mount namespace needs root";
	const fixture_case c = GetParam();
	const auto tree = std::find_if(c.trees.begin(), c.trees.end(),
	                               [](const auto &t) { return t.second < usable_cpus(); });
	ASSERT_NE(tree, c.trees.end())
	        << "needs " << c.trees.back().second + 1
	        << " processors of its own, to tell the limit from the mask's " << usable_cpus();
	const int workers = tree->second;
	std::cout << "the tree " << tree->first << ", for " << workers << " workers of " << usable_cpus()
	          << " processors\n";
	const pid_t pid =
	        start(with_cgroup_tree(fixture("cgroups/" + tree->first)) + command{binary(), "1", "0"});
	EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(thread_count(pid), threads_with(workers)) << "more workers appeared later";
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

// The program reads the limits as the unit test of the reader finds them,
// one case for each hierarchy, under the program's own mounts.
INSTANTIATE_TEST_SUITE_P(fixtures, cgroup_files,
                         testing::Values(fixture_case{"v2_quota", {{"v2-quota-1.5", 2}, {"v2-quota-0.5", 1}}},
                                         fixture_case{"v1_container_root", {{"v1-container-root", 1}}}),
                         [](const testing::TestParamInfo<fixture_case> &info) { return info.param.label; });

} // namespace
