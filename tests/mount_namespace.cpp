#include "mount_namespace.h"

command with_bind_mounts(const std::vector<std::pair<std::string, std::string>> &mounts)
{
	// The files come as the shell's arguments; the targets are the tests'
	// own plain paths, written into the script. The shell's process is the
	// program's once it has run exec.
	std::string script;
	command files;
	for (const auto &[file, target] : mounts) {
		files.push_back(file);
		std::string in_program = target;
		if (in_program.rfind("/proc/self/", 0) == 0)
			in_program.replace(0, 10, "/proc/$$");
		script +=
		        "mount --bind \"${" + std::to_string(files.size()) + "}\" \"" + in_program + "\" && ";
	}
	script += "shift " + std::to_string(files.size()) + " && exec \"$@\"";
	const command mount_and_run{"unshare", "--mount", "sh", "-c", script, "sh"};
	return mount_and_run + files;
}

command with_cgroup_tree(const std::string &folder)
{
	// The mount table goes last: mount itself reads it.
	return with_bind_mounts({{folder + "/fs", "/sys/fs/cgroup"},
	                         {folder + "/cgroup", "/proc/self/cgroup"},
	                         {folder + "/mountinfo", "/proc/self/mountinfo"}});
}
