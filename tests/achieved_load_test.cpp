// What the status line says was achieved, from the program's own code linked
// in: the processors' lines of two readings of /proc/stat a minute apart,
// laid out in tests/fixtures/proc-stat, turned into the share that the
// process, the steal and other work had, and the words the line adds.
#include "achieved_load.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string fixtures = STEADYLOAD_FIXTURES "/proc-stat/";

// CPUs 1 and 2 of the fixtures' four: the others and the machine's sum, on
// the line "cpu ", change in other ways, so that a reading that counted
// them would be off.
struct two_cpus {
	cpu_set_t mask{};
	two_cpus()
	{
		CPU_ZERO(&mask);
		CPU_SET(1, &mask);
		CPU_SET(2, &mask);
	}
};

load_reading read_fixture(const std::string &name, double wall, double own)
{
	const two_cpus cpus;
	load_reading reading{};
	reading.wall = wall;
	reading.own = own;
	reading.clocks_read = true;
	reading.ticks_read =
	        read_processor_ticks((fixtures + name).c_str(), &cpus.mask, sizeof cpus.mask, &reading);
	return reading;
}

TEST(achieved_load, sums_the_lines_of_the_processors_in_the_mask)
{
	const load_reading before = read_fixture("before", 0, 0);
	ASSERT_TRUE(before.ticks_read);
	EXPECT_EQ(before.processors, 2);
	EXPECT_EQ(before.total, 2U * 1028800);
	EXPECT_EQ(before.steal, 2U * 5000);
	EXPECT_EQ(before.busy, 2U * 120800);
}

// A second after boot the machine's sum, "cpu  1 0 2 ...", starts with a
// number that a processor of the mask has: it is still no processor's line.
TEST(achieved_load, passes_over_the_machines_sum_where_it_starts_as_a_processor_would)
{
	const load_reading booted = read_fixture("just-booted", 0, 0);
	ASSERT_TRUE(booted.ticks_read);
	EXPECT_EQ(booted.processors, 2);
	EXPECT_EQ(booted.total, 202U);
	EXPECT_EQ(booted.busy, 2U);
}

TEST(achieved_load, reads_no_processor_from_a_file_that_is_missing_or_has_none_of_the_mask)
{
	cpu_set_t far{};
	CPU_ZERO(&far);
	CPU_SET(7, &far);
	load_reading reading{};
	EXPECT_FALSE(read_processor_ticks((fixtures + "before").c_str(), &far, sizeof far, &reading));
	const two_cpus cpus;
	EXPECT_FALSE(read_processor_ticks("/nonexistent/steadyload-test-stat", &cpus.mask, sizeof cpus.mask,
	                                  &reading));
}

// Over the minute, of 12,000 ticks of the two processors: 950 of steal and
// 4,290 busy. The process used 30 s of 120, 25 % of them, so other work
// used 35.75 - 25 of them.
TEST(achieved_load, of_the_processors_is_the_own_time_and_the_rest_is_steal_and_other_work)
{
	const achieved_load got =
	        achieved_between(read_fixture("before", 100, 7), read_fixture("a-minute-later", 160, 37), 2);
	ASSERT_TRUE(got.causes_known);
	EXPECT_NEAR(got.own, 25, 1e-9);
	EXPECT_NEAR(got.steal, 100.0 * 950 / 12000, 1e-9);
	EXPECT_NEAR(got.others, 35.75 - 25, 1e-9);
}

// Under a quota the share is of the quota, and the causes still of the
// processors that the process may run on.
TEST(achieved_load, under_a_quota_is_of_the_quota)
{
	const achieved_load got = achieved_between(read_fixture("before", 100, 7),
	                                           read_fixture("a-minute-later", 160, 37), 1.5);
	EXPECT_NEAR(got.own, 100.0 * 30 / 90, 1e-9);
	EXPECT_NEAR(got.others, 35.75 - 25, 1e-9);
}

TEST(achieved_load, leaves_the_causes_out_where_either_reading_of_the_ticks_failed)
{
	load_reading later = read_fixture("a-minute-later", 160, 37);
	later.ticks_read = false;
	const achieved_load got = achieved_between(read_fixture("before", 100, 7), later, 2);
	EXPECT_FALSE(got.causes_known);
	EXPECT_NEAR(got.own, 25, 1e-9);
}

std::string described(int rate, const achieved_load &got)
{
	char text[longest_achieved];
	describe_achieved(text, sizeof text, rate, got);
	return text;
}

TEST(achieved_load, says_the_share_and_names_the_larger_cause_first_where_more_than_a_point_short)
{
	struct words_case {
		std::string label;
		int rate;
		achieved_load got;
		std::string text;
	};
	for (const words_case &c : {
	             words_case{"at the rate", 30, {29.984, true, 0.1, 2}, ": 29.98 % over the last minute"},
	             words_case{"a point short", 30, {29, true, 0.1, 2}, ": 29.00 % over the last minute"},
	             words_case{"short by steal",
	                        30,
	                        {25.1, true, 6.2, 0.3},
	                        ": 25.10 % over the last minute, 4.90 points short: steal took 6.20 %, other "
	                        "work 0.30 %"},
	             words_case{"short by other work",
	                        60,
	                        {33.3, true, 0.04, 66.1},
	                        ": 33.30 % over the last minute, 26.70 points short: other work took 66.10 "
	                        "%, steal 0.04 %"},
	             words_case{"short, the causes unknown",
	                        30,
	                        {20, false, 0, 0},
	                        ": 20.00 % over the last minute, 10.00 points short"},
	     }) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(described(c.rate, c.got), c.text);
	}
}

TEST(achieved_load, says_the_longest_in_the_room_given)
{
	const std::string longest = described(99, {0, true, 100, 100});
	EXPECT_EQ(longest,
	          ": 0.00 % over the last minute, 99.00 points short: steal took 100.00 %, other work "
	          "100.00 %");
	EXPECT_LT(longest.size(), longest_achieved);
}

} // namespace
