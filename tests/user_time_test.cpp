// The load is booked as user time, as real work's is: the workers spin in
// user space, whatever limits the program is given and whatever serves the
// clocks, so that the meters that split processor time by mode (top's us
// and sy, the cgroup's user and system time) show a plain load.
#include "load.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

enum class limit { none, cpu_set, quota };

struct mode_case {
	std::string label;
	limit given;
	int rate;
	// Every clock read a system call, as where the clock source has no
	// vDSO (xen, hpet): a preloaded clock_gettime that calls the kernel.
	bool system_call_clock;
};

void PrintTo(const mode_case &c, std::ostream *out)
{
	*out << c.label;
}

class user_time : public testing::TestWithParam<mode_case> {};

TEST_P(user_time, system_time_is_a_twentieth_of_own_time_at_most)
{
	const mode_case c = GetParam();
	if (c.system_call_clock && static_build())
		GTEST_SKIP() << "the static program takes no preloaded library";
	std::optional<quota_cgroup> cgroup;
	command wrapper;
	int workers = usable_cpus();
	double limit = workers;
	if (c.given == limit::cpu_set) {
		workers = std::min(workers, 2);
		limit = workers;
		wrapper = {"taskset", "--cpu-list", first_cpus(workers)};
	} else if (c.given == limit::quota) {
		cgroup.emplace("user-time");
		if (!cgroup->why_not().empty())
			GTEST_SKIP() << cgroup->why_not();
		// A fraction of two processors in the period that systemd, podman
		// and Kubernetes set: the workers are throttled in every busy phase.
		workers = std::min(workers, 2);
		limit = workers - 0.5;
		ASSERT_TRUE(cgroup->set_quota(limit, 100000)) << cgroup->path();
		wrapper = cgroup->enter();
	}
	// As root, the default increment keeps other work from taking the
	// processors away, as it does in use; the mode split does not depend on it.
	const command arguments =
	        is_root() ? command{std::to_string(c.rate)} : command{std::to_string(c.rate), "0"};
	if (c.system_call_clock)
		wrapper = wrapper + system_call_clock();
	const pid_t pid = start(wrapper + command{binary()} + arguments);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(workers), 5)) << "threads: " << thread_count(pid);
	if (c.system_call_clock) {
		ASSERT_NE(read_file("/proc/" + std::to_string(pid) + "/maps").find("libsystem_call_clock.so"),
		          std::string::npos)
		        << "the clock was not preloaded";
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const load used = measure_load(pid, 10);
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");

	// Each busy phase reads the thread's own clock, a system call, some
	// twenty times, and each cycle sleeps once: microseconds of system time
	// against the milliseconds of the spin, however busy the machine is.
	// A spin that reads a clock which is a system call is system time for
	// four fifths, and one on the thread's own clock for nine tenths.
	const double own = used.user_seconds + used.system_seconds;
	std::cout << "user " << used.user_seconds << " s, system " << used.system_seconds << " s, on CPUs "
	          << used.cpus << "\n";
	ASSERT_GT(own, 0.5) << "the program ran too little to tell its modes apart";
	EXPECT_LE(used.system_seconds, own / 20) << "system time " << used.system_seconds << " s of " << own
	                                         << " s of own time at rate " << c.rate;
	// The spin's pace comes from its own iterations, never the clock:
	// whatever serves the clock, it holds the rate.
	expect_load_at_rate(used, limit, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
        limits, user_time,
        testing::Values(mode_case{"every_processor_at_30", limit::none, 30, false},
                        mode_case{"every_processor_at_90", limit::none, 90, false},
                        mode_case{"cpu_set_at_30", limit::cpu_set, 30, false},
                        mode_case{"cpu_set_at_90", limit::cpu_set, 90, false},
                        mode_case{"fractional_quota_at_30", limit::quota, 30, false},
                        mode_case{"fractional_quota_at_90", limit::quota, 90, false},
                        mode_case{"every_processor_at_30_on_system_call_clocks", limit::none, 30, true},
                        mode_case{"every_processor_at_90_on_system_call_clocks", limit::none, 90, true},
                        mode_case{"cpu_set_at_30_on_system_call_clocks", limit::cpu_set, 30, true},
                        mode_case{"cpu_set_at_90_on_system_call_clocks", limit::cpu_set, 90, true}),
        [](const testing::TestParamInfo<mode_case> &info) { return info.param.label; });

} // namespace
