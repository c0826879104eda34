// While it runs, the program follows what it is given: when its CPU quota or
// its CPU set changes, within 2 s it has a worker per processor it may use
// now, each holding its share of the new limit.
#include "load.h"
#include "mount_namespace.h"
#include "offline_processor.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The workers follow a change within 2 s: a check a second, and a cycle
// for surplus workers to finish.
constexpr double follow_seconds = 2.5;
constexpr int follow_window_seconds = 2;
constexpr int rate = 60;

// Writes a file whole, so that a program reading it meanwhile sees the old
// text or the new one and never a part.
void replace_file(const std::string &path, const std::string &text)
{
	const std::string staged = path + ".new";
	std::ofstream(staged) << text;
	fs::rename(staged, path);
}

// After the program's limit has changed: its workers within 2 s, then the
// share of the new limit (a quota, or else a CPU set of that many
// processors) that it places, against the rate.
void expect_follows(pid_t pid, const std::string &given, int workers, double limit_processors)
{
	const double changed = now_seconds();
	EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), follow_seconds))
	        << "threads: " << thread_count(pid) << " for " << workers << " workers";
	// Under a sanitizer no load is judged: what its build adds is the
	// change followed, a check and a cycle in the new state, and the count
	// that stays.
	if (!figures_judged()) {
		std::this_thread::sleep_for(std::chrono::seconds(1));
		EXPECT_EQ(thread_count(pid), threads_with(workers))
		        << "a thread was left over, or one more came";
		return;
	}
	// The workers that stay take their new share at the top of their next
	// cycle: within 2 s of the change, even where their count stays as it
	// was, and a cycle after the last one started.
	const double followed = std::max(changed + follow_seconds, now_seconds() + 1.0);
	std::this_thread::sleep_for(std::chrono::duration<double>(followed - now_seconds()));
	// Each step's change moves the load by 10 points of the new limit or
	// more where it is not followed, which two whole cycles show.
	const load used = measure_load_again_where_busy(pid, given, follow_window_seconds);
	EXPECT_EQ(thread_count(pid), threads_with(workers)) << "a thread was left over, or one more came";
	expect_load_at_rate(used, limit_processors, rate);
}

TEST(following_limits, a_quota_rewritten_while_the_program_runs)
{
	const quota_cgroup cgroup("following-rewritten");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	// Within a set of up to 4 processors, so that lifting the limit gives
	// the set and not the whole machine.
	const int set = std::min(4, usable_cpus());
	ASSERT_TRUE(cgroup.set_quota(0.5)) << cgroup.path();
	const pid_t pid = start(cgroup.enter() + command{"taskset", "--cpu-list", first_cpus(set), binary(),
	                                                 std::to_string(rate)});
	// The starting quota's load is the quota tests'; each step here is a change.
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 5)) << "threads: " << thread_count(pid);
	struct step {
		double quota;
		int workers;
		double limit;
	};
	for (const step s : {step{2, 2, 2}, step{1.5, 2, 1.5}, step{0, set, static_cast<double>(set)}}) {
		if (s.workers > set)
			continue;
		SCOPED_TRACE("quota " + std::to_string(s.quota));
		ASSERT_TRUE(s.quota == 0 ? cgroup.lift_quota() : cgroup.set_quota(s.quota)) << cgroup.path();
		expect_follows(pid, first_cpus(set), s.workers, s.limit);
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(following_limits, a_cpu_set_changed_while_the_program_runs)
{
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	const pid_t pid = start({"taskset", "--cpu-list", first_cpus(2), binary(), std::to_string(rate)});
	ASSERT_TRUE(wait_for_threads(pid, threads_with(2), 5)) << "threads: " << thread_count(pid);
	for (const int cpus : {4, 1, 2}) {
		const int workers = std::min(cpus, usable_cpus());
		SCOPED_TRACE(std::to_string(workers) + " processors");
		ASSERT_EQ(run({"taskset", "--all-tasks", "--cpu-list", "--pid", first_cpus(workers),
		               std::to_string(pid)})
		                  .status,
		          0);
		expect_follows(pid, first_cpus(workers), workers, workers);
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

// The fixture's cgroup v2 files, copied where the test may rewrite them.
struct cgroup_v2_copy {
	std::string path;

	explicit cgroup_v2_copy(const std::string &name)
	    : path(fs::temp_directory_path() / ("steadyload-test-following-" + std::to_string(getpid())))
	{
		std::error_code ignored;
		fs::remove_all(path, ignored);
		fs::copy(fixture("cgroups/" + name), path, fs::copy_options::recursive);
	}
	cgroup_v2_copy(const cgroup_v2_copy &) = delete;
	cgroup_v2_copy &operator=(const cgroup_v2_copy &) = delete;
	~cgroup_v2_copy()
	{
		std::error_code ignored;
		fs::remove_all(path, ignored);
	}
};

TEST(following_limits, a_cpu_max_file_rewritten_while_the_program_runs)
{
	if (!is_root())
		GTEST_SKIP() << "a private mount namespace needs root";
	const cgroup_v2_copy cgroup("v2-quota-1.5");
	const pid_t pid = start(with_cgroup_tree(cgroup.path) + command{binary(), "1", "0"});
	struct step {
		std::string cpu_max;
		int workers;
	};
	for (const step &s : {step{"150000 100000\n", 2}, step{"50000 100000\n", 1},
	                      step{"300000 100000\n", 3}, step{"max 100000\n", usable_cpus()}}) {
		SCOPED_TRACE("cpu.max " + s.cpu_max);
		replace_file(cgroup.path + "/fs/cpu.max", s.cpu_max);
		const int workers = std::min(s.workers, usable_cpus());
		EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), follow_seconds))
		        << "threads: " << thread_count(pid);
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(following_limits, the_checks_make_no_allocation_of_their_own)
{
	if (!sanitizer().empty())
		GTEST_SKIP() << "a sanitizer serves allocations from its own allocator, which libfiu's "
		                "failure points cannot reach; the hardened build runs this case";
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	// fiu-run's remote control has a thread of its own in the program.
	const auto threads_beside_control = [](int workers) { return threads_with(workers) + 1; };
	const pid_t pid = start(command{"fiu-run", "-x", "taskset", "--cpu-list", first_cpus(2), binary(),
	                                std::to_string(rate)});
	ASSERT_TRUE(wait_for_threads(pid, threads_beside_control(2), 5)) << "threads: " << thread_count(pid);
	const std::string program = std::to_string(pid);
	// From now on every malloc, calloc and realloc that the program makes
	// fails (libfiu does not reach those the C library makes inside itself).
	ASSERT_EQ(run({"fiu-ctrl", "-c", "enable name=libc/mm/*", program}).status, 0);
	for (const int workers : {1, 2}) {
		ASSERT_EQ(run({"taskset", "--all-tasks", "--cpu-list", "--pid", first_cpus(workers), program})
		                  .status,
		          0);
		EXPECT_TRUE(wait_for_threads(pid, threads_beside_control(workers), follow_seconds))
		        << "threads: " << thread_count(pid) << " for " << workers << " workers";
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(following_limits, a_processor_taken_offline_and_brought_back)
{
	if (!is_root())
		GTEST_SKIP() << "taking a processor offline needs root";
	// A run killed at its timeout left its processor offline, and the
	// processors to choose from one fewer.
	const std::string restored = restore_left_offline();
	if (!restored.empty())
		std::cout << "what an earlier run left: " << restored << "\n";
	const int cpu = last_of_first_cpus(2);
	if (cpu < 0 ||
	    access(("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online").c_str(), W_OK) != 0)
		GTEST_SKIP() << "needs 2 processors, the second of which may go offline";
	// Named before one of them goes offline, which takes it out of this
	// test's mask too.
	const std::string given = first_cpus(2);
	const pid_t pid = start({"taskset", "--cpu-list", given, binary(), std::to_string(rate)});
	ASSERT_TRUE(wait_for_threads(pid, threads_with(2), 5)) << "threads: " << thread_count(pid);
	const offline_processor processor(cpu);
	ASSERT_TRUE(processor.set(false)) << "CPU " << cpu << " did not go offline";
	expect_follows(pid, given, 1, 1);
	ASSERT_TRUE(processor.set(true)) << "CPU " << cpu << " did not come back online";
	expect_follows(pid, given, 2, 2);
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(following_limits, a_limit_that_cannot_be_read_leaves_the_workers_as_they_are)
{
	const quota_cgroup cgroup("following-unreadable");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	const int set = std::min(4, usable_cpus());
	ASSERT_TRUE(cgroup.set_quota(1)) << cgroup.path();
	const pid_t pid = start(cgroup.enter() +
	                        command{"taskset", "--cpu-list", first_cpus(set), binary(), "10", "0"});
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 5)) << "threads: " << thread_count(pid);
	// With no descriptor left to open the cgroup files, the quota cannot be
	// read; it must not count as no quota, which would set a worker on
	// every processor in the set.
	const std::string program = std::to_string(pid);
	// The soft limit alone, which the program's owner may raise again.
	ASSERT_EQ(run({"prlimit", "--pid", program, "--nofile=3:"}).status, 0);
	ASSERT_TRUE(cgroup.set_quota(2)) << cgroup.path();
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	EXPECT_EQ(thread_count(pid), threads_with(1))
	        << "the workers changed on a limit that could not be read";
	ASSERT_EQ(run({"prlimit", "--pid", program, "--nofile=1024:"}).status, 0);
	EXPECT_TRUE(wait_for_threads(pid, threads_with(2), follow_seconds))
	        << "threads: " << thread_count(pid);
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

TEST(following_limits, a_worker_that_cannot_start_later_is_reported_and_the_day_runs_on)
{
	if (!is_root())
		GTEST_SKIP() << "switching to an unprivileged uid needs root";
	if (usable_cpus() < 3)
		GTEST_SKIP() << "needs 3 processors";
	// A faked day of 10 s, long enough to change the limits within it.
	constexpr int speed = 8640;
	const std::string output =
	        fs::temp_directory_path() / ("steadyload-test-following-out-" + std::to_string(getpid()));
	const int out_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_NE(out_fd, -1);
	const unsigned uid = unused_uid(40);
	const pid_t pid =
	        start(as_user(uid) + command{"taskset", "--cpu-list", first_cpus(1)} + without_leak_check() +
	                      faked_time(speed) + command{reachable_binary(), "30", "0"},
	              out_fd);
	(void)close(out_fd);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 2)) << "threads: " << thread_count(pid);
	// The uid's thread limit now leaves room for no more threads. Only the
	// owner may lower it, short of the right to change any process's limits.
	const std::string program = std::to_string(pid);
	const std::string threads = std::to_string(threads_with(1));
	ASSERT_EQ(
	        run(as_user(uid) + command{"prlimit", "--pid", program, "--nproc=" + threads + ":" + threads})
	                .status,
	        0);
	ASSERT_EQ(run({"taskset", "--all-tasks", "--cpu-list", "--pid", first_cpus(3), program}).status, 0);
	const std::string failed =
	        "creating thread failed, errno: 11, err info: Resource temporarily unavailable\n";
	const double deadline = now_seconds() + follow_seconds;
	while (read_file(output) != failed + failed && now_seconds() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(read_file(output), failed + failed);
	const double cpu_before = process_cpu_seconds(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_GT(process_cpu_seconds(pid), cpu_before + 0.05) << "the started worker stopped";
	EXPECT_EQ(thread_count(pid), threads_with(1));
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(read_file(output), failed + failed) << "more lines came later";
	EXPECT_GT(result.seconds, 9.9) << "the run did not last the faked day";
	EXPECT_LT(result.seconds, 20.0);
	fs::remove(output);
}

} // namespace

// ctest runs following_limits_tests --restore after the cases, as
// following_limits.processors_back_online, so that a case killed at its
// timeout leaves no processor offline.
int main(int argc, char **argv)
{
	if (argc == 2 && std::string(argv[1]) == "--restore") {
		const std::string restored = restore_left_offline();
		std::cout << (restored.empty() ? "no processor was left offline" : restored) << "\n";
		return 0;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
