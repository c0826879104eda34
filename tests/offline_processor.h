// A processor taken offline for a test and brought back online at the end
// whatever happens, and, where a run was killed before its end, by the next
// run or the cleanup test after it. Needs root.
#ifndef STEADYLOAD_TESTS_OFFLINE_PROCESSOR_H
#define STEADYLOAD_TESTS_OFFLINE_PROCESSOR_H

#include <string>
#include <utility>
#include <vector>

// A processor that goes offline leaves every cgroup v1 cpuset, and coming
// back it rejoins only the root one, so the CPU lists of all cpusets are
// kept when this is made and written back at its end, parents first. They
// are kept in left_offline_record too, until that end: a run killed at its
// timeout never reaches it.
struct offline_processor {
	std::string online;
	std::vector<std::pair<std::string, std::string>> cpusets;

	explicit offline_processor(int cpu);
	offline_processor(const offline_processor &) = delete;
	offline_processor &operator=(const offline_processor &) = delete;
	~offline_processor();
	// Brings the processor online or takes it offline; false on failure.
	bool set(bool up) const;
};

// Where an offline_processor keeps what it will restore, while it lives: in
// /run, which a reboot empties, as it brings every processor online.
extern const char *const left_offline_record;

// Brings back online the processor that a killed run left offline, with
// the cpusets' CPU lists as they were, and removes the record; what it
// did, or "" where nothing was left.
std::string restore_left_offline();

// The last processor of the first `count` this test may run on, or -1.
int last_of_first_cpus(int count);

#endif
