// How many processors this process may use: the online ones, capped by its
// affinity mask and by the CPU bandwidth limits of its cgroups.
//
// These are the kernel's own accounts. Whatever cannot be read, or reads as
// nonsense, sets no limit: the count then falls back to what is known.
#include "worker.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <sys/sysinfo.h>

namespace {

// Far above any kernel's processor limit; only ends a mask that never fits.
constexpr int largest_mask = 1 << 20;
constexpr int decimal = 10;
// A limit file holds one short line of two numbers at most.
constexpr int limit_line_size = 128;
// A mount's line in /proc/self/mountinfo: the fields before its optional
// ones, and room for far more optional ones than the kernel writes.
constexpr int first_optional_field = 6;
constexpr int mount_fields = 32;

// Processors in the affinity mask, or 0 when it cannot be read.
std::int32_t affinity_processors()
{
	// The kernel refuses a mask smaller than its own, which may be larger
	// than the processors configured; grow it until it fits.
	for (int size = get_nprocs_conf(); size > 0 && size <= largest_mask; size *= 2) {
		cpu_set_t *mask = CPU_ALLOC(size);
		if (mask == nullptr)
			return 0;
		const std::size_t bytes = CPU_ALLOC_SIZE(size);
		const int result = sched_getaffinity(0, bytes, mask);
		const int error = errno;
		const int count = result == 0 ? CPU_COUNT_S(bytes, mask) : 0;
		CPU_FREE(mask);
		if (result == 0)
			return count;
		if (error != EINVAL)
			return 0;
	}
	return 0;
}

// Reads a whole positive or negative decimal number that ends the text or
// is followed by a blank; false for anything else.
bool parse_whole_number(const char *text, long long *value, const char **rest)
{
	char *end = nullptr;
	errno = 0;
	*value = std::strtoll(text, &end, decimal);
	if (end == text || errno != 0 || (*end != '\0' && *end != ' ' && *end != '\n'))
		return false;
	*rest = end;
	return true;
}

// The first line of a limit file in a cgroup's folder, or false when it
// cannot be read.
bool read_limit_file(const char *folder, const char *name, char *line, int size)
{
	char path[PATH_MAX];
	if (std::snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path))
		return false;
	FILE *file = std::fopen(path, "re");
	if (file == nullptr)
		return false;
	const bool got = std::fgets(line, size, file) != nullptr;
	(void)std::fclose(file);
	return got;
}

// A cgroup v2 limit: "QUOTA PERIOD" in microseconds, or "max PERIOD".
double v2_limit(const char *folder)
{
	char line[limit_line_size];
	long long quota = 0;
	long long period = 0;
	const char *rest = line;
	if (!read_limit_file(folder, "cpu.max", line, sizeof line) ||
	    !parse_whole_number(line, &quota, &rest) || *rest != ' ' ||
	    !parse_whole_number(rest + 1, &period, &rest) || quota <= 0 || period <= 0)
		return 0;
	return static_cast<double>(quota) / static_cast<double>(period);
}

// A cgroup v1 limit: the quota, -1 for none, and the period, each in its
// own file in microseconds.
double v1_limit(const char *folder)
{
	char line[limit_line_size];
	long long quota = 0;
	long long period = 0;
	const char *rest = line;
	if (!read_limit_file(folder, "cpu.cfs_quota_us", line, sizeof line) ||
	    !parse_whole_number(line, &quota, &rest) || quota <= 0 ||
	    !read_limit_file(folder, "cpu.cfs_period_us", line, sizeof line) ||
	    !parse_whole_number(line, &period, &rest) || period <= 0)
		return 0;
	return static_cast<double>(quota) / static_cast<double>(period);
}

// The tighter of two limits in processors, where 0 is none.
double tighter(double limit, double other)
{
	if (limit == 0)
		return other;
	if (other == 0)
		return limit;
	return limit < other ? limit : other;
}

// Whether a comma-separated list holds the name as one of its items.
bool lists(const char *list, const char *name)
{
	const std::size_t length = std::strlen(name);
	for (const char *item = list;; item++) {
		if (std::strncmp(item, name, length) == 0 && (item[length] == ',' || item[length] == '\0'))
			return true;
		item = std::strchr(item, ',');
		if (item == nullptr)
			return false;
	}
}

// Whether a line of /proc/self/mountinfo mounts the hierarchy: the unified
// one for v2, else the v1 one with the cpu controller; if so, the part of
// the hierarchy mounted (its root) and where. The line is split in place.
bool mounts_hierarchy(char *line, bool v2, const char **root, const char **point)
{
	// ID PARENT DEVICE ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
	char *fields[mount_fields];
	int count = 0;
	char *rest = nullptr;
	for (char *field = strtok_r(line, " \n", &rest); field != nullptr && count < mount_fields;
	     field = strtok_r(nullptr, " \n", &rest))
		fields[count++] = field;
	int dash = first_optional_field;
	while (dash < count && std::strcmp(fields[dash], "-") != 0)
		dash++;
	if (dash + 3 >= count)
		return false;
	const char *type = fields[dash + 1];
	const char *super_options = fields[dash + 3];
	if (v2 ? std::strcmp(type, "cgroup2") != 0
	       : std::strcmp(type, "cgroup") != 0 || !lists(super_options, "cpu"))
		return false;
	*root = fields[3];
	*point = fields[4];
	return true;
}

// The cgroup at `cgroup` in its hierarchy, as a folder under the mount point
// of that hierarchy; v2 is the unified hierarchy, else the v1 hierarchy with
// the cpu controller. False when no mount shows it.
bool cgroup_folder(const char *cgroup, bool v2, char *folder, std::size_t size, std::size_t *mount_length)
{
	// A cgroup outside the namespace's root has no folder in its mounts.
	if (std::strncmp(cgroup, "/..", 3) == 0)
		return false;
	FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr)
		return false;
	bool found = false;
	char *line = nullptr;
	std::size_t capacity = 0;
	while (!found && getline(&line, &capacity, mounts) != -1) {
		const char *root = nullptr;
		const char *point = nullptr;
		if (!mounts_hierarchy(line, v2, &root, &point))
			continue;
		// A mount of a part of the hierarchy shows only the cgroups below its
		// root; inside a cgroup namespace that root is the container's own.
		const std::size_t root_length = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
		if (std::strncmp(cgroup, root, root_length) != 0 ||
		    (cgroup[root_length] != '/' && cgroup[root_length] != '\0'))
			continue;
		// The root cgroup's folder is the mount point itself.
		const char *below = std::strcmp(cgroup + root_length, "/") == 0 ? "" : cgroup + root_length;
		const int written = std::snprintf(folder, size, "%s%s", point, below);
		found = written > 0 && static_cast<std::size_t>(written) < size;
		*mount_length = std::strlen(point);
	}
	std::free(line);
	(void)std::fclose(mounts);
	return found;
}

// The tightest limit of a cgroup and of each of its ancestors that the
// mount shows, in processors; 0 when none of them has one.
double tightest_limit(const char *cgroup, bool v2)
{
	char folder[PATH_MAX];
	std::size_t mount_length = 0;
	if (!cgroup_folder(cgroup, v2, folder, sizeof folder, &mount_length))
		return 0;
	double tightest = 0;
	for (;;) {
		tightest = tighter(tightest, v2 ? v2_limit(folder) : v1_limit(folder));
		char *last_slash = std::strrchr(folder, '/');
		if (last_slash == nullptr || static_cast<std::size_t>(last_slash - folder) < mount_length)
			return tightest;
		*last_slash = '\0';
	}
}

} // namespace

double cpu_quota()
{
	FILE *cgroups = std::fopen("/proc/self/cgroup", "re");
	if (cgroups == nullptr)
		return 0;
	double tightest = 0;
	char *line = nullptr;
	std::size_t capacity = 0;
	while (getline(&line, &capacity, cgroups) != -1) {
		// ID:CONTROLLERS:PATH, where v2 has ID 0 and no controllers.
		char *controllers = std::strchr(line, ':');
		char *path = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
		if (path == nullptr)
			continue;
		*path++ = '\0';
		controllers++;
		path[std::strcspn(path, "\n")] = '\0';
		const bool v2 = std::strncmp(line, "0:", 2) == 0 && *controllers == '\0';
		if (!v2 && !lists(controllers, "cpu"))
			continue;
		tightest = tighter(tightest, tightest_limit(path, v2));
	}
	std::free(line);
	(void)std::fclose(cgroups);
	return tightest;
}

std::int32_t usable_processors(double quota)
{
	std::int32_t count = get_nprocs();
	const std::int32_t in_mask = affinity_processors();
	if (in_mask > 0 && in_mask < count)
		count = in_mask;
	if (quota > 0 && std::ceil(quota) < count)
		count = static_cast<std::int32_t>(std::ceil(quota));
	return count > 0 ? count : 1;
}
