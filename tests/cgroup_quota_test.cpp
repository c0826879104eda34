// The cgroup limits reader, linked in and run on trees laid out as the
// kernel's files, as an ordinary user: every cgroup fixture, and the cases
// that only such a tree can set up. Each checks the quota read as well as
// the processors it leaves of 64 online.
#include "cgroup_quota.h"
#include "kernel_tree.h"
#include "usable_processors.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t online = 64;

struct reading {
	bool read_all;
	double quota;
	std::int32_t processors;
};

// Reads the tree as the program reads "/", from a fresh start.
reading read_tree(const kernel_tree &tree)
{
	forget_cgroup_folders();
	reading got{};
	got.read_all = read_cpu_quota(tree.root.c_str(), &got.quota);
	got.processors = processors_within(online, online, got.quota, 8192);
	return got;
}

void expect_reading(const reading &got, bool read_all, double quota, std::int32_t processors)
{
	EXPECT_EQ(got.read_all, read_all);
	EXPECT_DOUBLE_EQ(got.quota, quota);
	EXPECT_EQ(got.processors, processors);
}

std::string test_name(std::string label)
{
	std::replace_if(
	        label.begin(), label.end(), [](char c) { return c == '-' || c == '.' || c == ' '; }, '_');
	return label;
}

struct fixture_case {
	std::string name;
	double quota; // 0: none
	std::int32_t processors;
};

void PrintTo(const fixture_case &c, std::ostream *out)
{
	*out << c.name;
}

// Each fixture is FIXTURE/cgroup, FIXTURE/mountinfo and FIXTURE/fs, the
// cgroup file systems' folder.
const std::vector<fixture_case> fixture_cases = {
        // cgroup v2 cpu.max: "max" is no limit; a quota is rounded up to
        // whole processors; the tightest of the cgroup and its ancestors binds.
        {"v2-unlimited", 0, online},
        {"v2-quota-1.5", 1.5, 2},
        {"v2-quota-0.5", 0.5, 1},
        {"v2-ancestor-tighter", 1, 1},
        // What cannot be read or makes no sense sets no limit.
        {"v2-garbled", 0, online},
        {"v2-missing", 0, online},
        {"v2-outside-namespace", 0, online},
        // cgroup v1: -1 is no limit; a container sees its own cgroup as the
        // root of the mount; only the cpu controller's files count.
        {"v1-unlimited", 0, online},
        {"v1-container-root", 0.5, 1},
        {"v1-cpuset-is-not-cpu", 0, online},
        // Both hierarchies mounted: the tighter limit binds.
        {"v1-and-v2-tighter-wins", 1, 1},
};

class cgroup_fixture : public testing::TestWithParam<fixture_case> {};

TEST_P(cgroup_fixture, gives_its_quota)
{
	const fixture_case c = GetParam();
	const kernel_tree tree("cgroup-fixture");
	const std::string fixture = std::string(STEADYLOAD_FIXTURES) + "/cgroups/" + c.name;
	tree.copy(fixture + "/cgroup", "proc/self/cgroup");
	tree.copy(fixture + "/mountinfo", "proc/self/mountinfo");
	tree.copy(fixture + "/fs", "sys/fs/cgroup");
	expect_reading(read_tree(tree), true, c.quota, c.processors);
}

INSTANTIATE_TEST_SUITE_P(fixtures, cgroup_fixture, testing::ValuesIn(fixture_cases),
                         [](const testing::TestParamInfo<fixture_case> &info) {
	                         return test_name(info.param.name);
                         });

TEST(cgroup_fixtures, each_has_a_case)
{
	std::set<std::string> named;
	for (const fixture_case &c : fixture_cases)
		named.insert(c.name);
	for (const auto &entry : fs::directory_iterator(std::string(STEADYLOAD_FIXTURES) + "/cgroups"))
		EXPECT_EQ(named.count(entry.path().filename().string()), 1U) << entry.path();
}

std::string v2_mount(const std::string &point)
{
	return "30 23 0:26 / " + point + " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
}

std::string v1_mount(const std::string &part, const std::string &point)
{
	return "33 32 0:33 " + part + " " + point + " rw,nosuid shared:9 - cgroup cgroup rw,cpu\n";
}

struct tree_case {
	std::string label;
	std::string cgroup;    // /proc/self/cgroup
	std::string mountinfo; // /proc/self/mountinfo
	std::vector<std::pair<std::string, std::string>> files;
	bool read_all;
	double quota;
	std::int32_t processors;
};

void PrintTo(const tree_case &c, std::ostream *out)
{
	*out << c.label;
}

// Nested 64 deep, each with no limit of its own but the topmost one.
tree_case nested_ancestors()
{
	tree_case c{"64 nested ancestors", "0::", v2_mount("/sys/fs/cgroup"), {}, true, 0.5, 1};
	std::string folder = "sys/fs/cgroup";
	for (int depth = 1; depth <= 64; depth++) {
		c.cgroup += "/level" + std::to_string(depth);
		folder += "/level" + std::to_string(depth);
		c.files.emplace_back(folder + "/cpu.max", depth == 1 ? "50000 100000\n" : "max 100000\n");
	}
	c.cgroup += "\n";
	return c;
}

const std::vector<tree_case> tree_cases = {
        // An overlay mount with many layers is passed over; the mounts after
        // it are still read.
        {"a mount line longer than the buffer",
         "0::/\n",
         "1 0 0:1 / / rw - overlay overlay rw,lowerdir=" + std::string(10000, 'l') + "\n" +
                 v2_mount("/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         true,
         1.5,
         2},
        {"a cpu.max without a line feed",
         "0::/\n",
         v2_mount("/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "150000 100000"}},
         true,
         1.5,
         2},
        {"a quota of 1 us",
         "0::/\n",
         v2_mount("/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "1 100000\n"}},
         true,
         0.00001,
         1},
        {"a v2 period of 0",
         "0::/\n",
         v2_mount("/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "100000 0\n"}},
         true,
         0,
         online},
        {"a v1 period of 0",
         "1:cpu:/\n",
         v1_mount("/", "/sys/fs/cgroup/cpu"),
         {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "0\n"}},
         true,
         0,
         online},
        nested_ancestors(),
        // The kernel writes a space, tab, line feed and backslash in a path of
        // the mount table as an octal escape.
        {"a mount point with a space",
         "0::/\n",
         v2_mount("/sys/fs/cgroup\\040two"),
         {{"sys/fs/cgroup two/cpu.max", "150000 100000\n"}},
         true,
         1.5,
         2},
        {"a mount point with a tab and a backslash",
         "0::/\n",
         v2_mount("/sys/fs/a\\011b\\134c"),
         {{"sys/fs/a\tb\\c/cpu.max", "50000 100000\n"}},
         true,
         0.5,
         1},
        {"a container cgroup with a space",
         "1:cpu:/pod one/ctr\n",
         v1_mount("/pod\\040one", "/sys/fs/cgroup/cpu"),
         {{"sys/fs/cgroup/cpu/ctr/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu/ctr/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         true,
         2.5,
         3},
        // A cgroup that has gone, as one does when the process moves on,
        // sets no limit, and the reading says it was not whole.
        {"a cgroup folder that has gone",
         "0::/gone\n",
         v2_mount("/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         false,
         0,
         online},
        {"no cgroup file", "", "", {}, false, 0, online},
};

class cgroup_tree : public testing::TestWithParam<tree_case> {};

TEST_P(cgroup_tree, gives_its_quota)
{
	const tree_case c = GetParam();
	const kernel_tree tree("cgroup-tree");
	if (!c.cgroup.empty())
		tree.write("proc/self/cgroup", c.cgroup);
	if (!c.mountinfo.empty())
		tree.write("proc/self/mountinfo", c.mountinfo);
	for (const auto &[path, text] : c.files)
		tree.write(path, text);
	expect_reading(read_tree(tree), c.read_all, c.quota, c.processors);
}

INSTANTIATE_TEST_SUITE_P(trees, cgroup_tree, testing::ValuesIn(tree_cases),
                         [](const testing::TestParamInfo<tree_case> &info) {
	                         return test_name(info.param.label);
                         });

// The mount table is read again only when the process moves to another
// cgroup, and then it is.
TEST(cgroup_folders, are_kept_until_the_process_moves)
{
	const kernel_tree tree("cgroup-moves");
	tree.write("proc/self/cgroup", "0::/a\n");
	tree.write("proc/self/mountinfo", v2_mount("/sys/fs/cgroup"));
	tree.write("sys/fs/cgroup/a/cpu.max", "150000 100000\n");
	tree.write("sys/fs/cgroup/b/cpu.max", "50000 100000\n");
	expect_reading(read_tree(tree), true, 1.5, 2);
	tree.write("proc/self/mountinfo", "");
	double quota = 0;
	EXPECT_TRUE(read_cpu_quota(tree.root.c_str(), &quota));
	EXPECT_DOUBLE_EQ(quota, 1.5) << "the mount table was read again";
	tree.write("proc/self/mountinfo", v2_mount("/sys/fs/cgroup"));
	tree.write("proc/self/cgroup", "0::/b\n");
	EXPECT_TRUE(read_cpu_quota(tree.root.c_str(), &quota));
	EXPECT_DOUBLE_EQ(quota, 0.5) << "the new cgroup's folder was not found";
}

struct count_case {
	std::int32_t online;
	std::int32_t in_mask;
	double quota;
	std::int32_t capacity;
	std::int32_t processors;
};

TEST(processors_within, the_tightest_limit_rounded_up_and_at_least_one)
{
	for (const count_case c :
	     {count_case{8, 8, 0, 64, 8}, count_case{8, 2, 0, 64, 2},
	      // A mask that could not be read caps nothing.
	      count_case{8, 0, 0, 64, 8}, count_case{8, 8, 1.5, 64, 2}, count_case{8, 2, 3, 64, 2},
	      count_case{8, 8, 0.00001, 64, 1}, count_case{8, 8, 1e18, 64, 8}, count_case{16, 16, 0, 8, 8},
	      count_case{0, 0, 0, 64, 1}}) {
		SCOPED_TRACE(std::to_string(c.online) + " online, " + std::to_string(c.in_mask) +
		             " in mask, quota " + std::to_string(c.quota) + ", capacity " +
		             std::to_string(c.capacity));
		EXPECT_EQ(processors_within(c.online, c.in_mask, c.quota, c.capacity), c.processors);
	}
}

} // namespace
