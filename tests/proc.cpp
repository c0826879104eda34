/*
 * Turns /proc text, affinity masks and the kernel's clocks into numbers that tests can compare.
 * Every per-process figure taken from a stat line goes through one splitter, stat_fields(), and
 * relies on its index offset. The processor figures build on CPU sets: machine_time_by_cpu()
 * parses /proc/stat, machine_time() sums its result, and steal_seconds() asks that sum for a set
 * of one. Nothing is kept between calls, and the times are running totals, so the use over a
 * window is the difference of two readings.
 */
#include "proc.h"

#include "program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::vector<std::string> stat_fields(const std::string &line)
{
	std::vector<std::string> fields;
	// The last parenthesis ends the name, even for one like "a) b". Field n of the line is then
	// fields[n - 3].
	const auto close = line.rfind(')');
	if (close == std::string::npos)
		return fields;
	std::istringstream rest(line.substr(close + 1));
	for (std::string field; rest >> field;)
		fields.push_back(field);
	return fields;
}

int threads_with(int workers)
{
	return workers + 1 + (sanitizer() == "thread" ? 1 : 0);
}

int thread_count(pid_t pid)
{
	std::error_code error;
	int count = 0;
	// A process that is gone sets the error at once and counts as 0 threads.
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error))
		count++;
	return count;
}

bool wait_for_threads(pid_t pid, int threads, double timeout_seconds)
{
	const double deadline = now_seconds() + timeout_seconds;
	const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
	// Checked once even at a timeout of 0. The executable's name is compared too, since a wrapper
	// not yet past its exec may happen to have the same number of threads.
	do {
		std::error_code error;
		const auto target = fs::read_symlink(exe, error);
		if (!error && target.filename() == "steadyload" && thread_count(pid) == threads)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (now_seconds() < deadline);
	return false;
}

std::vector<int> thread_nice_values(pid_t pid)
{
	std::vector<int> values;
	std::error_code error;
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error)) {
		const auto fields = stat_fields(read_file(it->path().string() + "/stat"));
		// Niceness is field 19, hence index 16.
		if (fields.size() > 16)
			values.push_back(std::stoi(fields[16]));
	}
	return values;
}

int own_niceness()
{
	// -1 is a valid niceness as well as the error return, so only errno, cleared here, tells them
	// apart.
	errno = 0;
	return getpriority(PRIO_PROCESS, 0);
}

double process_cpu_seconds(pid_t pid)
{
	clockid_t clock = 0;
	timespec used{};
	if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
		return -1;
	return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

mode_seconds process_mode_seconds(pid_t pid)
{
	const auto fields = stat_fields(read_file("/proc/" + std::to_string(pid) + "/stat"));
	if (fields.size() < 13)
		fail("/proc/" + std::to_string(pid) + "/stat");
	// utime and stime are fields 14 and 15, in clock ticks.
	const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
	return {std::stod(fields[11]) / ticks_per_second, std::stod(fields[12]) / ticks_per_second};
}

int online_cpus()
{
	return get_nprocs();
}

int usable_cpus()
{
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof mask, &mask) != 0)
		fail("sched_getaffinity");
	// The mask may name processors that are offline: four in the mask with two online gives 2.
	return std::min(CPU_COUNT(&mask), online_cpus());
}

std::string first_cpus(int count)
{
	cpu_set_t mask;
	CPU_ZERO(&mask);
	if (sched_getaffinity(0, sizeof mask, &mask) != 0)
		return "";
	std::string list;
	// With processors 0, 2 and 3 in the mask, a count of 2 gives "0,2".
	for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; cpu++) {
		if (!CPU_ISSET(cpu, &mask))
			continue;
		list += (list.empty() ? "" : ",") + std::to_string(cpu);
		count--;
	}
	return list;
}

std::string own_cpus()
{
	return first_cpus(usable_cpus());
}

std::string cpu_list(const cpu_set_t &cpus)
{
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (!CPU_ISSET(cpu, &cpus))
			continue;
		int last = cpu;
		while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus))
			last++;
		list += (list.empty() ? "" : ",") + std::to_string(cpu) +
		        (last > cpu ? "-" + std::to_string(last) : "");
		// Resumes after the run: for 0 to 3 and 8, the first pass writes "0-3" and the next starts
		// at 4.
		cpu = last;
	}
	return list;
}

cpu_set_t cpu_set_of(const std::string &list)
{
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	std::istringstream items(list);
	for (std::string item; std::getline(items, item, ',');) {
		std::istringstream range(item);
		int first = -1;
		int last = -1;
		// Starts as a dash so that a lone number, which reads none, passes the check below; "5-2"
		// fails it.
		char dash = '-';
		range >> first;
		if (!(range >> dash >> last))
			last = first;
		if (first < 0 || last < first || last >= CPU_SETSIZE || dash != '-')
			fail("\"" + list + "\" is not a CPU list");
		for (int cpu = first; cpu <= last; cpu++)
			CPU_SET(static_cast<size_t>(cpu), &cpus);
	}
	if (CPU_COUNT(&cpus) == 0)
		fail("\"" + list + "\" names no processor");
	return cpus;
}

std::map<int, machine_ticks> machine_time_by_cpu(const cpu_set_t &cpus)
{
	std::istringstream lines(read_file("/proc/stat"));
	std::map<int, machine_ticks> by_cpu;
	for (std::string line; std::getline(lines, line);) {
		// "cpuN user nice system idle iowait irq softirq steal": guest time is in user already.
		if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
			continue;
		std::istringstream fields(line.substr(3));
		int cpu = 0;
		fields >> cpu;
		if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus))
			continue;
		// Counts itself as one processor for machine_time() to add up. An offline processor has no
		// line, so it gets no entry.
		machine_ticks ticks{0, 0, 0, 1};
		// "cpu2 10 0 5 80 3 0 1 1" gives total 100, idle 83 and steal 1. Stopping at eight fields
		// keeps guest time from being counted twice.
		for (int field = 0; field < 8; field++) {
			double value = 0;
			fields >> value;
			ticks.total += value;
			if (field == 3 || field == 4)
				ticks.idle += value;
			if (field == 7)
				ticks.steal += value;
		}
		by_cpu[cpu] = ticks;
	}
	return by_cpu;
}

machine_ticks machine_time(const cpu_set_t &cpus)
{
	machine_ticks sum{0, 0, 0, 0};
	for (const auto &[cpu, ticks] : machine_time_by_cpu(cpus)) {
		sum.total += ticks.total;
		sum.steal += ticks.steal;
		sum.idle += ticks.idle;
		sum.processors++;
	}
	return sum;
}

double steal_seconds(int cpu)
{
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	return machine_time(one).steal / static_cast<double>(sysconf(_SC_CLK_TCK));
}

process_times process_ticks(const cpu_set_t &cpus)
{
	process_times ticks;
	std::error_code error;
	for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
		const std::string name = it->path().filename().string();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		cpu_set_t allowed;
		CPU_ZERO(&allowed);
		// Fails for a process that ended since the directory was read, which is then left out.
		if (sched_getaffinity(std::stoi(name), sizeof allowed, &allowed) != 0)
			continue;
		// The mask only selects processes: the ticks kept are a process's whole time, including
		// what it ran on processors outside the set.
		CPU_AND(&allowed, &allowed, &cpus);
		if (CPU_COUNT(&allowed) == 0)
			continue;
		const std::string line = read_file(it->path().string() + "/stat");
		const auto open = line.find('(');
		const auto close = line.rfind(')');
		const auto fields = stat_fields(line);
		if (open == std::string::npos || close == std::string::npos || fields.size() < 13)
			continue;
		// utime and stime are fields 14 and 15.
		ticks[std::stoi(name)] = {line.substr(open + 1, close - open - 1),
		                          std::stod(fields[11]) + std::stod(fields[12])};
	}
	return ticks;
}
