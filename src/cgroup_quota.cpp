// The cgroup limit files, found through the mount table, for the cgroups
// the process is in and their ancestors.
#include "cgroup_quota.h"
#include "kernel_lines.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A limit file holds one short line of two numbers at most.
constexpr std::size_t limit_line_size = 128;
// A mount's line in /proc/self/mountinfo: the fields before its optional
// ones, and room for far more optional ones than the kernel writes.
constexpr int first_optional_field = 6;
constexpr int mount_fields = 32;

// Reads a whole positive or negative decimal number that ends the text or
// is followed by a blank; false for anything else.
bool parse_whole_number(const char *text, long long *value, const char **rest)
{
	char *end = nullptr;
	errno = 0;
	*value = std::strtoll(text, &end, 10);
	if (end == text || errno != 0 || (*end != '\0' && *end != ' ' && *end != '\n'))
		return false;
	*rest = end;
	return true;
}

// The first line of a limit file in a cgroup's folder; a file that the
// cgroup does not have reads as an empty line. False when it cannot be read.
bool read_limit_file(int folder, const char *name, char *line, std::size_t size)
{
	line[0] = '\0';
	const int file = openat(folder, name, O_RDONLY | O_CLOEXEC);
	if (file == -1)
		return errno == ENOENT;
	const ssize_t got = read(file, line, size - 1);
	const bool read_it = got != -1;
	(void)close(file);
	if (read_it)
		line[got] = '\0';
	return read_it;
}

// A cgroup v2 limit: "QUOTA PERIOD" in microseconds, or "max PERIOD";
// 0 for none.
bool v2_limit(int folder, double *limit)
{
	char line[limit_line_size];
	long long quota = 0;
	long long period = 0;
	const char *rest = line;
	*limit = 0;
	if (!read_limit_file(folder, "cpu.max", line, sizeof line))
		return false;
	if (parse_whole_number(line, &quota, &rest) && *rest == ' ' &&
	    parse_whole_number(rest + 1, &period, &rest) && quota > 0 && period > 0)
		*limit = static_cast<double>(quota) / static_cast<double>(period);
	return true;
}

// A cgroup v1 limit: the quota, -1 for none, and the period, each in its
// own file in microseconds; 0 for none.
bool v1_limit(int folder, double *limit)
{
	char quota_line[limit_line_size];
	char period_line[limit_line_size];
	long long quota = 0;
	long long period = 0;
	const char *rest = quota_line;
	*limit = 0;
	if (!read_limit_file(folder, "cpu.cfs_quota_us", quota_line, sizeof quota_line) ||
	    !read_limit_file(folder, "cpu.cfs_period_us", period_line, sizeof period_line))
		return false;
	if (parse_whole_number(quota_line, &quota, &rest) && quota > 0 &&
	    parse_whole_number(period_line, &period, &rest) && period > 0)
		*limit = static_cast<double>(quota) / static_cast<double>(period);
	return true;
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

// The kernel writes a space, tab, line feed or backslash in a path of the
// mount table as a backslash and three octal digits; this turns them back,
// in place.
void unescape_path(char *path)
{
	char *to = path;
	for (const char *from = path; *from != '\0'; to++) {
		if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' &&
		    from[3] >= '0' && from[3] <= '7') {
			*to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
			from += 4;
		} else {
			*to = *from++;
		}
	}
	*to = '\0';
}

// Whether a line of /proc/self/mountinfo mounts the hierarchy: the unified
// one for v2, else the v1 one with the cpu controller; if so, the part of
// the hierarchy mounted (its root) and where. The line is split in place.
bool mounts_hierarchy(char *line, bool v2, const char **part, const char **point)
{
	// ID PARENT DEVICE ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
	char *fields[mount_fields];
	int count = 0;
	char *rest = nullptr;
	for (char *field = strtok_r(line, " ", &rest); field != nullptr && count < mount_fields;
	     field = strtok_r(nullptr, " ", &rest))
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
	unescape_path(fields[3]);
	unescape_path(fields[4]);
	*part = fields[3];
	*point = fields[4];
	return true;
}

// A path under the root; false when it is too long.
bool under_root(const char *root, const char *path, char *full, std::size_t size)
{
	std::size_t root_length = std::strlen(root);
	// The program's own root, "/", adds nothing to the path.
	while (root_length > 0 && root[root_length - 1] == '/')
		root_length--;
	const int written = std::snprintf(full, size, "%.*s%s", static_cast<int>(root_length), root, path);
	return written > 0 && static_cast<std::size_t>(written) < size;
}

// The cgroup at `cgroup` in its hierarchy, as a folder under the mount point
// of that hierarchy; v2 is the unified hierarchy, else the v1 hierarchy with
// the cpu controller. `folder` is left empty when no mount shows it. False
// when the mount table cannot be read.
bool cgroup_folder(const char *root, const char *cgroup, bool v2, char *folder, std::size_t size,
                   std::size_t *mount_length)
{
	folder[0] = '\0';
	// A cgroup outside the namespace's root has no folder in its mounts.
	if (std::strncmp(cgroup, "/..", 3) == 0)
		return true;
	char path[PATH_MAX];
	line_reader mounts;
	if (!under_root(root, "/proc/self/mountinfo", path, sizeof path) || !open_lines(path, &mounts))
		return false;
	char *line = nullptr;
	while (folder[0] == '\0' && next_line(&mounts, &line)) {
		const char *part = nullptr;
		const char *point = nullptr;
		if (!mounts_hierarchy(line, v2, &part, &point) || !under_root(root, point, path, sizeof path))
			continue;
		// A mount of a part of the hierarchy shows only the cgroups below that
		// part; inside a cgroup namespace it is the container's own cgroup.
		const std::size_t part_length = std::strcmp(part, "/") == 0 ? 0 : std::strlen(part);
		if (std::strncmp(cgroup, part, part_length) != 0 ||
		    (cgroup[part_length] != '/' && cgroup[part_length] != '\0'))
			continue;
		// The root cgroup's folder is the mount point itself.
		const char *below = std::strcmp(cgroup + part_length, "/") == 0 ? "" : cgroup + part_length;
		const int written = std::snprintf(folder, size, "%s%s", path, below);
		if (written <= 0 || static_cast<std::size_t>(written) >= size)
			folder[0] = '\0';
		*mount_length = std::strlen(path);
	}
	const bool read_all = !mounts.failed;
	close_lines(&mounts);
	return read_all;
}

// A cgroup's folder as last found, for one hierarchy.
struct known_folder {
	bool known;
	char cgroup[PATH_MAX];
	char folder[PATH_MAX];
	std::size_t mount_length;
};

// The folders of the process's cgroups in the v1 cpu hierarchy and in the
// unified one. The mount table is read again only when the process has
// moved to another cgroup: on a busy node it is long, and reading it would
// be most of what a check costs.
known_folder known_folders[2];

// The tightest limit of a cgroup and of each of its ancestors that the
// mount shows, in processors; 0 when none of them has one. False when a
// folder or file could not be read: a cgroup that has gone, as one does
// when the process moves to another, or too many open files.
bool tightest_limit(const char *root, const char *cgroup, bool v2, double *tightest)
{
	known_folder &known = known_folders[v2 ? 1 : 0];
	*tightest = 0;
	if (!known.known || std::strcmp(known.cgroup, cgroup) != 0) {
		known.known = false;
		// A cgroup that long has no folder.
		if (std::strlen(cgroup) >= sizeof known.cgroup)
			return true;
		if (!cgroup_folder(root, cgroup, v2, known.folder, sizeof known.folder, &known.mount_length))
			return false;
		std::strcpy(known.cgroup, cgroup);
		known.known = true;
	}
	if (known.folder[0] == '\0')
		return true;
	char folder[PATH_MAX];
	std::memcpy(folder, known.folder, sizeof folder);
	const std::size_t mount_length = known.mount_length;
	for (;;) {
		const int opened = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (opened == -1)
			return false;
		double limit = 0;
		const bool read_it = v2 ? v2_limit(opened, &limit) : v1_limit(opened, &limit);
		(void)close(opened);
		if (!read_it)
			return false;
		*tightest = tighter(*tightest, limit);
		char *last_slash = std::strrchr(folder, '/');
		if (last_slash == nullptr || static_cast<std::size_t>(last_slash - folder) < mount_length)
			return true;
		*last_slash = '\0';
	}
}

} // namespace

bool read_cpu_quota(const char *root, double *quota)
{
	*quota = 0;
	char path[PATH_MAX];
	line_reader cgroups;
	if (!under_root(root, "/proc/self/cgroup", path, sizeof path) || !open_lines(path, &cgroups))
		return false;
	bool read_all = true;
	char *line = nullptr;
	while (next_line(&cgroups, &line)) {
		// ID:CONTROLLERS:PATH, where v2 has ID 0 and no controllers.
		char *controllers = std::strchr(line, ':');
		char *cgroup = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
		if (cgroup == nullptr)
			continue;
		*cgroup++ = '\0';
		controllers++;
		const bool v2 = std::strncmp(line, "0:", 2) == 0 && *controllers == '\0';
		if (!v2 && !lists(controllers, "cpu"))
			continue;
		double limit = 0;
		if (!tightest_limit(root, cgroup, v2, &limit))
			read_all = false;
		*quota = tighter(*quota, limit);
	}
	if (cgroups.failed)
		read_all = false;
	close_lines(&cgroups);
	return read_all;
}

void forget_cgroup_folders()
{
	known_folders[0].known = false;
	known_folders[1].known = false;
}
