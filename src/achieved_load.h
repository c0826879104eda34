// What the program achieved over a stretch of time, for the status line: its
// own processor time over the wall time, as a share of the processors or of
// the quota that the line names, and, from /proc/stat, what the hypervisor
// (steal) and other work took of the processors it may run on. Nothing here
// allocates or prints.
#ifndef STEADYLOAD_ACHIEVED_LOAD_H
#define STEADYLOAD_ACHIEVED_LOAD_H

#include <cstddef>
#include <cstdint>

#include <sched.h>

// What the process and its processors had used at one moment.
struct load_reading {
	// The monotonic clock and the process's own processor clock, in seconds.
	double wall;
	double own;
	// Clock ticks of /proc/stat, summed over the processors of the affinity
	// mask that it lists (those online): all of them, the steal, and those
	// busy with work (neither idle, waiting for I/O nor stolen).
	std::uint64_t total;
	std::uint64_t steal;
	std::uint64_t busy;
	std::int32_t processors; // the processors summed
	// Whether the clocks were read, and whether /proc/stat was too.
	bool clocks_read;
	bool ticks_read;
};

// What was achieved between two readings, in percent.
struct achieved_load {
	// The process's own processor time, of the processors or the quota that
	// the status line names.
	double own;
	// Whether the shares below could be read: /proc/stat hidden (systemd's
	// ProcSubset=pid) or unreadable at either end leaves them out.
	bool causes_known;
	// Of the time of the processors summed: what the hypervisor took, and
	// what work other than the process's used.
	double steal;
	double others;
};

// Reads the clocks and /proc/stat for the processors of the affinity mask,
// which holds `capacity` processors. False when the clocks could not be
// read; /proc/stat that could not sets `ticks_read` false alone.
bool read_load(std::int32_t capacity, load_reading *reading);

// Sums the processor lines ("cpu3 ...") of a file laid out as /proc/stat for
// the processors in `mask`, of `mask_bytes` bytes, into `reading`'s ticks.
// False when the file cannot be read or holds none of them.
bool read_processor_ticks(const char *path, const cpu_set_t *mask, std::size_t mask_bytes,
                          load_reading *reading);

// What was achieved from `from` to `to` on `base` processors (the quota
// where it is what the status line names).
achieved_load achieved_between(const load_reading &from, const load_reading &to, double base);

// Room for the longest text of describe_achieved().
constexpr std::size_t longest_achieved = 128;

// What the status line adds: ": 29.98 % over the last minute"; where that
// falls more than a point short of `rate`, ", 4.90 points short: steal took
// 6.20 %, other work 0.10 %", the larger of the two named first, or ", 4.90
// points short" where the causes are not known.
void describe_achieved(char *text, std::size_t size, std::int32_t rate, const achieved_load &got);

#endif
