// The worker routine on its own, in this process's threads.
#include "load.h"
#include "proc.h"
#include "program.h"
#include "worker.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

double seconds_on(clockid_t clock)
{
	timespec now{};
	clock_gettime(clock, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double thread_cpu_seconds(pthread_t thread)
{
	clockid_t clock{};
	if (pthread_getcpuclockid(thread, &clock) != 0)
		return -1;
	return seconds_on(clock);
}

TEST(worker, clock_counts_milliseconds)
{
	const std::int64_t before = get_tick_count();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	const std::int64_t elapsed = get_tick_count() - before;
	EXPECT_GE(elapsed, 200);
	EXPECT_LT(elapsed, 400);
}

TEST(worker, returns_at_once_when_already_stopped)
{
	// At 50 a single cycle would spin 500 ms and sleep 500 ms.
	rate = 50;
	running.store(false);
	const double wall_before = seconds_on(CLOCK_MONOTONIC);
	const double cpu_before = seconds_on(CLOCK_THREAD_CPUTIME_ID);
	std::atomic<bool> keep_running{true};
	EXPECT_EQ(cpu_cost(&keep_running), nullptr);
	EXPECT_LT(seconds_on(CLOCK_THREAD_CPUTIME_ID) - cpu_before, 0.1) << "it spun";
	EXPECT_LT(seconds_on(CLOCK_MONOTONIC) - wall_before, 0.3) << "it slept";
	running.store(true);
}

struct phases_case {
	int rate;
	int phases;
};

void PrintTo(const phases_case &c, std::ostream *out)
{
	*out << c.phases << " busy phases at rate " << c.rate;
}

class busy_phases : public testing::TestWithParam<phases_case> {};

// The spin reads no clock while it spins, and counts the loop's iterations
// by the pace of the slices before; each busy phase must still end once its
// rate's share of the thread's own time is spun, from a worker that knows
// no pace yet as from one that does, however the phase was interrupted:
// its processor time, unlike the wall time, is only its own.
TEST_P(busy_phases, each_ends_once_its_share_of_own_time_is_spun)
{
	const phases_case c = GetParam();
	rate = c.rate;
	running.store(true);
	std::atomic<bool> keep_running{true};
	const double before = seconds_on(CLOCK_PROCESS_CPUTIME_ID) - seconds_on(CLOCK_THREAD_CPUTIME_ID);
	pthread_t worker{};
	ASSERT_EQ(pthread_create(&worker, nullptr, cpu_cost, &keep_running), 0);
	// Cleared inside the last busy phase, which the worker finishes, with its
	// sleep, before it returns: then the process has run that many phases,
	// and the worker's start and end; this thread's own time is left out.
	const double busy = c.rate / 100.0;
	const double cleared_after = (c.phases - 0.5) * busy;
	// A worker that spins less than its share would never get there.
	const double give_up = seconds_on(CLOCK_MONOTONIC) + c.phases + 5;
	while (thread_cpu_seconds(worker) < cleared_after && seconds_on(CLOCK_MONOTONIC) < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	keep_running.store(false);
	ASSERT_EQ(pthread_join(worker, nullptr), 0);
	const double spun =
	        seconds_on(CLOCK_PROCESS_CPUTIME_ID) - seconds_on(CLOCK_THREAD_CPUTIME_ID) - before;

	// A phase that ended a slice early would leave what that slice owed.
	EXPECT_GT(spun, c.phases * busy - c.phases * 2e-6)
	        << "short of " << c.phases << " phases of " << busy << " s";
	// A slice that ran past what was owed adds its excess: a slice aimed at
	// all that is owed, tens of milliseconds a phase. The thread's own
	// clock also counts what the host takes from a virtual processor
	// beside other work, which no count of iterations can see: on a busy
	// machine up to some milliseconds in a phase, which the benchmark
	// reports. A sanitizer's runtime makes the thread's start and end cost
	// a few milliseconds more.
	const double start_and_end = sanitizer().empty() ? 2e-3 : 5e-3;
	const double past_each_phase = 1e-3 + busy / 50;
	EXPECT_LT(spun, c.phases * (busy + past_each_phase) + start_and_end)
	        << "past " << c.phases << " phases of " << busy << " s";
	std::cout << c.phases << " phases at " << c.rate << ": " << (spun - c.phases * busy) * 1e6
	          << " us of process time beyond them\n";
}

INSTANTIATE_TEST_SUITE_P(worker, busy_phases,
                         testing::Values(phases_case{1, 1}, phases_case{30, 1}, phases_case{99, 1},
                                         phases_case{1, 3}, phases_case{30, 3}),
                         [](const testing::TestParamInfo<phases_case> &info) {
	                         return std::to_string(info.param.phases) + "_at_" +
	                                std::to_string(info.param.rate);
                         });

// The worker's own time is read in its second cycle's sleep, 1.75 s after
// it began, where it has spun two busy phases of 500 ms: within two of the
// load tests' tolerance of 1.5 points a cycle, 0.97 to 1.03 s, whatever its
// third phase does. Other work and steal on its processor stretch a busy
// phase without taking from it: the lower bound holds unless they left the
// second phase less than its 500 ms between 1 and 1.75 s.
TEST(worker, spins_its_share_and_stops_within_a_cycle)
{
	// Where it may, the worker runs above other work, as the program's
	// default increment puts it; the thread inherits this thread's niceness.
	if (geteuid() == 0)
		setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -16);
	rate = 50;
	running.store(true);
	// On one processor, so that the other work and the steal there are the
	// worker's processor's.
	const int cpu = std::stoi(first_cpus(1));
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	pthread_attr_t attributes;
	ASSERT_EQ(pthread_attr_init(&attributes), 0);
	ASSERT_EQ(pthread_attr_setaffinity_np(&attributes, sizeof one, &one), 0);
	pthread_t worker{};
	std::atomic<bool> keep_running{true};
	const mode_seconds modes_before = process_mode_seconds(getpid());
	const machine_ticks machine_before = machine_time_by_cpu(one)[cpu];
	const double begun = seconds_on(CLOCK_MONOTONIC);
	ASSERT_EQ(pthread_create(&worker, &attributes, cpu_cost, &keep_running), 0);
	pthread_attr_destroy(&attributes);
	// This thread, which only sleeps, wakes on time where it may; the
	// worker was made before it rose, and keeps its own policy.
	sched_param priority{};
	priority.sched_priority = 50;
	const bool raised = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
	std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1750));
	const double busy = thread_cpu_seconds(worker);
	const double sampled = seconds_on(CLOCK_MONOTONIC) - begun;
	const machine_ticks machine_after = machine_time_by_cpu(one)[cpu];
	// Two cycles and a quarter: the clear lands in the third busy phase,
	// which the worker finishes, with its sleep, before it returns.
	std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
	const mode_seconds modes_after = process_mode_seconds(getpid());
	running.store(false);
	const double cleared = seconds_on(CLOCK_MONOTONIC);
	ASSERT_EQ(pthread_join(worker, nullptr), 0);
	const double stopping = seconds_on(CLOCK_MONOTONIC) - cleared;
	running.store(true);
	if (raised) {
		priority.sched_priority = 0;
		sched_setscheduler(0, SCHED_OTHER, &priority);
	}

	const double ticks = machine_after.total - machine_before.total;
	ASSERT_GT(ticks, 0) << "CPU " << cpu << " accounted no time";
	const double stolen = (machine_after.steal - machine_before.steal) / ticks;
	const double work = 1 - (machine_after.idle - machine_before.idle) / ticks - stolen;
	const double others = std::max(0.0, work - busy / sampled);
	// Under a sanitizer, the path alone: the worker spins, sleeps and stops.
	EXPECT_GT(busy, 0) << "it never spun";
	constexpr double tolerance = 2 * load_tolerance / 100;
	if (figures_judged()) {
		EXPECT_LT(sampled, 1.95) << "the worker's time was read late, near its third cycle";
		EXPECT_LT(busy, 1 + tolerance) << "more than two busy phases of 500 ms";
	}
	// Were all the other work and steal in the second busy phase, what
	// they may take and still leave it 500 ms of its 750.
	const double room = 0.25 / sampled;
	if (!figures_judged()) {
		std::cout << "not judged under the " << sanitizer() << " sanitizer: " << busy << " s\n";
	} else if (others + steal_burst_weight * stolen < room) {
		EXPECT_GT(busy, 1 - tolerance)
		        << "less than two busy phases of 500 ms, beside " << others
		        << " processors of other work and " << stolen << " of steal on CPU " << cpu;
		log_bound("kept", std::to_string(busy) + " s of two busy phases of 500 ms");
	} else {
		std::cout << "lower bound dropped: " << busy << " s beside " << others
		          << " processors of other work and " << stolen << " of steal on CPU " << cpu << "\n";
		log_bound("dropped", std::to_string(busy) + " s of two busy phases of 500 ms, beside " +
		                             std::to_string(others) + " processors of other work and " +
		                             std::to_string(stolen) + " of steal on CPU " +
		                             std::to_string(cpu));
	}
	// This thread only sleeps meanwhile: the process's time is the
	// worker's, and its spin is in user space.
	const double system = modes_after.system - modes_before.system;
	EXPECT_LE(system, (modes_after.user - modes_before.user + system) / 20) << "system time of the spin";
	EXPECT_GT(stopping, 0.3) << "it ended in the middle of a cycle";
	EXPECT_LT(stopping, 1.5) << "it took longer than about one cycle";
}

} // namespace
