// The load as the meters that users watch read it while it runs: Prometheus
// scraping node-exporter, with the PromQL a dashboard uses, and top, mpstat
// and pidstat on a console, each in its own unit, on a CPU set of four. One
// run of the program is read by all of them over the same windows, each
// figure judged against the load the test measures itself meanwhile.
#include "load.h"
#include "proc.h"
#include "program.h"
#include "prometheus.h"
#include "time_by_processor.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each meter's interval and Prometheus's rate window: whole one-second
// cycles, so that wherever a window starts it holds the same load. The
// cycle is locked to the scheduler's tick, so ten of them read as thirty.
constexpr int window_seconds = 10;
// Every second, the shortest scrape interval the API takes, so that a
// rate over the window has some ten samples.
constexpr int scrape_seconds = 1;
// How far above zero a mode that the program does not use may read, in
// points, whatever the program's own system calls and sleeps add.
constexpr double unused_mode_points = 0.5;
// How far a meter's figure may lie from the rate, in points, beside the
// program's own error: top and mpstat wake at normal priority, late in the
// workers' busy phases, and count whole ticks. top read 29.5 % of a
// processor at 30 where node-exporter read 30.00 in the same window, and
// 29.9 to 30.5 % in windows of 30 s.
constexpr double meter_tolerance = 1.5;

std::vector<int> cpu_numbers(const std::string &list)
{
	std::vector<int> cpus;
	std::istringstream items(list);
	std::string item;
	while (std::getline(items, item, ',')) {
		const size_t dash = item.find('-');
		const int first = std::stoi(item);
		const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
		for (int cpu = first; cpu <= last; cpu++)
			cpus.push_back(cpu);
	}
	return cpus;
}

std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> found;
	std::istringstream in(line);
	std::string word;
	while (in >> word)
		found.push_back(word);
	return found;
}

// The rows of the tables that mpstat, pidstat and top print: a header line
// that holds `column`, then lines of as many words, until a blank line.
using row = std::map<std::string, std::string>;
std::vector<row> table_rows(const std::string &text, const std::string &column)
{
	std::vector<row> rows;
	std::vector<std::string> header;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		const std::vector<std::string> found = words(line);
		if (found.empty()) {
			header.clear();
		} else if (std::find(found.begin(), found.end(), column) != found.end()) {
			header = found;
		} else if (!header.empty() && found.size() == header.size()) {
			row fields;
			for (size_t i = 0; i < found.size(); i++)
				fields[header[i]] = found[i];
			rows.push_back(fields);
		}
	}
	return rows;
}

// The figures of the rows whose `key` column holds `value`, in order.
std::vector<double> column_of(const std::vector<row> &rows, const std::string &key, const std::string &value,
                              const std::string &column)
{
	std::vector<double> figures;
	for (const row &fields : rows) {
		const auto found = fields.find(key);
		const auto figure = fields.find(column);
		if (found != fields.end() && found->second == value && figure != fields.end())
			figures.push_back(std::strtod(figure->second.c_str(), nullptr));
	}
	return figures;
}

// top's processor lines of each of its screens, "%Cpu3  : 30.0 us,  0.1 sy,
// 0.0 ni, ...", two to a line: the figure before `mode` ("us", "ni"), by
// screen, for processor `cpu`.
std::vector<double> top_processor(const std::string &text, int cpu, const std::string &mode)
{
	std::vector<double> figures;
	const std::string label = "%Cpu" + std::to_string(cpu);
	size_t at = 0;
	while ((at = text.find(label, at)) != std::string::npos) {
		at += label.size();
		if (text[at] != ' ' && text[at] != ':')
			continue;
		const size_t end = text.find(" st", at);
		const size_t mark = text.find(" " + mode + ",", at);
		if (end == std::string::npos || mark == std::string::npos || mark > end)
			continue;
		// The figure ends where the mode's name begins.
		const size_t begin = text.find_last_of(":,", mark);
		figures.push_back(std::strtod(text.c_str() + begin + 1, nullptr));
	}
	return figures;
}

// Before a meter of the processors' time: it wakes on time where it may,
// reads the C locale's figures and no user's settings.
command console_meter()
{
	const command plain = {"env", "-u", "XDG_CONFIG_HOME", "LC_ALL=C", "HOME=/nonexistent"};
	return is_root() ? plain + command{"chrt", "--fifo", "50"} : plain;
}

std::string fixed(double value)
{
	std::ostringstream text;
	text.precision(2);
	text << std::fixed << value;
	return text.str();
}

// A processor's figure on a meter of the machine's processors, in percent
// of that processor, at `rate`: the program's worker there, and whatever
// other work ran there too, as the test measured them in its window,
// `there`. The scheduler may move a worker for part of a busy phase to
// another processor of the set (the program's part of one processor read
// 26.8 to 32.6 at 30 in windows of 4 s, the set's total the rate), so the
// meter may read the program's part where it is above or below the rate,
// and no further. Where the set was busy, other work on one processor moves
// its worker onto another, beside that one's own: the upper bound counts
// the set's other work then, and the lower one is dropped.
void expect_processor_at_rate(const std::string &meter, int cpu, double percent, const load &used,
                              const processor_work &there, int rate)
{
	const std::string beside = "the program's part " + fixed(100 * there.program) + ", beside " +
	                           fixed(there.others) + " processors of other work there, " +
	                           fixed(used.others) + " on the set and " + fixed(used.steal) +
	                           " of steal (" + used.other_tasks + ")";
	std::cout << meter << " CPU " << cpu << ": " << fixed(percent) << " %\n";
	const bool known = room_known(used);
	const double most = std::max<double>(rate, 100 * there.program);
	EXPECT_LT(percent, most + meter_tolerance + 100 * (known ? there.others : used.others))
	        << meter << " of CPU " << cpu << " at rate " << rate << ", " << beside;
	const double least = std::min(processor_room(used, cpu, there.others, rate), 100 * there.program);
	if (known) {
		EXPECT_GT(percent, least - meter_tolerance)
		        << meter << " of CPU " << cpu << " at rate " << rate << ", " << beside;
		log_bound("kept",
		          meter + " of CPU " + std::to_string(cpu) + ": " + fixed(percent) + " %, " + beside);
	} else {
		std::cout << meter << " CPU " << cpu << ": lower bound dropped, " << beside << "\n";
		log_bound("dropped",
		          meter + " of CPU " + std::to_string(cpu) + ": " + fixed(percent) + " %, " + beside);
	}
}

// A mode that the program's time is not booked under, on the same kind of
// meter: what other work there, or the set's beside a worker moved, left.
void expect_processor_unused(const std::string &meter, int cpu, double percent, const load &used,
                             const processor_work &there)
{
	std::cout << meter << " CPU " << cpu << ": " << fixed(percent) << " %\n";
	const double others = room_known(used) ? there.others : used.others;
	EXPECT_LT(percent, unused_mode_points + 100 * others)
	        << meter << " of CPU " << cpu << ", beside " << fixed(there.others)
	        << " processors of other work there, " << fixed(used.others) << " on the set ("
	        << used.other_tasks << ")";
}

// A process's figure in percent of one processor, its threads summed, as
// pidstat and top's process list give it: `workers` times the rate.
void expect_process_at_rate(const std::string &meter, double percent, const load &used, int workers, int rate)
{
	const double expected = rate * workers;
	std::cout << meter << ": " << fixed(percent) << " % of one processor, for " << expected << "\n";
	EXPECT_LT(percent, expected + meter_tolerance)
	        << meter << ", " << workers << " workers at rate " << rate;
	if (room_known(used)) {
		EXPECT_GT(percent, workers * room_for_rate(used, workers, rate) - meter_tolerance)
		        << meter << ", " << workers << " workers at rate " << rate << ", beside "
		        << fixed(used.others) << " processors of other work (" << used.other_tasks << ")";
		log_bound("kept", meter + ": " + fixed(percent) + " % at " + fixed(expected));
	} else {
		const std::string beside =
		        fixed(used.others) + " processors of other work (" + used.other_tasks + ")";
		std::cout << meter << ": lower bound dropped beside " << beside << "\n";
		log_bound("dropped", meter + ": " + fixed(percent) + " %, beside " + beside);
	}
}

// PromQL's rate of the counter of `mode` over the window that ends at `end`.
std::string rate_of(const std::string &mode)
{
	return "rate(node_cpu_seconds_total{mode=\"" + mode + "\"}[" + std::to_string(window_seconds) + "s])";
}

// A run of the program on the first four processors it may use, read by
// Prometheus and the console meters over `windows` windows.
struct live_run {
	std::vector<int> cpus;
	int rate;
	std::vector<load> used; // by window, measured by the test itself
	// By window, what ran on each processor, by number.
	std::vector<std::map<int, processor_work>> work_there;
	std::vector<double> ends; // each window's end, in seconds since the epoch
	std::string top, mpstat, pidstat;
	pid_t pid;
};

live_run run_read_live(const command &arguments, int windows)
{
	live_run live{};
	const std::string set = first_cpus(4);
	live.cpus = cpu_numbers(set);
	live.rate = std::stoi(arguments.front());
	const pid_t pid = start(command{"taskset", "--cpu-list", set, binary()} + arguments);
	live.pid = pid;
	EXPECT_TRUE(wait_for_threads(pid, threads_with(static_cast<int>(live.cpus.size())), 5))
	        << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));

	const std::string interval = std::to_string(window_seconds);
	const std::string count = std::to_string(windows);
	const double begin = unix_seconds();
	const pid_t top =
	        start(console_meter() + command{"top", "-b", "-1", "-w", "512", "-d", interval, "-n",
	                                        std::to_string(windows + 1), "-p", std::to_string(pid)});
	const pid_t mpstat = start(console_meter() + command{"mpstat", "-P", set, interval, count});
	const pid_t pidstat =
	        start(console_meter() + command{"pidstat", "-u", "-p", std::to_string(pid), interval, count});
	for (int window = 0; window < windows; window++) {
		time_by_processor program_by_cpu(pid);
		live.used.push_back(measure_load(pid, set, window_seconds));
		live.work_there.push_back(work_by_processor(live.used.back(), program_by_cpu.shares()));
		live.ends.push_back(begin + window_seconds * (window + 1));
	}
	live.top = finish(top).out;
	live.mpstat = finish(mpstat).out;
	live.pidstat = finish(pidstat).out;
	// The scrape that closes the last window, stored.
	std::this_thread::sleep_for(std::chrono::milliseconds(scrape_seconds * 1500));
	EXPECT_EQ(stop_and_expect(pid).out, "");
	return live;
}

// Prometheus's rate of `mode` for each processor of the set over window
// `window`, with a series found for each.
std::map<int, double> rates(const scraped_node &node, const live_run &live, const std::string &mode,
                            int window)
{
	std::map<int, double> found = node.by_cpu(rate_of(mode), live.ends[window]);
	for (const int cpu : live.cpus) {
		EXPECT_EQ(found.count(cpu), 1U) << "no series of mode " << mode << " for CPU " << cpu << ": "
		                                << node.answer(rate_of(mode), live.ends[window]);
	}
	return found;
}

TEST(live_meters, dashboards_and_consoles_read_the_rate_as_user_time)
{
	scraped_node node(scrape_seconds);
	ASSERT_TRUE(node.wait_for_first_scrape(20)) << node.logs();
	// As root, the default increment, as in use: its time is user time.
	const command arguments = is_root() ? command{"30"} : command{"30", "0"};
	// One window: a second one reads the same load again, and would fail
	// only where the first does.
	const live_run live = run_read_live(arguments, 1);
	const int workers = static_cast<int>(live.cpus.size());
	const auto top_rows = table_rows(live.top, "%CPU");
	const auto top_process = column_of(top_rows, "PID", std::to_string(live.pid), "%CPU");
	const auto mpstat_rows = table_rows(live.mpstat, "%usr");
	const auto pidstat_rows = table_rows(live.pidstat, "%CPU");
	const auto pidstat_process = column_of(pidstat_rows, "PID", std::to_string(live.pid), "%CPU");
	// top's first screen counts from its start; each later one, a window.
	ASSERT_EQ(top_process.size(), live.used.size() + 1) << live.top;
	// The windows and then their average.
	ASSERT_EQ(pidstat_process.size(), live.used.size() + 1) << live.pidstat;

	for (size_t window = 0; window < live.used.size(); window++) {
		const load &used = live.used[window];
		const std::map<int, processor_work> &work = live.work_there[window];
		std::cout << "window " << window + 1 << ":\n";
		expect_load_at_rate(used, workers, live.rate);
		const auto user = rates(node, live, "user", static_cast<int>(window));
		const auto system = rates(node, live, "system", static_cast<int>(window));
		const auto nice = rates(node, live, "nice", static_cast<int>(window));
		for (const int cpu : live.cpus) {
			expect_processor_at_rate("node-exporter's mode=\"user\"", cpu, 100 * user.at(cpu),
			                         used, work.at(cpu), live.rate);
			expect_processor_unused("node-exporter's mode=\"system\"", cpu, 100 * system.at(cpu),
			                        used, work.at(cpu));
			expect_processor_unused("node-exporter's mode=\"nice\"", cpu, 100 * nice.at(cpu),
			                        used, work.at(cpu));

			const auto top_user = top_processor(live.top, cpu, "us");
			ASSERT_EQ(top_user.size(), live.used.size() + 1) << "CPU " << cpu << ": " << live.top;
			expect_processor_at_rate("top's us", cpu, top_user[window + 1], used, work.at(cpu),
			                         live.rate);
			expect_processor_unused("top's sy", cpu,
			                        top_processor(live.top, cpu, "sy")[window + 1], used,
			                        work.at(cpu));

			const auto mpstat_user = column_of(mpstat_rows, "CPU", std::to_string(cpu), "%usr");
			const auto mpstat_system = column_of(mpstat_rows, "CPU", std::to_string(cpu), "%sys");
			ASSERT_EQ(mpstat_user.size(), live.used.size() + 1)
			        << "CPU " << cpu << ": " << live.mpstat;
			expect_processor_at_rate("mpstat's %usr", cpu, mpstat_user[window], used,
			                         work.at(cpu), live.rate);
			expect_processor_unused("mpstat's %sys", cpu, mpstat_system[window], used,
			                        work.at(cpu));
			// A busy share that counts the steal as busy is the rate plus the steal.
			const auto mpstat_idle = column_of(mpstat_rows, "CPU", std::to_string(cpu), "%idle");
			const auto mpstat_steal =
			        column_of(mpstat_rows, "CPU", std::to_string(cpu), "%steal");
			ASSERT_EQ(mpstat_idle.size(), mpstat_steal.size())
			        << "CPU " << cpu << ": " << live.mpstat;
			expect_processor_at_rate("mpstat's 100 - %idle, less its %steal", cpu,
			                         100 - mpstat_idle[window] - mpstat_steal[window], used,
			                         work.at(cpu), live.rate);
		}
		expect_process_at_rate("top's %CPU of the process", top_process[window + 1], used, workers,
		                       live.rate);
		expect_process_at_rate("pidstat's %CPU", pidstat_process[window], used, workers, live.rate);
	}
}

// A positive increment, which needs no privilege: the kernel books the
// time of a niced process as nice time, not user time.
TEST(live_meters, a_positive_increment_reads_as_nice_time)
{
	scraped_node node(scrape_seconds);
	ASSERT_TRUE(node.wait_for_first_scrape(20)) << node.logs();
	const live_run live = run_read_live({"30", "5"}, 1);
	const auto mpstat_rows = table_rows(live.mpstat, "%nice");
	const load &used = live.used[0];
	const std::map<int, processor_work> &work = live.work_there[0];
	expect_load_at_rate(used, static_cast<double>(live.cpus.size()), live.rate);
	const auto nice = rates(node, live, "nice", 0);
	const auto user = rates(node, live, "user", 0);
	for (const int cpu : live.cpus) {
		expect_processor_at_rate("node-exporter's mode=\"nice\"", cpu, 100 * nice.at(cpu), used,
		                         work.at(cpu), live.rate);
		expect_processor_unused("node-exporter's mode=\"user\"", cpu, 100 * user.at(cpu), used,
		                        work.at(cpu));

		const auto top_nice = top_processor(live.top, cpu, "ni");
		ASSERT_EQ(top_nice.size(), 2U) << "CPU " << cpu << ": " << live.top;
		expect_processor_at_rate("top's ni", cpu, top_nice[1], used, work.at(cpu), live.rate);
		expect_processor_unused("top's us", cpu, top_processor(live.top, cpu, "us")[1], used,
		                        work.at(cpu));

		const auto mpstat_nice = column_of(mpstat_rows, "CPU", std::to_string(cpu), "%nice");
		ASSERT_EQ(mpstat_nice.size(), 2U) << "CPU " << cpu << ": " << live.mpstat;
		expect_processor_at_rate("mpstat's %nice", cpu, mpstat_nice[0], used, work.at(cpu),
		                         live.rate);
	}
	const auto pidstat_process =
	        column_of(table_rows(live.pidstat, "%CPU"), "PID", std::to_string(live.pid), "%CPU");
	ASSERT_EQ(pidstat_process.size(), 2U) << live.pidstat;
	expect_process_at_rate("pidstat's %CPU", pidstat_process[0], used, static_cast<int>(live.cpus.size()),
	                       live.rate);
}

} // namespace
