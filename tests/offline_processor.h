// A processor taken offline for a test and brought back online at the end
// whatever happens. Needs root.
#ifndef STEADYLOAD_TESTS_OFFLINE_PROCESSOR_H
#define STEADYLOAD_TESTS_OFFLINE_PROCESSOR_H

#include <string>
#include <utility>
#include <vector>

// A processor that goes offline leaves every cgroup v1 cpuset, and coming
// back it rejoins only the root one, so the CPU lists of all cpusets are
// kept when this is made and written back at its end, parents first.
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

// The last processor of the first `count` this test may run on, or -1.
int last_of_first_cpus(int count);

#endif
