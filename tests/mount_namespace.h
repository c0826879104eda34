// Running the program in a private mount namespace in which files of the
// tests' own lie over the kernel's, so that it reads them in their place.
// Needs root.
#ifndef STEADYLOAD_TESTS_MOUNT_NAMESPACE_H
#define STEADYLOAD_TESTS_MOUNT_NAMESPACE_H

#include "program.h"

#include <string>
#include <utility>
#include <vector>

// Put before the program: each (file, target) pair's file is bind-mounted
// over its target, in order. A target under /proc/self/ is the program's
// own, not that of mount.
command with_bind_mounts(const std::vector<std::pair<std::string, std::string>> &mounts);

// A tree of the cgroup fixtures' layout in place of the kernel's:
// FOLDER/fs as the cgroup file systems at /sys/fs/cgroup, FOLDER/cgroup as
// the program's cgroups and FOLDER/mountinfo as its mount table.
command with_cgroup_tree(const std::string &folder);

#endif
