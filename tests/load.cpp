#include "load.h"

#include "proc.h"
#include "program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Raises the calling thread to real-time priority, not passed on to the
// programs it starts, so that it wakes on time while every processor is in
// a busy phase; a no-op where it may not.
void sample_on_time()
{
	sched_param priority{};
	priority.sched_priority = 50;
	(void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
}

// Waits for a busy phase to begin: for the process's CPU clock to move
// again after it stood still for longer than anything holds a busy worker
// back, by the rule that bench/placed_load/busy_phase_edge gives the tests
// and the benchmark. Polls it every millisecond, for at most `patience`
// seconds; false when none began (a busy machine may leave no idle phase).
bool wait_for_busy_phase(pid_t pid, double patience)
{
	constexpr double still_for = STEADYLOAD_BUSY_PHASE_STILL_SECONDS;
	const double deadline = now_seconds() + patience;
	double last = process_cpu_seconds(pid);
	double moved = now_seconds();
	while (now_seconds() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		const double cpu = process_cpu_seconds(pid);
		const double now = now_seconds();
		if (cpu != last) {
			if (now - moved > still_for)
				return true;
			moved = now;
			last = cpu;
		}
	}
	return false;
}

// The busiest processes between two snapshots but `left_out`, in processors.
std::string busiest_others(const process_times &before, const process_times &after, double seconds,
                           pid_t left_out)
{
	std::vector<std::pair<double, std::string>> used;
	const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
	for (const auto &[pid, task] : after) {
		if (pid == left_out || pid == getpid())
			continue;
		const auto earlier = before.find(pid);
		const double earlier_ticks = earlier == before.end() ? 0 : earlier->second.second;
		const double processors = (task.second - earlier_ticks) / ticks_per_second / seconds;
		if (processors >= 0.01)
			used.emplace_back(processors, task.first);
	}
	std::sort(used.rbegin(), used.rend());
	std::ostringstream text;
	text.precision(2);
	for (size_t i = 0; i < used.size() && i < 5; i++)
		text << (i > 0 ? ", " : "") << used[i].second << " " << std::fixed << used[i].first;
	return used.empty() ? "none seen" : text.str();
}

std::string bounds_log()
{
	const char *path = std::getenv("STEADYLOAD_BOUNDS_LOG");
	return path != nullptr && *path != '\0' ? path : STEADYLOAD_BOUNDS_LOG;
}

// Moves the calling thread off the processors it measures, `measured`,
// onto the test's others where it has any, so that the sampler's polls
// take nothing from the program there; returns the thread's mask before.
cpu_set_t sample_beside(const cpu_set_t &measured)
{
	cpu_set_t own;
	CPU_ZERO(&own);
	if (sched_getaffinity(0, sizeof own, &own) != 0)
		fail("sched_getaffinity");
	cpu_set_t beside;
	CPU_ZERO(&beside);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &own) && !CPU_ISSET(cpu, &measured))
			CPU_SET(cpu, &beside);
	if (CPU_COUNT(&beside) > 0 && sched_setaffinity(0, sizeof beside, &beside) != 0)
		fail("sched_setaffinity");
	return own;
}

} // namespace

bool figures_judged()
{
	return sanitizer().empty();
}

load measure_load(pid_t pid, const std::string &given, int seconds)
{
	// The paths need the reads at both ends, not the statistics of a long
	// window: two cycles, for a program that ran them shows some time.
	const bool judged = figures_judged();
	if (!judged)
		seconds = sanitized_window_seconds;
	sample_on_time();
	const cpu_set_t cpus = cpu_set_of(given);
	const cpu_set_t sampler_cpus = sample_beside(cpus);
	// The sampler stayed on the program's processors where the test has no others.
	cpu_set_t measured_of_own;
	CPU_AND(&measured_of_own, &sampler_cpus, &cpus);
	const bool sampler_shared = CPU_EQUAL(&measured_of_own, &sampler_cpus);
	const auto tasks_before = process_ticks(cpus);
	// From the start of one busy phase to the start of another: whole
	// cycles, however the busy phases between them were stretched. A
	// sanitizer's build waits for them too, for a test that changes the
	// limits after a window expects the workers between two busy phases.
	const bool in_step = wait_for_busy_phase(pid, 2.5);
	const machine_ticks machine_before = machine_time(cpus);
	const double wall_before = now_seconds();
	const double cpu_before = process_cpu_seconds(pid);
	const mode_seconds modes_before = process_mode_seconds(pid);
	const auto by_cpu_before = machine_time_by_cpu(cpus);
	std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 500));
	if (in_step)
		wait_for_busy_phase(pid, 1.5);
	else
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const double cpu_after = process_cpu_seconds(pid);
	const double wall_after = now_seconds();
	const machine_ticks machine_after = machine_time(cpus);
	const mode_seconds modes_after = process_mode_seconds(pid);
	const auto by_cpu_after = machine_time_by_cpu(cpus);
	const auto tasks_after = process_ticks(cpus);
	if (sched_setaffinity(0, sizeof sampler_cpus, &sampler_cpus) != 0)
		fail("sched_setaffinity");

	// A window of no processor would judge nothing: no room, no other work.
	if (machine_after.processors == 0 || machine_after.total <= machine_before.total)
		fail("the window counted no processor of " + cpu_list(cpus));
	const double wall = wall_after - wall_before;
	const double processors = (cpu_after - cpu_before) / wall;
	const double ticks = machine_after.total - machine_before.total;
	const double counted = machine_after.processors;
	const double busy = counted * (1 - (machine_after.idle - machine_before.idle) / ticks);
	const double steal = counted * (machine_after.steal - machine_before.steal) / ticks;
	std::vector<std::pair<int, double>> work_by_cpu;
	std::vector<std::pair<int, double>> steal_by_cpu;
	for (const auto &[cpu, after] : by_cpu_after) {
		const auto before = by_cpu_before.find(cpu);
		if (before == by_cpu_before.end() || after.total <= before->second.total)
			continue;
		const double elapsed = after.total - before->second.total;
		const double stolen = after.steal - before->second.steal;
		const double resting = after.idle - before->second.idle + stolen;
		work_by_cpu.emplace_back(cpu, 1 - resting / elapsed);
		steal_by_cpu.emplace_back(cpu, stolen / elapsed);
	}
	return {processors,
	        steal,
	        std::max(0.0, busy - steal - processors),
	        counted,
	        cpu_list(cpus),
	        busiest_others(tasks_before, tasks_after, wall, pid),
	        modes_after.user - modes_before.user,
	        modes_after.system - modes_before.system,
	        work_by_cpu,
	        steal_by_cpu,
	        sampler_shared};
}

namespace {

// Whether a window's bounds are the sharp ones: the room known and the
// steal below quiet_steal, where expect_load_at_rate() widens neither.
bool quiet_window(const load &used)
{
	return room_known(used) && used.steal < quiet_steal;
}

} // namespace

load measure_load_again_where_busy(pid_t pid, const std::string &given, int seconds)
{
	load first = measure_load(pid, given, seconds);
	if (!figures_judged() || quiet_window(first))
		return first;
	std::cout << "measuring again, beside " << first.others << " processors of other work and "
	          << first.steal << " of steal on CPUs " << first.cpus << " (" << first.other_tasks << ")\n";
	load second = measure_load(pid, given, seconds);
	// The window judged is chosen by what else ran, never by the load.
	if (quiet_window(second) || room_known(second) || !room_known(first))
		return second;
	return first;
}

double percent_of_limit(const load &used, double processors)
{
	return 100 * used.processors / processors;
}

bool room_known(const load &used)
{
	return used.others < quiet_processors;
}

double room_for_rate(const load &used, double processors, int rate)
{
	const double share = rate / 100.0;
	if (processors < used.processor_count || used.steal_by_cpu.empty()) {
		const double room = used.processor_count - used.others - steal_burst_weight * used.steal;
		return 100 * std::clamp(room / processors, 0.0, share);
	}
	const double others_each = used.others / used.processor_count;
	double room = 0;
	for (const auto &[cpu, steal] : used.steal_by_cpu)
		room += std::clamp(1 - others_each - steal_burst_weight * steal, 0.0, share);
	return 100 * room / processors;
}

void expect_user_time(const load &used, int rate)
{
	// The workers spin in user space: a busy phase's reads of the thread's
	// own clock and each cycle's sleep are microseconds of system time
	// against the milliseconds of the spin, whatever the limits and however
	// busy the machine. A spin on a clock that is a system call (no vDSO)
	// would be system time for four fifths. The kernel books the time by
	// the ticks that find it in each mode, and a tick or two may find a
	// worker in its sleep's call however short the window.
	const double own = used.user_seconds + used.system_seconds;
	const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
	EXPECT_LE(used.system_seconds, own / 20 + 2 * tick)
	        << "system time " << used.system_seconds << " s of " << own << " s of own time at rate "
	        << rate;
}

void expect_load_at_rate(const load &used, double processors, int rate, double tolerance)
{
	const double percent = percent_of_limit(used, processors);
	std::ostringstream seen;
	seen.precision(2);
	seen << std::fixed << used.others << " processors of other work and " << used.steal
	     << " of steal on CPUs " << used.cpus << " (" << used.other_tasks << ")";
	if (!figures_judged()) {
		std::cout << "not judged under the " << sanitizer() << " sanitizer: " << percent
		          << " % at rate " << rate << ", beside " << seen.str() << "\n";
		return;
	}
	const bool known = room_known(used);
	const bool quiet = quiet_window(used);
	const double bound = quiet ? tolerance : std::max(tolerance, busy_load_tolerance);
	EXPECT_LT(percent, rate + bound) << "at rate " << rate << ", beside " << seen.str();
	expect_user_time(used, rate);
	const double least =
	        room_for_rate(used, processors, rate) - (used.sampler_shared ? busy_load_tolerance : bound);
	if (known) {
		EXPECT_GT(percent, least) << "at rate " << rate << ", beside " << seen.str();
	} else {
		std::cout << "lower bound dropped: " << percent << " % at rate " << rate << ", beside "
		          << seen.str() << "\n";
	}
	std::ostringstream line;
	line.precision(2);
	line << std::fixed << percent << " % at rate " << rate << ", at least " << least << "\t"
	     << seen.str();
	log_bound(std::string(known ? "kept" : "dropped") + (quiet ? "" : ", widened"), line.str());
}

void log_bound(const std::string &verdict, const std::string &what)
{
	const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
	const std::string name =
	        test == nullptr ? "?" : std::string(test->test_suite_name()) + "." + test->name();
	// One write of one short line, which O_APPEND keeps whole beside other tests' lines.
	const std::string text = verdict + "\t" + name + "\t" + what + "\n";
	const int log = open(bounds_log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_NE(log, -1) << bounds_log() << ": " << std::strerror(errno);
	const ssize_t written = write(log, text.data(), text.size());
	close(log);
	EXPECT_EQ(written, static_cast<ssize_t>(text.size())) << bounds_log();
}
