#include "quota_cgroup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The mount points of cgroup file systems, from the mount table: the
// cgroup2 one, and the v1 one that carries the cpu controller.
void cgroup_mounts(std::string &v2, std::string &v1_cpu)
{
	std::istringstream table(read_file("/proc/self/mountinfo"));
	for (std::string line; std::getline(table, line);) {
		// "ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"
		std::istringstream fields(line);
		std::vector<std::string> words;
		for (std::string word; fields >> word;)
			words.push_back(word);
		const auto dash = std::find(words.begin(), words.end(), "-");
		if (words.size() < 5 || words.end() - dash < 4)
			continue;
		const std::string &mount = words[4];
		const std::string &type = dash[1];
		const std::string &options = dash[3];
		if (type == "cgroup2" && v2.empty())
			v2 = mount;
		if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos)
			v1_cpu = mount;
	}
}

bool has_word(const std::string &text, const std::string &word)
{
	std::istringstream words(text);
	for (std::string found; words >> found;)
		if (found == word)
			return true;
	return false;
}

bool write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path);
	out << text;
	out.flush();
	return static_cast<bool>(out);
}

// Kills whatever runs in the cgroup and removes it; a no-op when it is gone.
void remove_cgroup(const std::string &path)
{
	std::error_code error;
	if (path.empty() || !fs::exists(path, error))
		return;
	for (int attempt = 0; attempt < 200; attempt++) {
		std::istringstream inside(read_file(path + "/cgroup.procs"));
		bool empty = true;
		for (pid_t pid = 0; inside >> pid; empty = false)
			kill(pid, SIGKILL);
		if (empty && fs::remove(path, error))
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ADD_FAILURE() << "could not empty and remove " << path;
}

// Removes the cgroups named `leaf`-PID in `parent` that a test which has
// ended, killed at its timeout, left behind.
void remove_left_behind(const std::string &parent, const std::string &leaf)
{
	std::error_code error;
	const std::string prefix = leaf + "-";
	for (const fs::directory_entry &entry : fs::directory_iterator(parent, error)) {
		const std::string found = entry.path().filename();
		if (found.rfind(prefix, 0) != 0)
			continue;
		const std::string pid = found.substr(prefix.size());
		if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
			continue;
		if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH)
			remove_cgroup(entry.path());
	}
}

} // namespace

quota_cgroup::quota_cgroup(const std::string &name)
{
	if (!is_root()) {
		problem = "making a cgroup needs root";
		return;
	}
	const std::string named = "steadyload-test-" + name;
	const std::string leaf = named + "-" + std::to_string(getpid());
	std::string v2;
	std::string v1_cpu;
	cgroup_mounts(v2, v1_cpu);
	std::string v2_problem = "no cgroup2 file system is mounted";
	if (!v2.empty()) {
		remove_left_behind(v2, named);
		const std::string controllers = read_file(v2 + "/cgroup.controllers");
		const bool enabled = has_word(read_file(v2 + "/cgroup.subtree_control"), "cpu");
		std::error_code error;
		if (!has_word(controllers, "cpu")) {
			v2_problem = "cgroup v2 at " + v2 + " has no cpu controller (cgroup.controllers: \"" +
			             controllers.substr(0, controllers.find('\n')) + "\")";
		} else if (!enabled && !write_text(v2 + "/cgroup.subtree_control", "+cpu")) {
			v2_problem =
			        "the cpu controller cannot be enabled in " + v2 + "/cgroup.subtree_control";
		} else {
			if (!enabled)
				enabled_in = v2;
			if (fs::create_directory(v2 + "/" + leaf, error)) {
				folder = v2 + "/" + leaf;
				hierarchy = "v2";
				return;
			}
			v2_problem = "cannot make " + v2 + "/" + leaf + ": " + error.message();
		}
	}
	std::string v1_problem = "no cgroup v1 cpu hierarchy is mounted";
	if (!v1_cpu.empty()) {
		remove_left_behind(v1_cpu, named);
		std::error_code error;
		if (fs::create_directory(v1_cpu + "/" + leaf, error)) {
			folder = v1_cpu + "/" + leaf;
			hierarchy = "v1";
			return;
		}
		v1_problem = "cannot make " + v1_cpu + "/" + leaf + ": " + error.message();
	}
	problem = "no CPU quota of the tests' own can be set here: " + v2_problem + "; " + v1_problem;
}

quota_cgroup::~quota_cgroup()
{
	remove_cgroup(folder);
	// Fails, harmlessly, where another cgroup has come to use it meanwhile.
	if (!enabled_in.empty())
		write_text(enabled_in + "/cgroup.subtree_control", "-cpu");
}

const std::string &quota_cgroup::why_not() const
{
	return problem;
}

const std::string &quota_cgroup::version() const
{
	return hierarchy;
}

const std::string &quota_cgroup::path() const
{
	return folder;
}

bool quota_cgroup::set_quota(double processors, long period_us) const
{
	const long quota_us = std::lround(processors * static_cast<double>(period_us));
	if (hierarchy == "v2")
		return write_text(folder + "/cpu.max",
		                  std::to_string(quota_us) + " " + std::to_string(period_us));
	// A quota already set limits which periods v1 accepts; none limits
	// nothing. Within the same period the quota is rewritten alone, so that
	// a program running inside never sees it lifted for a moment.
	const std::string period = std::to_string(period_us);
	if (read_file(folder + "/cpu.cfs_period_us") == period + "\n")
		return write_text(folder + "/cpu.cfs_quota_us", std::to_string(quota_us));
	return write_text(folder + "/cpu.cfs_quota_us", "-1") &&
	       write_text(folder + "/cpu.cfs_period_us", period) &&
	       write_text(folder + "/cpu.cfs_quota_us", std::to_string(quota_us));
}

bool quota_cgroup::lift_quota() const
{
	if (hierarchy == "v2")
		return write_text(folder + "/cpu.max", "max");
	return write_text(folder + "/cpu.cfs_quota_us", "-1");
}

command quota_cgroup::enter() const
{
	return {"sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", folder};
}
