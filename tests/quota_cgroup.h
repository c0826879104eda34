// A cgroup of the tests' own, /sys/fs/cgroup/.../steadyload-test-NAME-PID,
// in which to run the program under a CPU quota: under cgroup v2 where v2
// has the cpu controller (enabled in its parent for the purpose), else in
// the cgroup v1 cpu hierarchy where that is writable. The test's process
// id keeps it apart from the same test's beside it (in another build, or
// under another preload); what a test no longer running left under the
// same name is killed and removed first, and the cgroup again at the end.
#ifndef STEADYLOAD_TESTS_QUOTA_CGROUP_H
#define STEADYLOAD_TESTS_QUOTA_CGROUP_H

#include "program.h"

#include <string>

class quota_cgroup {
public:
	explicit quota_cgroup(const std::string &name);
	quota_cgroup(const quota_cgroup &) = delete;
	quota_cgroup &operator=(const quota_cgroup &) = delete;
	~quota_cgroup();
	// Why there is none: neither hierarchy can give a quota here. "" when made.
	const std::string &why_not() const;
	// "v2" or "v1", and the folder.
	const std::string &version() const;
	const std::string &path() const;
	// Sets the quota to `processors` in every period of `period_us`; false on failure.
	bool set_quota(double processors, long period_us = 100000) const;
	// Leaves the cgroup without a quota; false on failure.
	bool lift_quota() const;
	// Moves the shell into the cgroup before it becomes the rest of the command.
	command enter() const;

private:
	std::string folder;
	std::string hierarchy;
	std::string problem;
	std::string enabled_in; // where the cpu controller was enabled for it
};

#endif
