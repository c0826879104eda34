// The cgroup reader on any pair of cgroup v1 limit files, of the process's
// cgroup /a in the cpu hierarchy. The input is the quota file, a unit
// separator (0x1f), and the period file; without one, the period file is
// empty.
#include "cgroup_tree_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string input(reinterpret_cast<const char *>(data), size);
	const std::size_t separator = input.find('\x1f');
	const std::string period = separator == std::string::npos ? "" : input.substr(separator + 1);
	return read_and_check(
	        {{"proc/self/cgroup", "3:cpu:/a\n"},
	         {"proc/self/mountinfo", "33 32 0:33 / /sys/fs/cgroup/cpu rw,nosuid,nodev,noexec,"
	                                 "relatime shared:9 - cgroup cgroup rw,cpu\n"}},
	        {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", input.substr(0, separator)},
	         {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", period}});
}
