// About once a minute the status line says what the program achieved over
// that minute: here, on a socket of the test's own in systemd's place, within
// half a point of the load that the test measures itself from the process's
// CPU clock over the same minute; beside busy processes at its niceness on
// its one processor, that it fell short, and that other work took the rest;
// and a minute after a change of the limits, the share of the new ones.
// Each case runs on one processor, beside the others.
#include "notify_listener.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"

#include <algorithm>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The line is sent a minute after READY=1, at the next check of the limits.
constexpr double minute_timeout = 75;
constexpr double within = 0.5;

command notifying_to(const std::string &notify_socket)
{
	return {"env", "-u", "WATCHDOG_USEC", "-u", "WATCHDOG_PID", "NOTIFY_SOCKET=" + notify_socket};
}

struct minute {
	std::string status; // the first line that said what was achieved
	double measured;    // the process's own time over the same minute, in percent of `processors`
};

// Runs the program at `rate` on the first `processors` of the test's, beside
// `competitors` busy loops pinned there, from READY=1 to the first line that
// says what was achieved.
minute run_a_minute(int rate, int processors, int competitors)
{
	const listener systemd(socket_kind::path);
	const command pinned{"taskset", "--cpu-list", first_cpus(processors)};
	std::vector<pid_t> loops;
	loops.reserve(competitors);
	for (int i = 0; i < competitors; i++)
		loops.push_back(start(pinned + command{"sh", "-c", "while :; do :; done"}));
	const pid_t pid = start(notifying_to(systemd.notify_socket()) + pinned +
	                        command{binary(), std::to_string(rate), "0"});
	const std::vector<notice> ready = systemd.until("READY=1", 10);
	const double from = now_seconds();
	const double used_from = process_cpu_seconds(pid);
	minute got{};
	notice line{};
	if (!ready.empty() && ready.back().text == "READY=1")
		line = systemd.next(minute_timeout);
	const double used_to = process_cpu_seconds(pid);
	const double to = now_seconds();
	const outcome result = stop_and_expect(pid);
	for (const pid_t loop : loops) {
		terminate(loop);
		finish(loop);
	}
	EXPECT_EQ(result.out, "");
	EXPECT_FALSE(line.text.empty())
	        << "no line within " << minute_timeout << " s of READY=1: " << texts(ready);
	got.status = line.text;
	got.measured = 100 * (used_to - used_from) / ((to - from) * processors);
	std::cout << got.status << "\nmeasured: " << got.measured << " % over " << to - from << " s\n";
	return got;
}

// The figures of ": 29.98 % over the last minute" and of what may follow it.
bool figures_of(const std::string &words, std::smatch *figures)
{
	static const std::regex achieved(
	        R"(: ([0-9]+\.[0-9]{2}) % over the last minute)"
	        R"((, ([0-9]+\.[0-9]{2}) points short: (steal|other work) took ([0-9]+\.[0-9]{2}) %, )"
	        R"((steal|other work) ([0-9]+\.[0-9]{2}) %)?)");
	return std::regex_match(words, *figures, achieved);
}

TEST(status_line, says_within_half_a_point_what_the_process_had_over_the_minute)
{
	const minute got = run_a_minute(30, 1, 0);
	const std::string holding = "STATUS=Holding 30 % of 1 processor";
	ASSERT_EQ(got.status.rfind(holding, 0), 0U) << got.status;
	std::smatch figures;
	const std::string words = got.status.substr(holding.size());
	ASSERT_TRUE(figures_of(words, &figures)) << got.status;
	const double said = std::stod(figures[1]);
	EXPECT_NEAR(said, got.measured, within) << got.status;
	// A busy machine may leave less than the rate; the line says so then, and only then.
	EXPECT_EQ(figures[2].matched, said < 29) << got.status;
}

// Beside two busy loops at its niceness, the program's fair share is a
// third of the processor, short of 60 %, and the loops have the rest.
TEST(status_line, beside_busy_work_says_it_is_short_and_that_other_work_took_the_rest)
{
	const minute got = run_a_minute(60, 1, 2);
	const std::string holding = "STATUS=Holding 60 % of 1 processor";
	ASSERT_EQ(got.status.rfind(holding, 0), 0U) << got.status;
	std::smatch figures;
	const std::string words = got.status.substr(holding.size());
	ASSERT_TRUE(figures_of(words, &figures)) << got.status;
	ASSERT_TRUE(figures[2].matched) << got.status;
	const double said = std::stod(figures[1]);
	EXPECT_NEAR(said, got.measured, within) << got.status;
	EXPECT_NEAR(std::stod(figures[3]), 60 - said, 0.01) << got.status;
	EXPECT_EQ(figures[4].str(), "other work") << got.status;
	// The processor was never idle: the program, the loops and the steal had all of it.
	const double others = std::stod(figures[5]);
	const double steal = std::stod(figures[7]);
	EXPECT_NEAR(said + others + steal, 100, 2) << got.status;
}

// A quota set while it runs is what the next minute's share is of, from the
// change: a line that kept the processor as its base would say half the
// load.
TEST(status_line, a_minute_after_a_change_of_the_limits_gives_the_share_of_the_new_ones)
{
	const quota_cgroup cgroup("status-change");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	constexpr double quota = 0.5;
	const listener systemd(socket_kind::path);
	const pid_t pid = start(cgroup.enter() + notifying_to(systemd.notify_socket()) +
	                        command{"taskset", "--cpu-list", first_cpus(1), binary(), "30", "0"});
	const std::vector<notice> ready = systemd.until("READY=1", 10);
	ASSERT_FALSE(ready.empty());
	ASSERT_EQ(ready.back().text, "READY=1") << texts(ready);
	// Ten seconds into the first minute, so that a minute that did not
	// start again at the change would end 50 s after it, and hold 10 s of
	// the processor's load over the quota's base: 35 % in place of 30.
	std::this_thread::sleep_for(std::chrono::seconds(10));
	ASSERT_TRUE(cgroup.set_quota(quota)) << cgroup.path();
	const std::string holding = "STATUS=Holding 30 % of a 0.5-processor quota (1 worker)";
	const std::vector<notice> changed = systemd.until(holding, 5);
	const double used_from = process_cpu_seconds(pid);
	notice line{};
	if (!changed.empty() && changed.back().text == holding)
		line = systemd.next(minute_timeout);
	const double used_to = process_cpu_seconds(pid);
	const double to = now_seconds();
	terminate(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, -SIGTERM);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	ASSERT_FALSE(changed.empty());
	ASSERT_EQ(changed.back().text, holding) << texts(changed);
	ASSERT_EQ(line.text.rfind(holding, 0), 0U) << line.text;
	const double from = changed.back().at;
	EXPECT_GT(line.at - from, 59) << "the minute did not start again at the change";
	const double measured = 100 * (used_to - used_from) / ((to - from) * quota);
	std::cout << line.text << "\nmeasured: " << measured << " % over " << to - from << " s\n";
	std::smatch figures;
	const std::string words = line.text.substr(holding.size());
	ASSERT_TRUE(figures_of(words, &figures)) << line.text;
	EXPECT_NEAR(std::stod(figures[1]), measured, within) << line.text;
}

} // namespace
