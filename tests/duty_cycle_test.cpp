// In real time, the process spends rate percent of every processor it may use.
#include "load.h"
#include "proc.h"
#include "program.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class duty_cycle : public testing::TestWithParam<int> {};

TEST_P(duty_cycle, cpu_time_is_the_rate_of_every_processor)
{
	const int rate = GetParam();
	// As root, the default increment keeps other work on a busy machine from
	// taking the processors away during the measurement, as it does in use.
	const command arguments =
	        is_root() ? command{std::to_string(rate)} : command{std::to_string(rate), "0"};
	const pid_t pid = start(command{binary()} + arguments);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 5));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));

	const load used = measure_load_again_where_busy(pid, own_cpus());
	EXPECT_EQ(stop_and_expect(pid).out, "");

	// Other work and steal stretch the busy phases, and the kernel may wake
	// two workers on one processor beside other work, whatever their
	// niceness: only where the processors had room is a shortfall a fault.
	expect_load_at_rate(used, usable_cpus(), rate);
}

// Under a sanitizer, which runs the paths and judges no figure, a second
// rate runs no path of its own.
std::vector<int> rates()
{
	if (figures_judged())
		return {10, 50, 90};
	return {50};
}

INSTANTIATE_TEST_SUITE_P(rates, duty_cycle, testing::ValuesIn(rates()));

} // namespace
