// Beside busy processes at its own niceness on its one processor, the
// program still uses the rate of that processor's time, as long as the
// processor's fair share leaves the rate room.
#include "load.h"
#include "proc.h"
#include "program.h"

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct contention_case {
	int competitors;
	int rate;
};

void PrintTo(const contention_case &c, std::ostream *out)
{
	*out << c.competitors << " competitors at rate " << c.rate;
}

class contention : public testing::TestWithParam<contention_case> {};

TEST_P(contention, own_time_is_the_rate_beside_busy_processes_at_the_same_niceness)
{
	const contention_case c = GetParam();
	const std::string cpu = first_cpus(1);
	const command pinned{"taskset", "--cpu-list", cpu};
	std::vector<pid_t> competitors;
	competitors.reserve(c.competitors);
	for (int i = 0; i < c.competitors; i++)
		competitors.push_back(start(pinned + command{"sh", "-c", "while :; do :; done"}));
	const pid_t pid = start(pinned + command{binary(), std::to_string(c.rate), "0"});
	// Past the first cycle's start: the window starts at the next busy
	// phase, the second cycle's, and a longer wait only skips one more.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const load used = measure_load(pid, cpu, 6);
	EXPECT_EQ(stop_and_expect(pid).out, "");
	for (const pid_t competitor : competitors) {
		terminate(competitor);
		finish(competitor);
	}

	// The competitors leave the program at least its fair share, half or a
	// third of the processor, which holds the rate; a busy phase timed on
	// the wall clock would give them their part of it.
	const double percent = percent_of_limit(used, 1);
	std::cout << percent << " % of CPU " << cpu << " at rate " << c.rate << " beside " << c.competitors
	          << " competitors, with " << used.steal << " processors of steal there\n";
	// The competitors are the other work this bound is made for; steal
	// beside them makes the program wake late, as in every load window.
	const double bound = used.steal < quiet_processors ? load_tolerance : busy_load_tolerance;
	if (figures_judged()) {
		EXPECT_NEAR(percent, c.rate, bound)
		        << "beside " << used.others << " processors of other work (" << used.other_tasks
		        << ") and " << used.steal << " of steal on CPU " << cpu;
		expect_user_time(used, c.rate);
	}
}

// Under a sanitizer, which runs the paths and judges no figure, another
// rate or another count of competitors runs no path of its own.
std::vector<contention_case> contention_cases()
{
	if (figures_judged())
		return {{1, 20}, {1, 40}, {2, 20}};
	return {{1, 20}};
}

INSTANTIATE_TEST_SUITE_P(competitors, contention, testing::ValuesIn(contention_cases()),
                         [](const testing::TestParamInfo<contention_case> &info) {
	                         return std::to_string(info.param.competitors) + "_competitors_at_" +
	                                std::to_string(info.param.rate);
                         });

} // namespace
