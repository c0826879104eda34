// The processors online, capped by the affinity mask and by the CPU quota
// of the process's cgroups. Whatever cannot be read sets no limit: the count
// then falls back to what is known.
#include "usable_processors.h"
#include "cgroup_quota.h"

#include <cerrno>
#include <cmath>
#include <cstddef>

#include <sched.h>
#include <sys/sysinfo.h>

namespace {

// Far above any kernel's processor limit (8192 at most).
constexpr int largest_mask = 8192;

// Processors in the affinity mask, which the kernel accepts at `capacity`
// processors; false when it cannot be read.
bool affinity_processors(std::int32_t capacity, std::int32_t *count)
{
	cpu_set_t mask[largest_mask / CPU_SETSIZE];
	const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
	if (sched_getaffinity(0, bytes, mask) != 0)
		return false;
	*count = CPU_COUNT_S(bytes, mask);
	return true;
}

} // namespace

std::int32_t processor_capacity()
{
	// The kernel refuses a mask smaller than its own, which may be larger
	// than the processors configured; grow it until it fits.
	cpu_set_t mask[largest_mask / CPU_SETSIZE];
	int size = get_nprocs_conf();
	if (size < 1)
		size = 1;
	if (size > largest_mask)
		size = largest_mask;
	while (size < largest_mask && sched_getaffinity(0, CPU_ALLOC_SIZE(size), mask) != 0 &&
	       errno == EINVAL)
		size *= 2;
	const std::size_t mask_processors = CPU_ALLOC_SIZE(size) * 8;
	return mask_processors < largest_mask ? static_cast<std::int32_t>(mask_processors) : largest_mask;
}

bool read_processor_limits(std::int32_t capacity, processor_limits *limits)
{
	double quota = 0;
	bool read_all = read_cpu_quota("/", &quota);
	const std::int32_t online = get_nprocs();
	std::int32_t in_mask = 0;
	if (!affinity_processors(capacity, &in_mask))
		read_all = false;
	limits->processors = processors_within(online, in_mask, quota, capacity);
	limits->quota = quota;
	return read_all;
}

std::int32_t processors_within(std::int32_t online, std::int32_t in_mask, double quota, std::int32_t capacity)
{
	std::int32_t count = online;
	if (in_mask > 0 && in_mask < count)
		count = in_mask;
	if (quota > 0 && std::ceil(quota) < count)
		count = static_cast<std::int32_t>(std::ceil(quota));
	if (count > capacity)
		count = capacity;
	return count > 0 ? count : 1;
}
