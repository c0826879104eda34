// The program's own processor time over a stretch of wall time, and what
// steal and other work took of its processors, from /proc/stat.
#include "achieved_load.h"
#include "kernel_lines.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Far above any kernel's processor limit (8192 at most), as in
// usable_processors.cpp.
constexpr int largest_mask = 8192;
constexpr double ns_per_second = 1e9;
constexpr double percent = 100;
// A shortfall of more than this many points is named, with its causes.
constexpr double short_by = 1;

// user, nice, system, idle, iowait, irq, softirq, steal: the fields of a
// processor's line that make up its time (guest time is in user already).
enum tick_field {
	user_ticks,
	nice_ticks,
	system_ticks,
	idle_ticks,
	iowait_ticks,
	irq_ticks,
	softirq_ticks,
	steal_ticks,
	fields
};
// Kernels before 2.6.11 gave no steal, and a field left out counts 0.
constexpr int fewest_fields = idle_ticks + 1;

bool read_clock(clockid_t clock, double *seconds)
{
	timespec now{};
	if (clock_gettime(clock, &now) != 0)
		return false;
	*seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / ns_per_second;
	return true;
}

// The processor's number and its time by field, from a line "cpu3 1 2 3 ...";
// false for any other line, the machine's sum ("cpu ") among them.
bool processor_line(const char *line, unsigned long *cpu, std::uint64_t ticks[fields])
{
	if (line[0] != 'c' || line[1] != 'p' || line[2] != 'u' || line[3] < '0' || line[3] > '9')
		return false;
	char *end = nullptr;
	*cpu = std::strtoul(line + 3, &end, 10);
	const char *at = end;
	int found = 0;
	for (; found < fields; found++) {
		ticks[found] = std::strtoull(at, &end, 10);
		if (end == at)
			break;
		at = end;
	}
	for (int i = found; i < fields; i++)
		ticks[i] = 0;
	return found >= fewest_fields;
}

} // namespace

bool read_processor_ticks(const char *path, const cpu_set_t *mask, std::size_t mask_bytes,
                          load_reading *reading)
{
	reading->total = 0;
	reading->steal = 0;
	reading->busy = 0;
	reading->processors = 0;
	line_reader lines;
	if (!open_lines(path, &lines))
		return false;
	char *line = nullptr;
	while (next_line(&lines, &line)) {
		unsigned long cpu = 0;
		std::uint64_t ticks[fields];
		if (!processor_line(line, &cpu, ticks) || cpu >= mask_bytes * 8 ||
		    !CPU_ISSET_S(cpu, mask_bytes, mask))
			continue;
		for (const std::uint64_t field : ticks)
			reading->total += field;
		reading->steal += ticks[steal_ticks];
		reading->busy += ticks[user_ticks] + ticks[nice_ticks] + ticks[system_ticks] +
		                 ticks[irq_ticks] + ticks[softirq_ticks];
		reading->processors++;
	}
	const bool failed = lines.failed;
	close_lines(&lines);
	return !failed && reading->processors > 0;
}

bool read_load(std::int32_t capacity, load_reading *reading)
{
	reading->clocks_read = read_clock(CLOCK_MONOTONIC, &reading->wall) &&
	                       read_clock(CLOCK_PROCESS_CPUTIME_ID, &reading->own);
	reading->ticks_read = false;
	if (!reading->clocks_read)
		return false;
	cpu_set_t mask[largest_mask / CPU_SETSIZE];
	const std::size_t bytes = CPU_ALLOC_SIZE(capacity < largest_mask ? capacity : largest_mask);
	if (sched_getaffinity(0, bytes, mask) != 0)
		return true;
	reading->ticks_read = read_processor_ticks("/proc/stat", mask, bytes, reading);
	return true;
}

achieved_load achieved_between(const load_reading &from, const load_reading &to, double base)
{
	achieved_load got{};
	const double wall = to.wall - from.wall;
	const double own = to.own - from.own;
	if (wall <= 0 || base <= 0)
		return got;
	got.own = percent * own / (wall * base);
	// The same processors at both ends, and counters that only grew; a
	// processor that went on or off line meanwhile makes the sums unlike.
	got.causes_known = from.ticks_read && to.ticks_read && from.processors == to.processors &&
	                   to.total > from.total && to.steal >= from.steal && to.busy >= from.busy;
	if (!got.causes_known)
		return got;
	const auto total = static_cast<double>(to.total - from.total);
	got.steal = percent * static_cast<double>(to.steal - from.steal) / total;
	// The busy time less the process's own, both of the processors summed.
	const double own_there = percent * own / (wall * to.processors);
	got.others = percent * static_cast<double>(to.busy - from.busy) / total - own_there;
	if (got.others < 0)
		got.others = 0;
	return got;
}

void describe_achieved(char *text, std::size_t size, std::int32_t rate, const achieved_load &got)
{
	const double shortfall = rate - got.own;
	if (shortfall <= short_by)
		(void)std::snprintf(text, size, ": %.2f %% over the last minute", got.own);
	else if (!got.causes_known)
		(void)std::snprintf(text, size, ": %.2f %% over the last minute, %.2f points short", got.own,
		                    shortfall);
	else {
		// The larger of the two causes is named first.
		const bool steal_first = got.steal >= got.others;
		(void)std::snprintf(
		        text, size,
		        ": %.2f %% over the last minute, %.2f points short: %s took %.2f %%, %s %.2f %%",
		        got.own, shortfall, steal_first ? "steal" : "other work",
		        steal_first ? got.steal : got.others, steal_first ? "other work" : "steal",
		        steal_first ? got.others : got.steal);
	}
}
