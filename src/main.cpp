// steadyload: hold every processor the process may use at a steady load for
// one day.
#include "worker.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr unsigned int run_seconds = 86400;
constexpr std::int32_t lowest_rate = 1;
constexpr std::int32_t highest_rate = 99;
constexpr std::int32_t default_nice_value = -16;
constexpr std::int32_t lowest_nice_value = -20;
constexpr std::int32_t highest_nice_value = 19;
// Shells and container runtimes report a process killed by a signal so.
constexpr int killed_by_signal_status = 128;

struct worker_slot {
	pthread_t id;
	bool started;
};

// Read a number as atoi does (blanks, a sign, digits up to the first
// non-digit, no number gives 0), but let a value beyond the 32-bit range
// stay beyond the valid ranges instead of wrapping into them.
std::int32_t parse_number(const char *text)
{
	const long value = std::strtol(text, nullptr, 10);
	if (value < INT_MIN)
		return INT_MIN;
	if (value > INT_MAX)
		return INT_MAX;
	return static_cast<std::int32_t>(value);
}

// Ends the process with the status a shell or container runtime reports for
// a process that the signal killed.
void end_by_signal(int signal_number)
{
	_exit(killed_by_signal_status + signal_number);
}

// The kernel gives the first process of a PID namespace (a container's) no
// signal it has no handler for, so a stop request would go unheard until
// the runtime kills it. There, and only there, stop signals end the run.
void end_on_stop_signals()
{
	struct sigaction action {};
	action.sa_handler = end_by_signal;
	// With a valid signal and handler sigaction cannot fail.
	for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
		(void)sigaction(signal_number, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
	std::int32_t nice_value = default_nice_value;
	bool create_failed = false;

	// Each line must reach a log file or pipe at once: a run is often
	// ended by a signal, which would lose whatever stdio still held.
	// Unbuffered output needs no buffer, so this cannot fail.
	(void)std::setvbuf(stdout, nullptr, _IONBF, 0);

	if (getpid() == 1)
		end_on_stop_signals();

	if (argc != 2 && argc != 3) {
		std::printf("the count of arguments is invalid!\n");
		return 1;
	}

	rate = parse_number(argv[1]);
	if (rate < lowest_rate || rate > highest_rate) {
		std::printf("cpu rate invalid!\n");
		return 1;
	}

	if (argc == 3) {
		nice_value = parse_number(argv[2]);
		if (nice_value < lowest_nice_value || nice_value > highest_nice_value) {
			std::printf("nice value invalid!\n");
			return 1;
		}
	}

	// -1 is also the new niceness of a successful call; only errno tells.
	errno = 0;
	if (nice(nice_value) == -1 && errno != 0) {
		const int error = errno;
		std::printf("set nice value failed, errno: %d, err info: %s\n", error, std::strerror(error));
		return 1;
	}

	// A worker per processor the process may use. Where a quota of a
	// fraction of those processors is what binds, each worker gets an equal
	// share of it.
	const double quota = cpu_quota();
	const std::int32_t nprocs = usable_processors(quota);
	if (quota > 0 && quota < nprocs)
		processor_share = quota / nprocs;

	const std::unique_ptr<worker_slot[]> thread_ids(new (std::nothrow) worker_slot[nprocs]);
	if (!thread_ids) {
		std::printf("executing malloc failed, errno: %d, err info: %s!\n", ENOMEM,
		            std::strerror(ENOMEM));
		return 1;
	}

	for (std::int32_t i = 0; i < nprocs; i++) {
		const int error = pthread_create(&thread_ids[i].id, nullptr, cpu_cost, nullptr);
		thread_ids[i].started = error == 0;
		if (error != 0) {
			std::printf("creating thread failed, errno: %d, err info: %s\n", error,
			            std::strerror(error));
			create_failed = true;
		}
	}

	// Whenever the sleep returns, early or not, the day is over.
	sleep(run_seconds);

	running.store(false);

	for (std::int32_t i = 0; i < nprocs; i++) {
		if (thread_ids[i].started)
			pthread_join(thread_ids[i].id, nullptr);
	}

	return create_failed ? 1 : 0;
}
