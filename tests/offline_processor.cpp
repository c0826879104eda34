/*
 * Switches one processor off and on through sysfs and puts back the cpuset lists, which the kernel
 * trims in a version 1 hierarchy when a processor goes offline. The constructor switches nothing:
 * it saves the lists in memory and in a record file, so it must run before set(). The destructor
 * restores from memory and deletes the record. After a run that ended without it,
 * restore_left_offline() does the same from the record.
 */
#include "offline_processor.h"
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

const char *const left_offline_record = "/run/steadyload-test-offline-processor";

namespace {

// The cpusets' lists, parents first, and the processor's online file.
void restore(const std::string &online, const std::vector<std::pair<std::string, std::string>> &cpusets)
{
	// The processor comes first, since the kernel refuses a list that names an offline one; a
	// child's list must also fit within its parent's.
	std::ofstream(online) << "1\n";
	for (const auto &[path, cpus] : cpusets)
		std::ofstream(path) << cpus;
}

} // namespace

offline_processor::offline_processor(int cpu)
    : online("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online")
{
	std::error_code error;
	for (fs::recursive_directory_iterator it("/sys/fs/cgroup/cpuset", error), end; !error && it != end;
	     it.increment(error)) {
		if (it->path().filename() == "cpuset.cpus")
			cpusets.emplace_back(it->path().string(), read_file(it->path().string()));
	}
	// Depth is the count of slashes: the root's cpuset.cpus has 5, a child's 6. Both ways of
	// restoring rely on this order.
	std::stable_sort(cpusets.begin(), cpusets.end(), [](const auto &left, const auto &right) {
		return std::count(left.first.begin(), left.first.end(), '/') <
		       std::count(right.first.begin(), right.first.end(), '/');
	});
	// The online file on the first line, then a cpuset's file and its list
	// on a line each, the list without its newline.
	std::ofstream record(left_offline_record);
	record << online << "\n";
	for (const auto &[path, cpus] : cpusets)
		record << path << "\t" << cpus.substr(0, cpus.find('\n')) << "\n";
}

offline_processor::~offline_processor()
{
	// The record goes last, so that a run killed midway can still be repaired.
	restore(online, cpusets);
	std::error_code error;
	fs::remove(left_offline_record, error);
}

bool offline_processor::set(bool up) const
{
	std::ofstream file(online);
	file << (up ? "1\n" : "0\n");
	// Without the flush the write would still be buffered, and good() would miss the kernel's
	// refusal.
	file.flush();
	return file.good();
}

std::string restore_left_offline()
{
	std::ifstream record(left_offline_record);
	std::string online;
	if (!std::getline(record, online) || online.empty())
		return "";
	std::vector<std::pair<std::string, std::string>> cpusets;
	for (std::string line; std::getline(record, line);) {
		const auto tab = line.find('\t');
		if (tab != std::string::npos)
			cpusets.emplace_back(line.substr(0, tab), line.substr(tab + 1) + "\n");
	}
	// Read before restore() overwrites it, for the report alone.
	const std::string was = read_file(online);
	restore(online, cpusets);
	std::error_code error;
	fs::remove(left_offline_record, error);
	std::ostringstream done;
	done << online << " was " << (was.empty() ? "unreadable" : was.substr(0, was.find('\n')))
	     << ", set to 1, and " << cpusets.size() << " cpusets' lists written back";
	return done.str();
}

int last_of_first_cpus(int count)
{
	const std::string list = first_cpus(count);
	const auto comma = list.rfind(',');
	// "0,2,5" gives 5; a list without a comma, such as "0", gives -1.
	return comma == std::string::npos ? -1 : std::stoi(list.substr(comma + 1));
}
