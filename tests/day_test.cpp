// A run holds its load for exactly one day from its start, across changes of
// its limits, then ends silently with status 0, with no more descriptors
// open at its end than at its start.
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

constexpr int speed = 40000;

// What starting and ending the wrappers, `before` and faked time's, and the
// program take here, in real seconds, from a run that ends at its first
// check: an invalid rate.
double start_and_end_seconds(const command &before = {})
{
	const outcome refused = run(before + faked_time(speed) + command{binary(), "0"});
	EXPECT_EQ(refused.out, "cpu rate invalid!\n");
	return refused.seconds;
}

// A run's real time, `seconds`, against the faked day: the day, then the
// stop: a cycle of the workers, a few faked seconds, and the real time a
// busy machine takes to start and join their threads and wake the main
// thread, 80 ms (3,200 faked seconds) at most: a day of 1.05 days fails,
// and so does a day counted again from a change of the limits, which comes
// 20,000 faked seconds or more after the start.
void expect_one_day(double seconds, double start_and_end)
{
	constexpr double day = 86400.0 / speed;
	std::cout << "the day took " << seconds << " s, " << start_and_end
	          << " s of them the start and end\n";
	EXPECT_GT(seconds, day);
	EXPECT_LT(seconds, day + start_and_end + 5.0 / speed + 0.08);
}

TEST(day, lasts_86400_faked_seconds_and_ends_silently)
{
	const double start_and_end = start_and_end_seconds();
	const outcome result = run(faked_time(speed) + command{binary(), "30", "0"});
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	expect_one_day(result.seconds, start_and_end);
}

// The CPU lists of a process's threads, "0-1" where they all have that
// one, or each of them apart where they differ.
std::string thread_cpu_lists(pid_t pid)
{
	std::string lists;
	std::error_code error;
	for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error)) {
		const std::string status = read_file(it->path().string() + "/status");
		const std::string key = "Cpus_allowed_list:\t";
		const size_t at = status.find(key);
		if (at == std::string::npos)
			continue;
		const std::string list =
		        status.substr(at + key.size(), status.find('\n', at) - at - key.size());
		if (lists.find(list) == std::string::npos)
			lists += (lists.empty() ? "" : " ") + list;
	}
	return lists;
}

// The day is counted from the start, whatever the limits do meanwhile: the
// CPU set narrowed to one processor part-way, and widened again, each
// followed by the workers.
TEST(day, stays_86400_faked_seconds_from_the_start_across_changes_of_the_limits)
{
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	const command on_two{"taskset", "--cpu-list", first_cpus(2)};
	const double start_and_end = start_and_end_seconds(on_two);
	const double started = now_seconds();
	const pid_t pid = start(on_two + faked_time(speed) + command{binary(), "30", "0"});
	ASSERT_TRUE(wait_for_threads(pid, threads_with(2), 1)) << "threads: " << thread_count(pid);
	const std::string program = std::to_string(pid);
	for (const auto &[at, workers] : {std::pair{0.6, 1}, std::pair{1.2, 2}}) {
		std::this_thread::sleep_until(std::chrono::steady_clock::now() +
		                              std::chrono::duration<double>(started + at - now_seconds()));
		// On faked time the program follows a narrower set at once: a
		// worker may end while taskset walks the threads and fail it there.
		// What counts is that every thread left has the new set.
		const std::string set = first_cpus(workers);
		(void)run({"taskset", "--all-tasks", "--cpu-list", "--pid", set, program});
		EXPECT_EQ(thread_cpu_lists(pid), cpu_list(cpu_set_of(set)));
		EXPECT_TRUE(wait_for_threads(pid, threads_with(workers), 0.3))
		        << "threads: " << thread_count(pid) << " for " << workers << " workers";
	}
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	expect_one_day(result.seconds, start_and_end);
}

// The descriptors a process has open.
int open_descriptors(pid_t pid)
{
	std::error_code error;
	const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
	if (error)
		fail("reading the descriptors of " + std::to_string(pid));
	return static_cast<int>(std::distance(fds, std::filesystem::directory_iterator()));
}

// The fewest descriptors of 100 readings over a tenth of a second. On faked
// time the checks follow each other without a pause, and most readings find
// one of their files open (five of six, seen); what the fewest show stays.
int descriptors_kept(pid_t pid)
{
	int fewest = open_descriptors(pid);
	for (int i = 1; i < 100; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		fewest = std::min(fewest, open_descriptors(pid));
	}
	return fewest;
}

// On faked time the limits are read again thousands of times a second, so
// a file that a check fails to close fills the table of descriptors long
// before the day is over. The end is read 0.3 s (12,000 faked seconds)
// before it, while the process still holds all it has.
TEST(day, ends_with_the_descriptors_it_started_with)
{
	const double started = now_seconds();
	const pid_t pid = start(faked_time(speed) + command{binary(), "30", "0"});
	ASSERT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 1))
	        << "threads: " << thread_count(pid);
	const int at_start = descriptors_kept(pid);
	std::this_thread::sleep_until(std::chrono::steady_clock::now() +
	                              std::chrono::duration<double>(started + 1.8 - now_seconds()));
	const int at_end = descriptors_kept(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	EXPECT_GT(result.seconds, 2.1) << "the end was not read within the faked day";
	EXPECT_EQ(at_end, at_start);
}

} // namespace
