// The program where most of its users run it: installed from its Debian
// package in a Debian 12 guest on cgroup v2 alone, with systemd as PID 1,
// booted by qemu (guest.boot), and its load read inside the guest and from
// the hypervisor's side, as a cloud provider reads it.
#include "guest.h"
#include "guest_boot.h"
#include "load.h"
#include "proc.h"
#include "program.h"
#include "systemd_exposure.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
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

// The units that the guest's image has enabled, as a user enables them,
// started at boot, and the case that judges them, which runs first.
const std::string plain_unit = "steadyload@30.service";
const std::string background_unit = "steadyload-idle@30.service";
const std::string boot_case = "units_started_at_boot_hold_report_restart_and_stop";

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
		// What a case killed at its timeout left running, and, but for the
		// case that judges them, the units that the guest started at boot.
		const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
		const std::string boot_units =
		        name == boot_case ? ""
		                          : "systemctl stop " + plain_unit + " " + background_unit + "; ";
		const outcome clean =
		        in_guest(boot_units +
		                 "systemctl stop 'steadyload-test-case-*' 2>/dev/null; "
		                 "systemctl reset-failed 'steadyload-test-case-*' 2>/dev/null; "
		                 "! pgrep -x conmon >/dev/null || "
		                 "podman rm --force --time 0 steadyload-test-container >/dev/null 2>&1; "
		                 "true" +
		                 (name == boot_case ? "" : "; ! pgrep -x steadyload"));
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

// The properties of a unit in the guest, by name, as systemctl shows them.
std::map<std::string, std::string> unit_properties(const std::string &unit, const std::string &names)
{
	std::istringstream lines(guest_output("systemctl show --property=" + names + " " + unit));
	std::map<std::string, std::string> properties;
	for (std::string line; std::getline(lines, line);)
		if (line.find('=') != std::string::npos)
			properties[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
	return properties;
}

// Polls the unit's property in the guest until it has `value`, 200 times
// 0.1 s apart at most.
bool wait_for_unit_property(const std::string &unit, const std::string &property, const std::string &value)
{
	const outcome reached = in_guest(
	        "i=0; until [ \"$(systemctl show --property=" + property + " --value " + unit +
	                ")\" = " + value + " ]; do i=$((i + 1)); [ $i -gt 200 ] && exit 1; sleep 0.1; done",
	        60);
	return reached.status == 0;
}

// The seconds, by the guest's uptime, that `systemctl stop UNIT` took there.
double timed_stop(const std::string &unit)
{
	const std::string hundredths = "read -r up rest </proc/uptime; now=${up%.*}${up#*.}; ";
	const outcome stopped = in_guest(hundredths + "start=$now; systemctl stop " + unit + " && " +
	                                 hundredths + "echo $((now - start))");
	EXPECT_EQ(stopped.status, 0) << stopped.out;
	return stopped.status == 0 ? std::stod(stopped.out) / 100 : -1;
}

// The process's own processor time in the guest over 2 s of its uptime, in
// percent of `processors`, all its threads summed from their schedstat.
double own_share_in_guest(const std::string &pid, int processors)
{
	const std::string sum = "t=0; for f in /proc/" + pid +
	                        "/task/*/schedstat; do read -r ns rest <$f; t=$((t + ns)); done; "
	                        "read -r up rest </proc/uptime; echo \"$up $t\"; ";
	std::istringstream got(guest_output(sum + "sleep 2; " + sum));
	double from = 0;
	double used_from = 0;
	double to = 0;
	double used_to = 0;
	got >> from >> used_from >> to >> used_to;
	EXPECT_GT(to, from) << "two readings of process " << pid;
	return to > from ? 100 * (used_to - used_from) / 1e9 / (to - from) / processors : -1;
}

// The two units as a user who enabled them has them: started at boot, the
// plain instance's status line a minute on says what it achieved, within
// a point of the rate and the host's steal; the background instance's slice, at the least
// weight, yields to busy work on every processor; a hung program is killed
// by the watchdog and started again; each stops at once; and systemd rates
// the sandbox of each as the packaging test holds it. They share the
// minute: the ratings are made while it passes.
TEST_F(guest, units_started_at_boot_hold_report_restart_and_stop)
{
	const std::string ratings = "/run/steadyload-test-security";
	in_guest("for u in " + plain_unit + " " + background_unit + "; do systemd-analyze security $u >" +
	         ratings + "-$u 2>&1 </dev/null & done");
	const std::string times = "ActiveState,NRestarts,ActiveEnterTimestampMonotonic,UnitFileState,MainPID";
	const std::string booted = unit_properties(
	        "multi-user.target", "ActiveEnterTimestampMonotonic")["ActiveEnterTimestampMonotonic"];
	ASSERT_FALSE(booted.empty());
	for (const std::string &unit : {plain_unit, background_unit}) {
		std::map<std::string, std::string> state = unit_properties(unit, times);
		EXPECT_EQ(state["UnitFileState"], "enabled") << unit;
		ASSERT_EQ(state["ActiveState"], "active")
		        << unit
		        << " is not running: it runs from the boot until the first case of a guest "
		           "(this one, if run alone: boot again) stops it";
		EXPECT_EQ(state["NRestarts"], "0") << unit;
		EXPECT_LE(std::stoll(state["ActiveEnterTimestampMonotonic"]), std::stoll(booted))
		        << unit << " started before multi-user.target was reached";
		EXPECT_EQ(guest_threads(state["MainPID"]), processors + 1)
		        << unit << ": a worker on each processor";
	}

	// The first minute's line, polled there, and the host's steal on this
	// test's processors while it is awaited.
	cpu_set_t own;
	CPU_ZERO(&own);
	ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
	const machine_ticks before = machine_time(own);
	const std::string line =
	        guest_output("i=0; while s=$(systemctl show --property=StatusText --value " + plain_unit +
	                             "); case $s in *'over the last minute'*) false;; esac; do i=$((i + 1)); "
	                             "[ $i -gt 1000 ] && break; sleep 0.1; done; echo \"$s\"",
	                     150);
	const std::string holding = "Holding " + std::to_string(rate) + " % of each of " +
	                            std::to_string(processors) + " processors: ";
	std::cout << plain_unit << ": " << line << "\n";
	ASSERT_EQ(line.rfind(holding, 0), 0U) << line;
	const double said = std::stod(line.substr(holding.size()));
	const machine_ticks after_minute = machine_time(own);
	last_window_steal = 100 * (after_minute.steal - before.steal) / (after_minute.total - before.total);
	// The program's clocks in the guest under TCG, which it reads over the
	// minute, ran ahead of each other by a third of a point (30.36 and
	// 30.37 % at 30 with no steal), and stray by the host's steal as in
	// every window in the guest: a point, widened by the steal as the
	// guest's margin is, still fails a worker too few or a rate missed.
	const double status_margin = 1 + rate * steal_burst_weight * last_window_steal / 100;
	std::cout << "host steal " << last_window_steal << " %, the status line's margin " << status_margin
	          << " points\n";
	EXPECT_NEAR(said, rate, status_margin) << line;

	// The background slice's weight against a busy loop on each processor.
	EXPECT_EQ(trimmed(guest_output("cat /sys/fs/cgroup/steadyload.slice/cpu.weight")), "1");
	const std::string busy = "steadyload-test-case-busy-work";
	std::string loops;
	for (int cpu = 0; cpu < processors; cpu++)
		loops += "taskset -c " + std::to_string(cpu) + " sh -c \"while :; do :; done\" & ";
	guest_output("systemd-run --quiet --unit=" + busy + " sh -c '" + loops + "wait'");
	std::this_thread::sleep_for(std::chrono::seconds(2));
	const std::string background_pid = unit_properties(background_unit, "MainPID")["MainPID"];
	const double yielded = own_share_in_guest(background_pid, processors);
	guest_output("systemctl stop " + busy);
	std::cout << background_unit << " beside busy work: " << yielded << " % of its processors\n";
	// A weight of 1 against the busy work's 100 leaves it about a hundredth
	// of each processor, 1.5 to 1.7 % with its main thread's checks under
	// TCG; one of 10 would leave it 9 %, and the default weight its 30.
	constexpr double yielded_at_most = 5;
	EXPECT_GE(yielded, 0);
	EXPECT_LT(yielded, yielded_at_most) << "the background instance yields to busy work";

	// A stopped process is a hung one to the watchdog (WatchdogSec=5s).
	const std::string hung = unit_properties(plain_unit, "MainPID")["MainPID"];
	guest_output("kill -STOP " + hung);
	EXPECT_TRUE(wait_for_unit_property(plain_unit, "NRestarts", "1"))
	        << "the watchdog restarts " << plain_unit;
	// The restart is active again once the new program has told systemd it is ready.
	EXPECT_TRUE(wait_for_unit_property(plain_unit, "ActiveState", "active"))
	        << plain_unit << " active again after its restart";
	const std::map<std::string, std::string> after = unit_properties(plain_unit, times);
	EXPECT_NE(after.at("MainPID"), hung);
	EXPECT_TRUE(wait_for_guest_threads(after.at("MainPID"), processors + 1, 30));
	EXPECT_NE(guest_output("journalctl --quiet -o cat -u " + plain_unit).find("Watchdog timeout"),
	          std::string::npos);

	// A program that held on would keep systemd waiting its 90 s before
	// the kill; at once is within a second, and the guest's slowness at a
	// round trip through systemd, 0.3 to 0.7 s in all under TCG.
	const double slowness = guest_slowness(plain_unit);
	for (const std::string &unit : {plain_unit, background_unit}) {
		const double took = timed_stop(unit);
		std::cout << unit << " stopped in " << took << " s; the guest's slowness " << slowness
		          << " s\n";
		EXPECT_GE(took, 0) << unit;
		EXPECT_LT(took, 1 + slowness) << unit;
		EXPECT_EQ(unit_properties(unit, "Result")["Result"], "success") << unit;
	}

	const std::string done =
	        "while pgrep -x systemd-analyze >/dev/null; do sleep 0.2; done; cat " + ratings + "-";
	expect_rated_safe(in_guest(done + plain_unit), plain_unit);
	expect_rated_safe(in_guest(done + background_unit), background_unit);
}

// The container image as scripts/image builds it, FROM scratch with the
// static program alone, built by the guest's podman from the Containerfile
// with nothing pulled, run by crun with a private cgroup namespace and
// `--cpus 1.5`: 2 workers, and the container's cgroup at the rate of the
// quota by its cpu.stat, as user time. Inside its namespace the program
// finds the quota at its own root.
TEST_F(guest, podman_with_crun_and_a_private_cgroup_namespace_holds_the_rate_of_its_quota)
{
	ASSERT_GE(processors, 2) << "a quota of 1.5 processors needs 2 guest processors to be told apart";
	const std::string image = "localhost/steadyload-test";
	const std::string name = "steadyload-test-container";
	const outcome built = in_guest("podman image exists " + image +
	                                       " || podman build --quiet --build-arg VERSION=0 --tag " +
	                                       image + " /usr/local/lib/steadyload-test",
	                               240);
	ASSERT_EQ(built.status, 0) << built.out;
	const std::string started = guest_output(
	        "podman rm --force --time 0 " + name + " >/dev/null 2>&1; podman run --detach --name " +
	                name + " --runtime crun --cgroupns private --network none --cpus 1.5 " + image + " " +
	                std::to_string(rate) + " 0 >/dev/null && podman inspect --format '{{.State.Pid}}' " +
	                name,
	        120);
	const std::string pid = trimmed(started);
	ASSERT_FALSE(pid.empty());
	EXPECT_NE(trimmed(guest_output("readlink /proc/" + pid + "/ns/cgroup")),
	          trimmed(guest_output("readlink /proc/1/ns/cgroup")))
	        << "a cgroup namespace of its own";
	EXPECT_EQ(trimmed(guest_output("podman inspect --format '{{.OCIRuntime}}' " + name)), "crun");
	const std::string path = trimmed(guest_output("sed -n 's/^0:://p' /proc/" + pid + "/cgroup"));
	const std::string cgroup = "/sys/fs/cgroup" + path;
	// crun sets the quota on the container's cgroup or, with systemd, on
	// its scope just above it.
	EXPECT_EQ(trimmed(guest_output("cat " + cgroup + "/cpu.max; [ \"$(cat " + cgroup +
	                               "/cpu.max)\" != 'max 100000' ] || cat " + cgroup + "/../cpu.max")),
	          "150000 100000");
	ASSERT_TRUE(wait_for_guest_threads(pid, 2 + 1, 60)) << "2 workers under a quota of 1.5";
	const cgroup_load held = unit_load(pid, cgroup, 1.5);
	std::cout << "podman run --cpus 1.5: " << held.percent << " % of the quota, user "
	          << held.user_percent << " %\n";
	EXPECT_GT(held.percent, rate - guest_margin());
	EXPECT_LT(held.percent, rate + guest_margin());
	EXPECT_GT(held.user_percent, (held.percent * 19) / 20);
	EXPECT_EQ(guest_threads(pid), 2 + 1) << "and no more workers";
	guest_output("podman rm --force --time 0 " + name + " >/dev/null");
}

// The processor slot that a processor can be plugged into, as QMP names it:
// the type of processor and its place, "\"socket-id\": 4, ...", or an empty
// type where every slot is taken. The lowest free slot comes last.
struct free_slot {
	std::string type;
	std::string place;
};
free_slot lowest_free_slot()
{
	const std::string reply = qmp("{\"execute\": \"query-hotpluggable-cpus\"}");
	const std::regex slot("\\{\"props\": \\{([^}]*)\\}, \"vcpus-count\": 1, (\"qom-path\": [^,]*, )?"
	                      "\"type\": \"([^\"]+)\"\\}");
	free_slot found;
	for (std::sregex_iterator it(reply.begin(), reply.end(), slot), end; it != end; ++it)
		if (!(*it)[2].matched)
			found = {(*it)[3], (*it)[1]};
	return found;
}

// Whether QMP shows the processor of this id plugged in.
bool plugged(const std::string &id)
{
	return qmp("{\"execute\": \"query-cpus-fast\"}")
	               .find("\"qom-path\": \"/machine/peripheral/" + id + "\"") != std::string::npos;
}

// Starts a watcher in the guest, in the background, that notes by the
// guest's uptime, in hundredths of a second, when the set of present
// processors changes from what it is now (the kernel has the hypervisor's
// change), when the set of online ones does, and when process `pid` then
// has `threads` threads; its lines go to `file`, "present T", "online T
// LIST" and "threads T", or "timeout" after 60 s.
void watch_processors(const std::string &pid, int threads, const std::string &file)
{
	const std::string cpus = "/sys/devices/system/cpu/";
	const std::string watcher =
	        "now() { read -r up rest </proc/uptime; now=${up%.*}${up#*.}; }; "
	        "read -r was <" +
	        cpus + "online; read -r there <" + cpus +
	        "present; "
	        "now; ends=$((now + 6000)); "
	        "while read -r is <" +
	        cpus +
	        "online; [ \"$is\" = \"$was\" ]; do now; "
	        "[ -n \"$there\" ] && read -r p <" +
	        cpus +
	        "present && [ \"$p\" != \"$there\" ] && "
	        "{ echo \"present $now\"; there=; }; "
	        "[ $now -gt $ends ] && { echo timeout; exit 1; }; sleep 0.02; done; "
	        "now; echo \"online $now $is\"; "
	        "while n=0; for t in /proc/$1/task/*; do n=$((n + 1)); done; [ $n -ne $2 ]; do "
	        "now; [ $now -gt $ends ] && { echo timeout; exit 1; }; sleep 0.02; done; "
	        "now; echo \"threads $now\"";
	const outcome started = in_guest("rm -f " + file + "; sh -c '" + watcher + "' sh " + pid + " " +
	                                 std::to_string(threads) + " >" + file + " 2>&1 </dev/null &");
	EXPECT_EQ(started.status, 0) << started.out;
}

// What the watcher saw: the seconds from the change of the online
// processors to the threads, and the online list, or -1 and the watcher's
// lines where it saw no such change within its minute; and the seconds
// from the change of the present processors to that of the online ones,
// or -1 where it saw none before.
struct watched {
	double seconds;
	std::string online;
	double onlining;
};
watched watcher_saw(const std::string &file)
{
	const outcome done = in_guest("while ! grep -q 'threads\\|timeout' " + file +
	                                      " 2>/dev/null; do sleep 0.1; done; cat " + file,
	                              90);
	std::istringstream lines(done.out);
	double online_at = -1;
	double threads_at = -1;
	double present_at = -1;
	std::string online;
	for (std::string word; lines >> word;) {
		if (word == "present")
			lines >> present_at;
		if (word == "online")
			lines >> online_at >> online;
		if (word == "threads")
			lines >> threads_at;
	}
	if (online_at < 0 || threads_at < 0)
		return {-1, done.out, -1};
	return {(threads_at - online_at) / 100, online, present_at < 0 ? -1 : (online_at - present_at) / 100};
}

// A processor plugged into the running guest by the hypervisor, as a cloud
// provider resizes an instance: once the guest has brought it online (its
// udev rule, as cloud images have), the program starts a worker for it
// within the 2 s of a limit check and a worker's start; taken out again,
// its worker ends as soon. qemu 7.2 ends on a second device_add after a
// device_del, so each guest is plugged once, here, and unplugged last.
TEST_F(guest, a_plugged_processor_gets_a_worker_and_an_unplugged_one_loses_it)
{
	const std::string record = guest_folder() + "/plugged";
	const std::string this_qemu = std::to_string(qemu_pid()) + "\n";
	if (read_file(record) == this_qemu)
		GTEST_SKIP()
		        << "this guest has had its processor plugged and unplugged once: qemu 7.2 ends on "
		           "a second plug after an unplug; boot it again (guest.boot) to run this again";
	const free_slot slot = lowest_free_slot();
	ASSERT_FALSE(slot.type.empty())
	        << "no free processor slot: the guest boots with maxcpus above its vCPUs";
	const std::string unit = "steadyload-test-case-hotplug";
	const std::string pid = start_unit(unit, "", std::to_string(rate) + " 0");
	ASSERT_FALSE(pid.empty());
	ASSERT_TRUE(wait_for_guest_threads(pid, processors + 1, 60));
	const std::string file = "/run/steadyload-test-hotplug";
	const std::string id = "steadyload-test-cpu";

	watch_processors(pid, processors + 2, file);
	{
		std::ofstream plugged_here(record);
		plugged_here << this_qemu;
	}
	const double added_at = now_seconds();
	const std::string added = qmp("{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"" +
	                              slot.type + "\", \"id\": \"" + id + "\", " + slot.place + "}}");
	ASSERT_NE(added.find("\"return\""), std::string::npos) << "device_add: " << added;
	const watched plugged_in = watcher_saw(file);
	const double seen_at = now_seconds();
	std::cout << "device_add: present, online " << plugged_in.onlining << " s later ("
	          << plugged_in.online << "), and " << processors + 1 << " workers " << plugged_in.seconds
	          << " s after that; seen on the host " << seen_at - added_at << " s after device_add\n";
	EXPECT_GE(plugged_in.seconds, 0) << "a worker for the processor plugged in: " << plugged_in.online;
	EXPECT_LE(plugged_in.seconds, 2);
	EXPECT_EQ(guest_threads(pid), processors + 2) << "one worker more, and no other";

	watch_processors(pid, processors + 1, file);
	const std::string deleted =
	        qmp("{\"execute\": \"device_del\", \"arguments\": {\"id\": \"" + id + "\"}}");
	ASSERT_NE(deleted.find("\"return\""), std::string::npos) << "device_del: " << deleted;
	const watched unplugged = watcher_saw(file);
	std::cout << "device_del: " << unplugged.online << " online, and " << processors << " workers "
	          << unplugged.seconds << " s after that\n";
	EXPECT_GE(unplugged.seconds, 0) << "the worker of the processor taken out ends: " << unplugged.online;
	EXPECT_LE(unplugged.seconds, 2);
	// The cases after this one find the guest as it booted.
	const double deadline = now_seconds() + 30;
	while (plugged(id) && now_seconds() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(plugged(id)) << "qemu still has the processor taken out";
	EXPECT_EQ(guest_threads(pid), processors + 1) << "the program runs on, a worker on each processor";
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
