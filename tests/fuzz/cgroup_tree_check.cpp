#include "cgroup_tree_check.h"
#include "cgroup_quota.h"
#include "kernel_tree.h"
#include "usable_processors.h"

#include <cstdlib>
#include <memory>

namespace {

// Removed when the run ends.
std::unique_ptr<kernel_tree> tree;

} // namespace

int read_and_check(const tree_files &fixed, const tree_files &fuzzed)
{
	if (!tree) {
		tree = std::make_unique<kernel_tree>("fuzz-cgroup");
		for (const auto &[path, text] : fixed)
			tree->write(path, text);
	}
	for (const auto &[path, text] : fuzzed)
		tree->write(path, text);
	// Each input is read afresh, not through the folders the last one gave.
	forget_cgroup_folders();
	double quota = -1;
	(void)read_cpu_quota(tree->root.c_str(), &quota);
	// Written so that a quota that is not a number fails too.
	if (!(quota >= 0))
		std::abort();
	if (processors_within(64, 64, quota, 8192) < 1 || processors_within(1, 0, quota, 1) < 1)
		std::abort();
	return 0;
}
