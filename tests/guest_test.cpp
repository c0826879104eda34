// The program where most of its users run it: installed from its Debian
// package in a Debian 12 guest on cgroup v2 alone, with systemd as PID 1,
// booted by qemu (guest.boot), and its load read inside the guest and from
// the hypervisor's side, as a cloud provider reads it.
#include "guest.h"
#include "guest_boot.h"
#include "load.h"
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int rate = 30;
// How far a share may lie from the rate, in points, in the guest's own
// clocks under TCG (the host's load tests allow 1.5), whose thread clock and
// uptime drift apart by up to two points over a window, all workers alike
// (29.5 to 31.9 % in six windows of the program at 30): a worker too many
// on a processor, or a rate missed by a tenth, still lands outside it.
constexpr double guest_tolerance = 2.5;
// The host's steal on this test's processors over the last guest window, in
// percent. Where the host steals, the guest's clocks count time in which
// its vCPU did not run, and its figures stray by as much again (32.8 % at
// 30 with 10 % of steal): the guest's margin widens by the steal, counted
// as the load tests count it.
double last_window_steal = 0;
double guest_margin()
{
	return guest_tolerance + rate * steal_burst_weight * last_window_steal / 100;
}
// A window of whole one-second cycles holds as many busy phases wherever it
// starts.
constexpr int window_seconds = 10;

std::string trimmed(std::string text)
{
	text.erase(text.find_last_not_of(" \n") + 1);
	return text;
}

// Runs a script in the guest that must succeed; its output.
std::string guest_output(const std::string &script, double timeout_seconds = 60)
{
	const outcome done = in_guest(script, timeout_seconds);
	EXPECT_EQ(done.status, 0) << script << ": " << done.out << done.err;
	return done.out;
}

// Starts `steadyload ARGUMENTS` in the guest as a transient unit with these
// systemd-run options, and gives its main pid there, or "".
std::string start_unit(const std::string &unit, const std::string &options, const std::string &arguments)
{
	const outcome started =
	        in_guest("systemd-run --quiet --unit=" + unit + " " + options + " /usr/bin/steadyload " +
	                 arguments + " && systemctl show --property=MainPID --value " + unit);
	EXPECT_EQ(started.status, 0) << started.out << started.err;
	const std::string pid = trimmed(started.out);
	return pid == "0" ? "" : pid;
}

// The number of threads of process `pid` in the guest, or -1.
int guest_threads(const std::string &pid)
{
	const outcome counted = in_guest("ls /proc/" + pid + "/task | wc -l");
	return counted.status == 0 ? std::stoi(counted.out) : -1;
}

// Polls until the process has `threads` threads, or the timeout passes.
bool wait_for_guest_threads(const std::string &pid, int threads, double timeout_seconds)
{
	const double deadline = now_seconds() + timeout_seconds;
	while (guest_threads(pid) != threads)
		if (now_seconds() > deadline)
			return false;
	return true;
}

// Stops the unit, which must end at SIGTERM as a success, and must have
// printed nothing.
void stop_unit(const std::string &unit)
{
	const outcome stopped =
	        in_guest("systemctl stop " + unit + "; systemctl show --property=Result --value " + unit +
	                 "; journalctl --quiet -o cat _SYSTEMD_UNIT=" + unit + ".service");
	EXPECT_EQ(stopped.out, "success") << unit << " did not end as told, or said something";
}

int guest_processors()
{
	return std::stoi(guest_output("nproc"));
}

// One reading in the guest, by the guest's own clocks: its uptime, the
// ticks of all its processors together from /proc/stat (user, and all of
// them), each thread's run time of process `pid` (from schedstat, to the
// nanosecond), and the process's user and system ticks.
struct guest_reading {
	double uptime = 0;
	double user_ticks = 0;
	double all_ticks = 0;
	std::map<std::string, double> thread_seconds;
	double own_user = 0;
	double own_system = 0;
	// From the cgroup's cpu.stat, where one was named: all its time and
	// its user time, in seconds.
	double cgroup_usage = 0;
	double cgroup_user = 0;
};
// Prints a reading of the process whose pid is $1, ending with "own", with
// the shell's own builtins alone: a command started would take tens of
// milliseconds of the guest's time between the reading's ends.
const std::string reading_script =
        "read -r up rest </proc/uptime; echo \"up $up\"; "
        "while read -r line; do case $line in cpu[0-9]*) echo \"$line\";; esac; done </proc/stat; "
        "for t in /proc/$1/task/*; do read -r ns rest <$t/schedstat; echo \"task ${t##*/} $ns\"; done; "
        "[ -z \"$2\" ] || while read -r key value; do echo \"cg $key $value\"; done <\"$2/cpu.stat\"; "
        "read -r a b c d e f g h i j k l m user system rest </proc/$1/stat; echo \"own $user $system\"";

std::vector<guest_reading> parse_readings(const std::string &text)
{
	std::vector<guest_reading> readings(1);
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream fields(line);
		std::string name;
		fields >> name;
		guest_reading &reading = readings.back();
		if (name == "up") {
			fields >> reading.uptime;
		} else if (name == "task") {
			std::string tid;
			double nanoseconds = 0;
			fields >> tid >> nanoseconds;
			reading.thread_seconds[tid] = nanoseconds / 1e9;
		} else if (name == "cg") {
			std::string key;
			double microseconds = 0;
			fields >> key >> microseconds;
			if (key == "usage_usec")
				reading.cgroup_usage = microseconds / 1e6;
			if (key == "user_usec")
				reading.cgroup_user = microseconds / 1e6;
		} else if (name == "own") {
			fields >> reading.own_user >> reading.own_system;
			readings.emplace_back();
		} else if (name.rfind("cpu", 0) == 0) {
			double value = 0;
			for (int field = 0; field < 8 && fields >> value; field++) {
				if (field == 0)
					reading.user_ticks += value;
				reading.all_ticks += value;
			}
		}
	}
	readings.pop_back();
	return readings;
}

// Reads the program `pid` in the guest twice, window_seconds apart on the
// guest's uptime, to the hundredth of a second that it counts in: a window
// of whole cycles holds the same busy phases wherever it starts, where one
// that a slow sleep stretched would take in some of one more.
std::vector<guest_reading> guest_window(const std::string &pid, const std::string &cgroup = "")
{
	cpu_set_t own;
	CPU_ZERO(&own);
	if (sched_getaffinity(0, sizeof own, &own) != 0)
		fail("sched_getaffinity");
	const machine_ticks before = machine_time(own);
	const std::string hundredths = "read -r up rest </proc/uptime; now=${up%.*}${up#*.}; ";
	const std::string window =
	        "set -- " + pid + " " + cgroup + "; " + hundredths + reading_script + "; ends=$((now + " +
	        std::to_string(window_seconds * 100) + ")); sleep " + std::to_string(window_seconds - 1) +
	        "; " + hundredths +
	        "left=$((ends - now)); [ $left -gt 0 ] && sleep $((left / 100)).$(printf %02d "
	        "$((left % 100))); " +
	        reading_script;
	const std::string output = guest_output(window, 3 * window_seconds);
	const machine_ticks after = machine_time(own);
	last_window_steal = 100 * (after.steal - before.steal) / (after.total - before.total);
	std::cout << "host steal " << last_window_steal << " %, the guest's margin " << guest_margin()
	          << " points\n";
	return parse_readings(output);
}

// The run time of a host thread so far, to the nanosecond, in seconds; -1
// where it is gone.
double host_thread_seconds(pid_t tid)
{
	const std::string text = read_file("/proc/" + std::to_string(tid) + "/schedstat");
	return text.empty() ? -1 : std::stod(text) / 1e9;
}

// Each thread's share of one processor over `seconds` of host time, in
// percent, and the steal on this test's processors meanwhile, in percent of
// them.
struct host_window {
	std::vector<double> shares;
	double steal;
};
host_window measure_threads(const std::vector<pid_t> &threads, double seconds)
{
	cpu_set_t own;
	CPU_ZERO(&own);
	if (sched_getaffinity(0, sizeof own, &own) != 0)
		fail("sched_getaffinity");
	std::vector<double> before;
	before.reserve(threads.size());
	std::transform(threads.begin(), threads.end(), std::back_inserter(before), host_thread_seconds);
	const machine_ticks machine_before = machine_time(own);
	const double begun = now_seconds();
	std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
	const double wall = now_seconds() - begun;
	const machine_ticks machine_after = machine_time(own);
	host_window window{{}, 0};
	for (size_t i = 0; i < threads.size(); i++)
		window.shares.push_back(100 * (host_thread_seconds(threads[i]) - before[i]) / wall);
	window.steal = 100 * (machine_after.steal - machine_before.steal) /
	               (machine_after.total - machine_before.total);
	return window;
}

class guest : public testing::Test {
protected:
	void SetUp() override
	{
		const std::string reason = guest_skip_reason();
		if (!reason.empty())
			GTEST_SKIP() << reason;
		ASSERT_NE(qemu_pid(), 0) << "the guest is not running: ctest boots it first, in guest.boot";
		// The guest was booted on guest.boot's processors, which other
		// tests have been given since.
		ASSERT_TRUE(qemu_on_own_processors());
		// What a case killed at its timeout left running.
		const outcome clean = in_guest("systemctl stop 'steadyload-test-case-*' 2>/dev/null; "
		                               "systemctl reset-failed 'steadyload-test-case-*' 2>/dev/null; "
		                               "! pgrep -x steadyload");
		ASSERT_EQ(clean.status, 0)
		        << "a steadyload still runs in the guest: " << clean.out << clean.err;
		processors = guest_processors();
		ASSERT_GE(processors, 1);
	}
	int processors = 0;
};

// In the guest's own view, by its own clocks: each worker's run time at the
// rate, the processors' user time at the rate, and the program's system
// time at most a twentieth of its own, on the guest's clock source (hpet
// under TCG). Under TCG the guest's tick misses its turn while the host
// holds its processor back (the host's steal, which the guest does not see):
// a busy tick lost is user time that /proc/stat never books, so the ticks
// that the uptime had and the processors did not count are room the user
// time may have lost, never time it gained.
TEST_F(guest, rate_is_user_time_on_each_processor)
{
	const std::string unit = "steadyload-test-case-rate";
	const std::string pid = start_unit(unit, "", std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	ASSERT_TRUE(wait_for_guest_threads(pid, processors + 1, 60))
	        << "the program does not have a worker on each of the guest's " << processors
	        << " processors";
	const std::vector<guest_reading> readings = guest_window(pid);
	ASSERT_EQ(readings.size(), 2U) << "two readings in the guest";
	const guest_reading &before = readings[0];
	const guest_reading &after = readings[1];
	const double wall = after.uptime - before.uptime;
	ASSERT_GT(wall, window_seconds - 1.0);
	std::cout << "clock source "
	          << guest_output("cat /sys/devices/system/clocksource/clocksource0/current_clocksource")
	          << "\n";

	int workers = 0;
	for (const auto &[tid, seconds] : after.thread_seconds) {
		if (tid == pid || before.thread_seconds.count(tid) == 0)
			continue;
		workers++;
		const double share = 100 * (seconds - before.thread_seconds.at(tid)) / wall;
		std::cout << "worker " << tid << ": " << share << " %\n";
		EXPECT_GT(share, rate - guest_margin()) << "worker " << tid;
		EXPECT_LT(share, rate + guest_margin()) << "worker " << tid;
	}
	EXPECT_EQ(workers, processors) << "workers measured across the window";

	const double ticks_per_second = 100; // USER_HZ, in which /proc/stat counts
	const double had = wall * ticks_per_second * processors;
	const double counted = after.all_ticks - before.all_ticks;
	const double user = after.user_ticks - before.user_ticks;
	const double lost = std::max(0.0, had - counted);
	std::cout << "/proc/stat: user " << 100 * user / counted << " % of the ticks counted, "
	          << 100 * lost / had << " % of the ticks lost\n";
	EXPECT_LT(100 * user / counted, rate + guest_margin()) << "user time on the guest's processors";
	EXPECT_GT(100 * (user + lost) / had, rate - guest_margin()) << "user time on the guest's processors";

	const double own_user = after.own_user - before.own_user;
	const double own_system = after.own_system - before.own_system;
	std::cout << "own time: user " << own_user << " ticks, system " << own_system << "\n";
	EXPECT_GT(own_user, 0);
	EXPECT_LE(own_system, (own_user + own_system) / 20);
	stop_unit(unit);
}

// As a cloud provider reads it, from the hypervisor's side: each vCPU
// thread's run time on the host at the rate. The idle guest's own cost,
// measured first in the same run, may come on top; the host's steal on this
// test's processors, counted as the load tests count it, is time the guest
// saw pass in a busy phase while its vCPU did not run. Under TCG the host
// sees less than the guest ran: a vCPU thread waits in qemu, for its big
// lock (the HPET's reads, the timers), while the guest's clock runs on, so
// 30 % in the guest was 25.4 to 28.1 % of the host's time on 4 or 5 host
// processors; a fifth less is allowed for it. A program that left a
// processor without a worker, or ran at two thirds of the rate, still
// falls below.
TEST_F(guest, hypervisor_sees_each_vcpu_thread_at_rate)
{
	const std::vector<pid_t> threads = vcpu_threads();
	ASSERT_EQ(threads.size(), static_cast<size_t>(processors))
	        << "a vCPU thread for each guest processor";
	const host_window idle = measure_threads(threads, 5);
	const std::string unit = "steadyload-test-case-hypervisor";
	const std::string pid = start_unit(unit, "", std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	ASSERT_TRUE(wait_for_guest_threads(pid, processors + 1, 60));
	const host_window busy = measure_threads(threads, window_seconds);
	constexpr double waits_in_qemu = 0.2;
	// The host's steal takes from the vCPU threads about three times its
	// share (18.4 to 19.6 % at 30 beside 10 % of steal, where 25.4 to
	// 28.1 % was seen without it), for the guest's clocks run on while its
	// threads wait; the bound counts it so, and still fails a guest whose
	// load the host does not see.
	constexpr double steal_weight_on_vcpus = 3;
	const double least =
	        rate * (1 - waits_in_qemu) * (1 - steal_weight_on_vcpus * busy.steal / 100) - guest_tolerance;
	std::cout << "host steal " << busy.steal << " %\n";
	for (size_t i = 0; i < threads.size(); i++) {
		std::cout << "vCPU thread " << threads[i] << ": idle " << idle.shares[i] << " %, at rate "
		          << busy.shares[i] << " %\n";
		EXPECT_GT(busy.shares[i], least) << "vCPU thread " << threads[i];
		EXPECT_LT(busy.shares[i], rate + guest_tolerance + idle.shares[i])
		        << "vCPU thread " << threads[i];
	}
	stop_unit(unit);
}

// The load of the unit's cgroup by its cpu.stat over a window, in percent
// of a quota of `processors`, with its user time apart; the cgroup is
// asserted to have run.
struct cgroup_load {
	double percent;
	double user_percent;
};
cgroup_load unit_load(const std::string &pid, const std::string &cgroup, double processors)
{
	const std::vector<guest_reading> readings = guest_window(pid, cgroup);
	EXPECT_EQ(readings.size(), 2U) << "two readings in the guest";
	if (readings.size() != 2)
		return {0, 0};
	const double wall = readings[1].uptime - readings[0].uptime;
	const double usage = readings[1].cgroup_usage - readings[0].cgroup_usage;
	const double user = readings[1].cgroup_user - readings[0].cgroup_user;
	EXPECT_GT(usage, 0) << cgroup << "/cpu.stat shows no time";
	return {100 * usage / wall / processors, 100 * user / wall / processors};
}

// The guest's own slowness at what a change of the limits asks of it: the
// seconds that one `systemctl show` of the unit takes there, a round trip
// through systemd over D-Bus.
double guest_slowness(const std::string &unit)
{
	const std::string hundredths = "read -r up rest </proc/uptime; now=${up%.*}${up#*.}; ";
	const std::string timed = hundredths + "start=$now; systemctl show --property=Id " + unit +
	                          " >/dev/null; " + hundredths + "echo $((now - start))";
	return std::stod(guest_output(timed)) / 100;
}

// The seconds, by the guest's uptime, from a change of the unit's limits
// (the systemctl line `change`) to the program `pid` having `threads`
// threads, polled in the guest; -1 where it had not within 30 s.
double seconds_to_threads(const std::string &change, const std::string &pid, int threads)
{
	const std::string hundredths = "read -r up rest </proc/uptime; now=${up%.*}${up#*.}; ";
	const std::string script =
	        change + " && " + hundredths + "start=$now; while :; do n=0; for t in /proc/" + pid +
	        "/task/*; do n=$((n + 1)); done; " + hundredths + "[ $n -eq " + std::to_string(threads) +
	        " ] && break; [ $((now - start)) -gt 3000 ] && exit 1; sleep 0.05; done; "
	        "echo $((now - start))";
	const outcome done = in_guest(script, 60);
	EXPECT_EQ(done.status, 0) << script << ": " << done.out << done.err;
	return done.status == 0 ? std::stod(done.out) / 100 : -1;
}

// A quota that systemd sets, on cgroup v2: CPUQuota=150% is 2 workers at
// the rate of the quota by the cgroup's own cpu.stat, and raised to 250%
// while it runs, 3 workers within the 2 s of a limit check and a worker's
// start, and the guest's slowness. With fewer than 3 guest processors the
// raise gives as many workers as there are processors, and the share is of
// them.
TEST_F(guest, systemd_quota_holds_and_follows_set_property)
{
	ASSERT_GE(processors, 2) << "a quota of 150 % needs 2 guest processors to be told apart";
	const std::string unit = "steadyload-test-case-quota";
	const std::string cgroup = "/sys/fs/cgroup/system.slice/" + unit + ".service";
	const std::string pid = start_unit(unit, "--property=CPUQuota=150%", std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	EXPECT_EQ(trimmed(guest_output("cat " + cgroup + "/cpu.max")), "150000 100000");
	ASSERT_TRUE(wait_for_guest_threads(pid, 2 + 1, 60)) << "2 workers under a quota of 150 %";
	const cgroup_load at_150 = unit_load(pid, cgroup, 1.5);
	std::cout << "CPUQuota=150%: " << at_150.percent << " % of the quota, user " << at_150.user_percent
	          << " %\n";
	EXPECT_GT(at_150.percent, rate - guest_margin());
	EXPECT_LT(at_150.percent, rate + guest_margin());
	EXPECT_GT(at_150.user_percent, (at_150.percent * 19) / 20);

	const double slowness = guest_slowness(unit);
	const int raised = std::min(3, processors);
	const double took = seconds_to_threads("systemctl set-property --runtime " + unit + " CPUQuota=250%",
	                                       pid, raised + 1);
	std::cout << "CPUQuota=250%: " << raised << " workers in " << took << " s; the guest's slowness "
	          << slowness << " s\n";
	EXPECT_GE(took, 0) << raised << " workers under a quota of 250 %";
	EXPECT_LE(took, 2 + slowness);
	EXPECT_EQ(trimmed(guest_output("cat " + cgroup + "/cpu.max")), "250000 100000");
	const double limit = std::min(2.5, static_cast<double>(processors));
	const cgroup_load at_250 = unit_load(pid, cgroup, limit);
	std::cout << "CPUQuota=250%: " << at_250.percent << " % of " << limit << " processors\n";
	EXPECT_GT(at_250.percent, rate - guest_margin());
	EXPECT_LT(at_250.percent, rate + guest_margin());
	stop_unit(unit);
}

// A limit above the unit: a slice of CPUQuota=100% holding a unit with no
// quota of its own is 1 worker, at the rate of one processor by the unit's
// cpu.stat. The program reads the quotas of its cgroup's ancestors too.
// The slice's name has no dash, which would nest it in the slices before
// the dash (steadyload.slice among them).
TEST_F(guest, slice_quota_above_the_unit_holds_it)
{
	ASSERT_GE(processors, 2) << "a quota of one processor needs 2 guest processors to be told apart";
	const std::string slice = "steadyloadtestlimit.slice";
	ASSERT_EQ(in_guest("printf '[Slice]\\nCPUQuota=100%%\\n' >/run/systemd/system/" + slice +
	                   " && systemctl daemon-reload")
	                  .status,
	          0);
	const std::string unit = "steadyload-test-case-slice";
	const std::string pid = start_unit(unit, "--slice=" + slice, std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	const std::string cgroup = "/sys/fs/cgroup/" + slice + "/" + unit + ".service";
	EXPECT_EQ(trimmed(guest_output("cat /sys/fs/cgroup/" + slice + "/cpu.max")), "100000 100000");
	EXPECT_EQ(trimmed(guest_output("systemctl show --property=CPUQuotaPerSecUSec --value " + unit)),
	          "infinity")
	        << "the unit has no quota of its own";
	EXPECT_TRUE(wait_for_guest_threads(pid, 1 + 1, 60)) << "1 worker under the slice's quota of 100 %";
	const cgroup_load held = unit_load(pid, cgroup, 1);
	std::cout << "in a slice of CPUQuota=100%: " << held.percent << " % of one processor\n";
	EXPECT_GT(held.percent, rate - guest_margin());
	EXPECT_LT(held.percent, rate + guest_margin());
	stop_unit(unit);
	in_guest("systemctl stop " + slice + "; rm -f /run/systemd/system/" + slice +
	         "; systemctl daemon-reload");
}

// AllowedCPUs= on the unit, a cpuset of cgroup v2: as many workers as it
// names, one processor fewer than the guest has.
TEST_F(guest, allowed_cpus_of_the_unit_give_as_many_workers)
{
	ASSERT_GE(processors, 2) << "a CPU set smaller than the guest needs 2 guest processors";
	const int allowed = processors - 1;
	const std::string unit = "steadyload-test-case-cpus";
	const std::string pid = start_unit(unit, "--property=AllowedCPUs=0-" + std::to_string(allowed - 1),
	                                   std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	EXPECT_EQ(trimmed(guest_output("cat /sys/fs/cgroup/system.slice/" + unit +
	                               ".service/cpuset.cpus.effective")),
	          allowed == 1 ? "0" : "0-" + std::to_string(allowed - 1));
	EXPECT_TRUE(wait_for_guest_threads(pid, allowed + 1, 60)) << allowed << " workers on AllowedCPUs=";
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_EQ(guest_threads(pid), allowed + 1) << "and no more";
	stop_unit(unit);
}

// systemd-cgtop, as an administrator reads a unit, shows it at the rate
// times its processors: its last reading, over a window of whole cycles, in
// percent of one processor. The host's steal around it widens the margin as
// in every window in the guest.
TEST_F(guest, systemd_cgtop_reads_the_unit_at_rate_times_its_processors)
{
	const std::string unit = "steadyload-test-case-cgtop";
	const std::string pid = start_unit(unit, "", std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	ASSERT_TRUE(wait_for_guest_threads(pid, processors + 1, 60));
	cpu_set_t own;
	CPU_ZERO(&own);
	ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
	const machine_ticks before = machine_time(own);
	const std::string lines =
	        guest_output("systemd-cgtop -b --raw --cpu=percentage -d " + std::to_string(window_seconds) +
	                             " -n 2 system.slice/" + unit + ".service",
	                     4 * window_seconds);
	const machine_ticks after = machine_time(own);
	last_window_steal = 100 * (after.steal - before.steal) / (after.total - before.total);
	std::istringstream rows(lines);
	double percent = -1;
	for (std::string row; std::getline(rows, row);) {
		std::istringstream fields(row);
		std::string path;
		std::string tasks;
		std::string cpu;
		fields >> path >> tasks >> cpu;
		if (path == "system.slice/" + unit + ".service" && cpu != "-")
			percent = std::stod(cpu);
	}
	std::cout << "systemd-cgtop: " << percent << " % of one processor on " << processors
	          << "; host steal " << last_window_steal << " %\n";
	ASSERT_GE(percent, 0) << "systemd-cgtop showed no figure for the unit:\n" << lines;
	EXPECT_GT(percent, (rate - guest_margin()) * processors);
	EXPECT_LT(percent, (rate + guest_margin()) * processors);
	stop_unit(unit);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::string(argv[1]) == "--boot")
		return boot_guest();
	if (argc == 2 && std::string(argv[1]) == "--shutdown")
		return shut_guest_down();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
