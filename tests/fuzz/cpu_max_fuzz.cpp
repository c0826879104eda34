// The cgroup reader on any cgroup v2 cpu.max file, of the process's cgroup
// /a below a root cgroup that has none.
#include "cgroup_tree_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	return read_and_check(
	        {{"proc/self/cgroup", "0::/a\n"},
	         {"proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime "
	                                 "shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"}},
	        {{"sys/fs/cgroup/a/cpu.max", input}});
}
