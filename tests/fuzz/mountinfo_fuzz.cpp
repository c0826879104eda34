// The cgroup reader on any mount table, for a process in cgroups /a of
// both hierarchies whose folders hold limits at the usual mount points.
#include "cgroup_tree_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	return read_and_check({{"proc/self/cgroup", "2:cpu,cpuacct:/a\n0::/a\n"},
	                       {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"},
	                       {"sys/fs/cgroup/unified/a/cpu.max", "50000 100000\n"},
	                       {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "250000\n"},
	                       {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
	                      {{"proc/self/mountinfo", input}});
}
