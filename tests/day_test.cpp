// A run holds its load for exactly one day, then ends silently with status 0.
#include "program.h"

#include <gtest/gtest.h>

namespace {

TEST(day, lasts_86400_faked_seconds_and_ends_silently)
{
	constexpr int speed = 40000;
	const outcome result = run(faked_time(speed) + command{binary(), "30", "0"});
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	// 86,400 s / 40,000 = 2.16 s; an hour would be 0.09 s and two days 4.32 s.
	EXPECT_GT(result.seconds, 2.1);
	EXPECT_LT(result.seconds, 4.0);
}

} // namespace
