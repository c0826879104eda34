// A run holds its load for exactly one day, then ends silently with status 0.
#include "program.h"

#include <iostream>

#include <gtest/gtest.h>

namespace {

TEST(day, lasts_86400_faked_seconds_and_ends_silently)
{
	constexpr int speed = 40000;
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

} // namespace
