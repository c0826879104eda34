// The accuracy benchmark still runs, samples on time where it may, and
// reports a complete row; without its container image it says so. Beside
// stress-ng it measures every tool, on the host and under a quota of its
// own, and puts steadyload's figures over stress-ng's.
#include "load.h"
#include "proc.h"
#include "program.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> cells(const std::string &row)
{
	std::vector<std::string> found;
	std::istringstream in(row);
	for (std::string cell; std::getline(in, cell, '|');) {
		const auto first = cell.find_first_not_of(' ');
		found.push_back(first == std::string::npos
		                        ? ""
		                        : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
	}
	return found;
}

TEST(accuracy_benchmark, prints_a_complete_row_with_a_plausible_load)
{
	if (!sanitizer().empty())
		GTEST_SKIP() << "the benchmark's figures are of the hardened build, the one that ships";
	const std::string build = std::filesystem::path(binary()).parent_path().string();
	const std::string bench = std::string(STEADYLOAD_SOURCE_DIR) + "/bench/accuracy";
	// The host alone, and an image that no one builds: the container cases
	// are skipped, quickly.
	const outcome result =
	        run({bench, "--build", build, "--rates", "50", "--window", "6", "--warmup", "1", "--baseline",
	             "0.5", "--limits", "--image", "localhost/steadyload-no-such-image:none"});
	ASSERT_EQ(result.status, 0) << result.err;

	EXPECT_NE(result.out.find(is_root() ? "sampler: SCHED_FIFO 50 with SCHED_RESET_ON_FORK"
	                                    : "sampler: NOT raised"),
	          std::string::npos)
	        << result.out;
	EXPECT_NE(result.out.find("containers: skipped: "), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("thread clock read: "), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("monotonic clock read: "), std::string::npos) << result.out;
	// A spin that reads a clock which is a system call makes hundreds of
	// thousands of them a cycle; one whose loop reads no clock some twenty,
	// a read of its own clock at each slice's end, whatever serves the
	// clocks.
	for (const std::string label :
	     {"worker system calls: ", "worker system calls with libsystem_call_clock.so: "}) {
		const auto calls = result.out.find(label);
		ASSERT_NE(calls, std::string::npos) << result.out;
		EXPECT_LE(std::stod(result.out.substr(calls + label.size())), 32)
		        << result.out.substr(calls, result.out.find('\n', calls) - calls);
	}
	EXPECT_NE(result.err.find("[1/1] rate 50: steadyload own CPU "), std::string::npos)
	        << "progress line: " << result.err;

	const auto row_start = result.out.find("| steadyload | 50 |");
	ASSERT_NE(row_start, std::string::npos) << result.out;
	const std::vector<std::string> row =
	        cells(result.out.substr(row_start, result.out.find('\n', row_start) - row_start));
	// "", tool, rate, own, error, sigma 1 s, sigma 5 s, user, steal, machine,
	// per-CPU spread, other, window, threads, RSS, start-up
	ASSERT_EQ(row.size(), 16U) << result.out;
	for (size_t i = 1; i < row.size(); i++)
		EXPECT_FALSE(row[i].empty() || row[i] == "n/a") << "column " << i << " of " << result.out;
	// Other work on a shared machine takes its time out of the busy phases,
	// and the benchmark shows how much; only a quiet one bounds the load.
	if (std::stod(row[11]) < 5) {
		EXPECT_NEAR(std::stod(row[3]), 50, 5) << "own CPU %";
	} else {
		EXPECT_GT(std::stod(row[3]), 5) << "own CPU % beside other work";
		EXPECT_LT(std::stod(row[3]), 55) << "own CPU % beside other work";
	}
	EXPECT_NEAR(std::stod(row[4]), std::stod(row[3]) - 50, 0.0015)
	        << "the error is own CPU % less the rate";
	// The steal is shown apart, never placed. The machine's share, as the
	// program's, is of the processors it may use, so it holds the program's
	// own time. The program's part of the steal is an estimate, and while the
	// hypervisor takes much, /proc/stat's ticks and the CPU clock split the
	// time apart differently, so the steal bounds nothing here.
	EXPECT_GE(std::stod(row[8]), 0) << "steal %";
	EXPECT_GE(std::stod(row[9]), std::stod(row[3]) - 1) << "the machine was busy at least as the program";
	EXPECT_NEAR(std::stod(row[12]), 6, 1.5) << "window";
	EXPECT_EQ(std::stoi(row[13]), threads_with(usable_cpus())) << "threads";
	EXPECT_GT(std::stod(row[14]), 0) << "peak RSS";
	EXPECT_GT(std::stod(row[15]), 0) << "start-up";
	// The program's time is user time, as top's us shows it.
	EXPECT_GE(std::stod(row[7]), 95) << "user %";
	// "LOW to HIGH": each processor's share of work, the program's among it.
	double lowest = 0;
	double highest = 0;
	std::string to;
	std::istringstream spread(row[10]);
	spread >> lowest >> to >> highest;
	ASSERT_TRUE(spread && to == "to") << "per-CPU spread: " << row[10];
	EXPECT_LE(lowest, highest) << "per-CPU spread";
	EXPECT_LE(highest, 100) << "per-CPU spread";
}

// The cells of the line that begins with `start`, or none.
std::vector<std::string> row_of(const std::string &out, const std::string &start)
{
	const auto found = out.find(start);
	if (found == std::string::npos)
		return {};
	return cells(out.substr(found, out.find('\n', found) - found));
}

bool complete(const std::vector<std::string> &row)
{
	for (size_t i = 1; i < row.size(); i++)
		if (row[i].empty() || row[i] == "n/a")
			return false;
	return true;
}

// Groups of a benchmark left where it makes them, beside ours under cgroup
// v2 or under the v1 cpu controller, by a benchmark that has ended: each is
// named steadyload-accuracy-PID-N after the benchmark's process, and one of
// a benchmark still running beside this test (another checkout's, on a
// shared machine) is its own yet.
std::vector<std::string> benchmark_cgroups()
{
	const std::string prefix = "steadyload-accuracy-";
	std::vector<std::string> found;
	for (const char *const folder : {"/sys/fs/cgroup", "/sys/fs/cgroup/cpu"}) {
		std::error_code error;
		for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
			const std::string name = entry.path().filename().string();
			if (name.rfind(prefix, 0) != 0)
				continue;
			const std::string owner =
			        name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
			if (!std::filesystem::exists("/proc/" + owner))
				found.push_back(entry.path().string());
		}
	}
	return found;
}

const std::vector<std::string> tools = {"steadyload", "stress-ng", "stress-ng loop"};

// A tool's own CPU % in a row of the benchmark, where it was asked for
// `expected`: never more than `points` over, for other work on its
// processors can only take from it, and within `points` where the other
// work the benchmark saw there was within 5 % of them either way (below
// nothing, the machine's ticks and the tool's clocks disagreed). A tool
// that ran its workers flat out, or a benchmark that read the wrong
// process, lands outside. steadyload is held within 5 points; stress-ng,
// which times its busy phases on the wall clock and its loop method by
// counting, within 15, as its loop method read 29.4 to 36.6 % at 30 in 6 s
// windows (docs/accuracy.md), and 43 % at 50 beside other work.
void expect_own_near(const std::string &tool, const std::string &where, double own, double other,
                     double expected)
{
	const double points = tool == "steadyload" ? 5 : 15;
	const std::string what = tool + " " + where;
	EXPECT_LT(own, expected + points) << what << " own CPU %";
	const std::string seen = what + ": " + std::to_string(own) + " % at " + std::to_string(expected) +
	                         ", beside " + std::to_string(other) + " % of other work";
	if (std::abs(other) < 5) {
		EXPECT_GT(own, expected - points)
		        << what << " own CPU %, beside " << other << " % of other work";
		log_bound("kept", seen);
	} else {
		std::cout << what << ": lower bound dropped beside " << other << " % of other work\n";
		log_bound("dropped", seen);
	}
}

TEST(accuracy_benchmark, measures_stress_ng_beside_it_on_the_host_and_under_a_quota)
{
	if (!sanitizer().empty())
		GTEST_SKIP() << "the benchmark's figures are of the hardened build, the one that ships";
	const std::string build = std::filesystem::path(binary()).parent_path().string();
	const std::string bench = std::string(STEADYLOAD_SOURCE_DIR) + "/bench/accuracy";
	const outcome result = run(command{bench, "--build", build, "--peer", "stress-ng", "--rates", "50"} +
	                           command{"--limits", "cpuset", "quota", "--limit-rates", "30"} +
	                           command{"--window", "6", "--warmup", "1", "--baseline", "0.5"} +
	                           command{"--image", "localhost/steadyload-no-such-image:none"} +
	                           // The count is judged in the case above.
	                           command{"--no-system-calls"});
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	EXPECT_NE(result.out.find("peer: stress-ng, version "), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("worker system calls: left out (--no-system-calls)"), std::string::npos)
	        << result.out;

	// "", tool, rate, own, error, sigma 1 s, sigma 5 s, user, steal, machine,
	// per-CPU spread, other, window, threads, RSS, start-up
	const int workers = usable_cpus();
	for (const std::string &tool : tools) {
		const std::vector<std::string> row = row_of(result.out, "| " + tool + " | 50 |");
		ASSERT_EQ(row.size(), 16U) << tool << " on the host: " << result.out;
		EXPECT_TRUE(complete(row)) << tool << ": " << result.out;
		// stress-ng runs as many workers as steadyload, each a process, beside
		// a parent, as no ThreadSanitizer build runs the benchmark.
		EXPECT_EQ(std::stoi(row[13]), threads_with(workers)) << tool << " threads";
		expect_own_near(tool, "on the host", std::stod(row[3]), std::stod(row[11]), 50);
		EXPECT_GT(std::stod(row[14]), 0) << tool << " peak RSS";
		// Its user time is measured for every tool alike, its forked workers'
		// with the rest.
		EXPECT_GT(std::stod(row[7]), 50) << tool << " user %";
	}
	// The three tools ran in turn, rate by rate, before the limit cases.
	EXPECT_LT(result.out.find("| steadyload | 50 |"), result.out.find("| stress-ng | 50 |"));
	EXPECT_LT(result.out.find("| stress-ng | 50 |"), result.out.find("| stress-ng loop | 50 |"));

	const std::vector<std::string> ratios = row_of(result.out, "| host | 50 | steadyload |");
	// "", case, rate, tool, then |error|, sigma 1 s and RSS over each variant
	ASSERT_EQ(ratios.size(), 10U) << result.out;
	EXPECT_TRUE(complete(ratios)) << result.out;
	const std::vector<std::string> own = row_of(result.out, "| steadyload | 50 |");
	const std::vector<std::string> peer = row_of(result.out, "| stress-ng | 50 |");
	EXPECT_NEAR(std::stod(ratios[8]), std::stod(own[14]) / std::stod(peer[14]), 0.002)
	        << "peak RSS over stress-ng's";

	// In the 2-CPU set every tool has two workers there, and the machine's
	// figures are those of the set.
	if (usable_cpus() >= 2) {
		for (const std::string &tool : tools) {
			const std::vector<std::string> row = row_of(
			        result.out, "| " + tool + " | cpuset " + first_cpus(2) + " (2 CPUs) | 30 |");
			ASSERT_EQ(row.size(), 17U) << tool << " in the CPU set: " << result.out;
			EXPECT_TRUE(complete(row)) << tool << ": " << result.out;
			EXPECT_EQ(std::stoi(row[14]), 3) << tool << " threads";
			expect_own_near(tool, "in the CPU set", std::stod(row[4]), std::stod(row[12]), 30);
			EXPECT_GE(std::stod(row[10]), std::stod(row[4]) - 1)
			        << tool << ": the set's busy share";
		}
	}

	// Without root, or without a cpu controller it may write, the benchmark
	// makes no cgroup and says why.
	const bool skipped = result.out.find("limits: quota 1.5 skipped on the host: ") != std::string::npos;
	if (geteuid() != 0) {
		EXPECT_TRUE(skipped) << result.out;
	}
	if (skipped)
		return;
	// Under the quota every tool has two workers; steadyload holds its rate
	// of the 1.5 processors, which stress-ng, timing each worker on its
	// own processor, is not asked to: its two workers at 30 % of a
	// processor each are 40 % of the quota.
	for (const std::string &tool : tools) {
		const std::vector<std::string> row =
		        row_of(result.out, "| " + tool + " | quota 1.5 (1.5 CPUs) | 30 |");
		ASSERT_EQ(row.size(), 17U) << tool << " under the quota: " << result.out;
		EXPECT_TRUE(complete(row)) << tool << ": " << result.out;
		EXPECT_EQ(std::stoi(row[14]), 3) << tool << " threads";
		expect_own_near(tool, "under the quota", std::stod(row[4]), std::stod(row[12]),
		                tool == "steadyload" ? 30 : 2 * 30 / 1.5);
	}
	const std::vector<std::string> quota =
	        row_of(result.out, "| steadyload | quota 1.5 (1.5 CPUs) | 30 |");
	if (std::stod(quota[12]) < 5) {
		EXPECT_NEAR(std::stod(quota[4]), 30, 3) << "steadyload's own CPU % of the quota";
	}
	EXPECT_EQ(benchmark_cgroups(), std::vector<std::string>{}) << "the benchmark's cgroups are removed";
}

} // namespace
