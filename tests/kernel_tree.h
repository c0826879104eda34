// A temporary folder laid out as the kernel's files are (proc/self/cgroup,
// proc/self/mountinfo, sys/fs/cgroup/...), for the limits reader to read
// with the folder as its root. It is removed with everything in it at the
// end of its scope.
#ifndef STEADYLOAD_TESTS_KERNEL_TREE_H
#define STEADYLOAD_TESTS_KERNEL_TREE_H

#include <string>

struct kernel_tree {
	std::string root;

	// Makes /tmp/steadyload-test-NAME-XXXXXX, or the like under TMPDIR.
	explicit kernel_tree(const std::string &name);
	kernel_tree(const kernel_tree &) = delete;
	kernel_tree &operator=(const kernel_tree &) = delete;
	~kernel_tree();

	// Writes the file at `path` under the root, with the folders it needs;
	// throws when it cannot.
	void write(const std::string &path, const std::string &text) const;
	// Copies a file or a folder with all in it to `path` under the root.
	void copy(const std::string &from, const std::string &path) const;
	// The path under the root.
	std::string at(const std::string &path) const;
};

#endif
