// In real time, the process spends rate percent of every processor it may use.
#include "support.h"

#include <cmath>
#include <thread>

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
	ASSERT_TRUE(wait_for_threads(pid, usable_cpus() + 1, 5));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));

	// Over a whole number of one-second cycles the busy time is the same
	// wherever the window starts.
	const double cpu_before = cpu_seconds(pid);
	const machine_ticks machine_before = machine_time();
	const double wall_before = now_seconds();
	std::this_thread::sleep_for(std::chrono::seconds(3));
	const double cpu_after = cpu_seconds(pid);
	const machine_ticks machine_after = machine_time();
	const double wall_after = now_seconds();
	terminate(pid);
	finish(pid);

	// On a virtual machine the hypervisor takes slices of the processors the
	// workers keep busy; that time is load they placed, but not theirs.
	const double steal = 100 * (machine_after.steal - machine_before.steal) /
	                     (machine_after.total - machine_before.total);
	const double load =
	        100 * (cpu_after - cpu_before) / (wall_after - wall_before) / usable_cpus() + steal;
	// Wide enough for a busy 2-core machine; a wrong share, a missing sleep
	// or a missing spin is far outside it.
	EXPECT_NEAR(load, rate, 8.0);
}

INSTANTIATE_TEST_SUITE_P(rates, duty_cycle, testing::Values(10, 50, 90));

} // namespace
