// The program tells systemd how it does where NOTIFY_SOCKET names a socket:
// here one that the test opens in systemd's place, at a path or under an
// abstract name. Without the variable it sends nothing, and a socket that
// refuses its messages changes nothing.
#include "notify_listener.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <numeric>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr int rate = 30;

command notifying_to(const std::string &notify_socket)
{
	return {"env", "-u", "WATCHDOG_USEC", "-u", "WATCHDOG_PID", "NOTIFY_SOCKET=" + notify_socket};
}

class notifies_at : public testing::TestWithParam<socket_kind> {};

TEST_P(notifies_at, ready_once_the_workers_run_after_their_status)
{
	const listener systemd(GetParam());
	const int workers = std::min(2, usable_cpus());
	const pid_t pid = start(notifying_to(systemd.notify_socket()) + command{"taskset", "--cpu-list",
	                                                                        first_cpus(workers), binary(),
	                                                                        std::to_string(rate), "0"});
	const std::vector<notice> got = systemd.until("READY=1", 10);
	const int threads = thread_count(pid);
	stop_and_expect(pid);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().text, "READY=1") << texts(got);
	EXPECT_EQ(threads, threads_with(workers)) << "threads when READY=1 came";
	const std::string status = workers == 1 ? "STATUS=Holding 30 % of 1 processor"
	                                        : "STATUS=Holding 30 % of each of 2 processors";
	EXPECT_EQ(texts(got), status + "\nREADY=1\n");
}

// At systemd's own speed a day ends 86,400 s after the start; at 40,000
// times that, after 2.16 s.
TEST_P(notifies_at, stopping_when_the_day_ends)
{
	const listener systemd(GetParam());
	const double started = now_seconds();
	const pid_t pid = start(notifying_to(systemd.notify_socket()) + faked_time(40000) +
	                        command{binary(), std::to_string(rate), "0"});
	const std::vector<notice> got = systemd.until("STOPPING=1", 10);
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "");
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().text, "STOPPING=1") << texts(got);
	EXPECT_GT(got.back().at - started, 2.1);
	EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const notice &n) { return n.text == "READY=1"; }),
	          1)
	        << texts(got);
}

INSTANTIATE_TEST_SUITE_P(sockets, notifies_at, testing::Values(socket_kind::path, socket_kind::abstract),
                         [](const testing::TestParamInfo<socket_kind> &info) {
	                         return kind_name(info.param);
                         });

// What the socket heard over a few seconds of a run with the given
// watchdog variables ("" leaves one out; "self" is the program's own
// process ID): whether READY=1 came, so that silence is the program's
// choice and not a socket it never reached, how many WATCHDOG=1 came, and
// the gaps between them.
struct watchdog_heard {
	bool ready;
	int messages;
	std::vector<double> gaps;
};

watchdog_heard watchdog_gaps(const std::string &usec, const std::string &pid_of)
{
	const listener systemd(socket_kind::path);
	std::string variables = "NOTIFY_SOCKET=" + systemd.notify_socket();
	if (!usec.empty())
		variables += " WATCHDOG_USEC=" + usec;
	if (pid_of == "self")
		variables += " WATCHDOG_PID=$$";
	else if (!pid_of.empty())
		variables += " WATCHDOG_PID=" + pid_of;
	const pid_t pid = start({"sh", "-c",
	                         "unset WATCHDOG_USEC WATCHDOG_PID; export " + variables + " && exec \"$@\"",
	                         "sh", binary(), std::to_string(rate), "0"});
	const std::vector<notice> got = systemd.until("no such message", 4);
	stop_and_expect(pid);
	watchdog_heard heard{false, 0, {}};
	double last = 0;
	for (const notice &message : got) {
		heard.ready = heard.ready || message.text == "READY=1";
		if (message.text != "WATCHDOG=1")
			continue;
		heard.messages++;
		if (last > 0)
			heard.gaps.push_back(message.at - last);
		last = message.at;
	}
	return heard;
}

// systemd kills a service that was silent for WATCHDOG_USEC, and asks to
// hear at least every half of it. The checks come once a second, more
// often where the watchdog wants it.
TEST(notify_watchdog, hears_at_half_its_timeout_or_at_each_check)
{
	struct watchdog_case {
		std::string usec;
		double interval;
	};
	for (const watchdog_case &c : {watchdog_case{"600000", 0.3}, watchdog_case{"10000000", 1.0}}) {
		SCOPED_TRACE("WATCHDOG_USEC=" + c.usec);
		const std::vector<double> gaps = watchdog_gaps(c.usec, "self").gaps;
		ASSERT_GE(gaps.size(), 2U);
		const double mean =
		        std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
		EXPECT_NEAR(mean, c.interval, c.interval / 5);
		// A busy machine may wake the check late, but never as late as
		// the timeout.
		EXPECT_LT(*std::max_element(gaps.begin(), gaps.end()), 2 * c.interval);
	}
}

TEST(notify_watchdog, is_silent_where_it_is_not_set_or_for_another_process)
{
	for (const auto &[usec, pid_of] : {std::pair<std::string, std::string>{"", ""}, {"600000", "1"}}) {
		SCOPED_TRACE("WATCHDOG_USEC=" + usec);
		SCOPED_TRACE("WATCHDOG_PID=" + pid_of);
		const watchdog_heard heard = watchdog_gaps(usec, pid_of);
		EXPECT_TRUE(heard.ready) << "the program never reached the socket";
		EXPECT_EQ(heard.messages, 0);
	}
}

TEST(notify_status, follows_a_changed_quota)
{
	const quota_cgroup cgroup("notify-status");
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	const int set = std::min(4, usable_cpus());
	const listener systemd(socket_kind::abstract);
	ASSERT_TRUE(cgroup.set_quota(0.5)) << cgroup.path();
	const pid_t pid =
	        start(notifying_to(systemd.notify_socket()) + cgroup.enter() +
	              command{"taskset", "--cpu-list", first_cpus(set), binary(), std::to_string(rate), "0"});
	EXPECT_EQ(texts(systemd.until("READY=1", 10)),
	          "STATUS=Holding 30 % of a 0.5-processor quota (1 worker)\nREADY=1\n");
	struct step {
		double quota;
		std::string status;
	};
	const std::string all =
	        set == 1 ? "STATUS=Holding 30 % of 1 processor"
	                 : "STATUS=Holding 30 % of each of " + std::to_string(set) + " processors";
	for (const step &s :
	     {step{1.5, "STATUS=Holding 30 % of a 1.5-processor quota (2 workers)"}, step{0, all}}) {
		if (s.quota > set)
			continue;
		SCOPED_TRACE("quota " + std::to_string(s.quota));
		ASSERT_TRUE(s.quota == 0 ? cgroup.lift_quota() : cgroup.set_quota(s.quota)) << cgroup.path();
		// The limits are read once a second.
		const notice got = systemd.next(2.5);
		EXPECT_EQ(got.text, s.status);
	}
	EXPECT_EQ(stop_and_expect(pid).out, "");
}

// The sockets that the program holds, each with whether it is closed on exec.
std::vector<bool> sockets_closed_on_exec(pid_t pid)
{
	std::vector<bool> sockets;
	std::error_code error;
	const std::string proc = "/proc/" + std::to_string(pid);
	for (fs::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
		std::error_code unreadable;
		if (fs::read_symlink(it->path(), unreadable).string().rfind("socket:", 0) != 0)
			continue;
		// "flags:\t02100002": octal, O_CLOEXEC is 02000000.
		std::istringstream info(read_file(proc + "/fdinfo/" + it->path().filename().string()));
		std::string key;
		std::string flags;
		while (info >> key >> flags && key != "flags:") {
		}
		sockets.push_back((std::stoul(flags, nullptr, 8) & 02000000) != 0);
	}
	return sockets;
}

TEST(notify_socket, one_closed_on_exec_where_named_and_none_otherwise)
{
	const listener systemd(socket_kind::path);
	struct socket_case {
		std::string label;
		command environment;
		std::vector<bool> sockets;
	};
	const socket_case cases[] = {
	        {"named", notifying_to(systemd.notify_socket()), {true}},
	        {"unset", {"env", "-u", "NOTIFY_SOCKET"}, {}},
	        {"too long for a socket address",
	         notifying_to("/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x')),
	         {}},
	        {"relative", notifying_to("notify"), {}},
	};
	for (const socket_case &c : cases) {
		SCOPED_TRACE(c.label);
		const pid_t pid = start(c.environment + command{binary(), std::to_string(rate), "0"});
		EXPECT_TRUE(wait_for_threads(pid, threads_with(usable_cpus()), 10))
		        << "threads: " << thread_count(pid);
		EXPECT_EQ(sockets_closed_on_exec(pid), c.sockets);
		// The workers run a moment before READY=1 is sent, and a busy machine
		// may stretch that moment.
		const std::string got = texts(systemd.until("READY=1", c.sockets.empty() ? 0.5 : 10));
		stop_and_expect(pid);
		EXPECT_EQ(got.find("READY=1") != std::string::npos, !c.sockets.empty()) << got;
	}
}

// Whatever NOTIFY_SOCKET names, the run is the same faked day as without it:
// the same status and output, ending as soon.
TEST(notify_socket, that_refuses_changes_nothing)
{
	const listener never_read(socket_kind::path);
	const listener stream(socket_kind::path, SOCK_STREAM);
	const std::pair<std::string, std::string> cases[] = {
	        {"a path with no socket", "/tmp/steadyload-test-notify-none/notify"},
	        {"an abstract name with no socket", "@steadyload-test-notify-none"},
	        {"a stream socket", stream.notify_socket()},
	        // Thousands of watchdog messages in the faked day fill its queue.
	        {"a socket nobody reads", never_read.notify_socket()},
	        {"a name too long", "/" + std::string(200, 'x')},
	        {"an empty name", ""},
	};
	// A send that waited for room would hold the day up for good.
	const command day =
	        command{"timeout", "10"} + faked_time(40000) + command{binary(), std::to_string(rate), "0"};
	const outcome without = run(command{"env", "-u", "NOTIFY_SOCKET"} + day);
	// The day that every case is held to: a whole faked day, ended silently.
	ASSERT_EQ(without.status, 0) << without.out << without.err;
	ASSERT_EQ(without.out, "");
	ASSERT_EQ(without.err, "");
	ASSERT_GT(without.seconds, 2.1) << "86,400 s at 40,000 times is 2.16 s";
	// The cases' days side by side: each ends by its faked clock, which
	// runs on whoever else is busy, and nothing here is measured.
	std::vector<std::future<outcome>> days;
	for (const auto &[label, name] : cases) {
		const command refused = command{"env", "-u", "WATCHDOG_PID", "NOTIFY_SOCKET=" + name,
		                                "WATCHDOG_USEC=2000000"} +
		                        day;
		days.push_back(std::async(std::launch::async, [refused] { return run(refused); }));
	}
	for (size_t i = 0; i < days.size(); i++) {
		SCOPED_TRACE(cases[i].first);
		const outcome result = days[i].get();
		EXPECT_EQ(result.status, without.status);
		EXPECT_EQ(result.out, without.out);
		EXPECT_EQ(result.err, without.err);
		EXPECT_NEAR(result.seconds, without.seconds, 0.5);
	}
}

} // namespace
