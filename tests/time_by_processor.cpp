/*
 * Splits the work on each processor into the program's own and the rest. A sampling thread books
 * the growth of each task's run time on a processor; shares() ends it and returns fractions, which
 * work_by_processor() scales by the measured load. processor_room() turns other work and steal
 * into a ceiling.
 */
#include "time_by_processor.h"

#include "proc.h"
#include "program.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

time_by_processor::~time_by_processor()
{
	if (sampler.joinable()) {
		stopping = true;
		sampler.join();
	}
}

std::map<int, double> time_by_processor::shares()
{
	stopping = true;
	// Joined before on_cpu is read, which the sampler writes without a lock.
	sampler.join();
	double total = 0;
	for (const auto &[cpu, ns] : on_cpu)
		total += ns;
	std::map<int, double> share;
	for (const auto &[cpu, ns] : on_cpu)
		share[cpu] = total > 0 ? ns / total : 0;
	return share;
}

void time_by_processor::sample(pid_t pid)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	std::map<std::string, double> ran;
	while (!stopping) {
		std::error_code error;
		for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
			const std::string task = it->path().string();
			std::istringstream schedstat(read_file(task + "/schedstat"));
			double ns = 0;
			// Field 39: the processor it last ran on.
			const std::vector<std::string> fields = stat_fields(read_file(task + "/stat"));
			if (!(schedstat >> ns) || fields.size() < 37)
				continue;
			// A task's first sample only sets its baseline, so earlier time is not counted.
			const auto last = ran.find(task);
			if (last != ran.end())
				on_cpu[std::stoi(fields[36])] += ns - last->second;
			ran[task] = ns;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

std::map<int, processor_work> work_by_processor(const load &used, const std::map<int, double> &program_shares)
{
	std::map<int, processor_work> work;
	for (const auto &[cpu, share] : used.work_by_cpu) {
		const auto program = program_shares.find(cpu);
		// A share of 0.5 of 1.6 processors is 0.8; beside work of 0.9 that leaves 0.1.
		const double own = program == program_shares.end() ? 0 : program->second * used.processors;
		work[cpu] = {own, std::max(0.0, share - own)};
	}
	return work;
}

double processor_room(const load &used, int cpu, double others_there, int rate)
{
	double steal = 0;
	for (const auto &[number, stolen] : used.steal_by_cpu)
		if (number == cpu)
			steal = stolen;
	// With 0.3 of other work and no steal, rate 90 gives 70 and rate 50 stays 50.
	return 100 * std::clamp(1 - others_there - steal_burst_weight * steal, 0.0, rate / 100.0);
}
