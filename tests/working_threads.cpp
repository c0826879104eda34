/*
 * Counts the busy threads of a process by the processor time each one gains while its load is
 * measured. Snapshots from /proc are taken on either side of measure_load() and matched by thread
 * id. The gain is then divided by the elapsed time.
 */
#include "working_threads.h"

#include "program.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each thread's processor time so far, in clock ticks, by thread id.
std::map<std::string, double> thread_ticks(pid_t pid)
{
	std::map<std::string, double> ticks;
	std::error_code error;
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error)) {
		const std::string stat = read_file(it->path().string() + "/stat");
		// The name in parentheses may itself hold spaces or ')', so only the last ')' ends it
		// reliably.
		const auto close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		// After the name: the state is field 3, utime and stime are 14 and 15.
		std::istringstream fields(stat.substr(close + 1));
		std::string skipped;
		// Skips eleven fields, 3 to 13, leaving the stream at utime.
		for (int field = 3; field < 14 && fields >> skipped; field++)
			;
		double user = 0;
		double system = 0;
		fields >> user >> system;
		ticks[it->path().filename()] = user + system;
	}
	return ticks;
}

} // namespace

working_load measure_working_threads(pid_t pid, const std::string &given)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	const std::map<std::string, double> before = thread_ticks(pid);
	const double measured_from = now_seconds();
	const load used = measure_load(pid, given);
	const double seconds = now_seconds() - measured_from;
	const std::map<std::string, double> after = thread_ticks(pid);
	const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
	int workers = 0;
	for (const auto &[thread, ticks] : after) {
		const auto earlier = before.find(thread);
		// A thread missing from the first snapshot started since, so all its ticks count.
		const double used_ticks = ticks - (earlier == before.end() ? 0 : earlier->second);
		// At 100 ticks per second, 30 ticks over 2 seconds give 0.15, a worker.
		if (used_ticks / ticks_per_second / seconds >= 0.1)
			workers++;
	}
	return {used, workers};
}
