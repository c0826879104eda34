// A run holds its load for exactly one day, then ends silently with status
// 0, with no more descriptors open at its end than at its start.
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr int speed = 40000;

TEST(day, lasts_86400_faked_seconds_and_ends_silently)
{
	constexpr double day = 86400.0 / speed;
	// What starting and ending the wrappers and the program take here, from
	// a run that ends at its first check: an invalid rate.
	const outcome refused = run(faked_time(speed) + command{binary(), "0"});
	ASSERT_EQ(refused.out, "cpu rate invalid!\n");
	const outcome result = run(faked_time(speed) + command{binary(), "30", "0"});
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	std::cout << "the day took " << result.seconds << " s, " << refused.seconds
	          << " s of them the start and end\n";
	// The day, then the stop: a cycle of the workers, a few faked seconds,
	// and the real time a busy machine takes to start and join their
	// threads and wake the main thread, 80 ms (3,200 faked seconds) at most:
	// a day of 1.05 days fails.
	EXPECT_GT(result.seconds, day);
	EXPECT_LT(result.seconds, day + refused.seconds + 5.0 / speed + 0.08);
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
