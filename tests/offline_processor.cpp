#include "offline_processor.h"
#include "proc.h"
#include "program.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

offline_processor::offline_processor(int cpu)
    : online("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online")
{
	std::error_code error;
	for (fs::recursive_directory_iterator it("/sys/fs/cgroup/cpuset", error), end; !error && it != end;
	     it.increment(error)) {
		if (it->path().filename() == "cpuset.cpus")
			cpusets.emplace_back(it->path().string(), read_file(it->path().string()));
	}
	std::stable_sort(cpusets.begin(), cpusets.end(), [](const auto &left, const auto &right) {
		return std::count(left.first.begin(), left.first.end(), '/') <
		       std::count(right.first.begin(), right.first.end(), '/');
	});
}

offline_processor::~offline_processor()
{
	std::ofstream(online) << "1\n";
	for (const auto &[path, cpus] : cpusets)
		std::ofstream(path) << cpus;
}

bool offline_processor::set(bool up) const
{
	std::ofstream file(online);
	file << (up ? "1\n" : "0\n");
	file.flush();
	return file.good();
}

int last_of_first_cpus(int count)
{
	const std::string list = first_cpus(count);
	const auto comma = list.rfind(',');
	return comma == std::string::npos ? -1 : std::stoi(list.substr(comma + 1));
}
