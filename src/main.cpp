// steadyload: hold every processor the process may use at a steady load for
// one day.
#include "achieved_load.h"
#include "service_notify.h"
#include "usable_processors.h"
#include "worker.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr std::int64_t run_ms = std::int64_t{86400} * 1000;
// The limits are read again this often; the workers follow within a cycle.
constexpr std::int64_t check_interval_ms = 1000;
// The status line says what was achieved over a minute, at the first check
// at least this long after it began: half a check less, so that it is the
// check a minute on, and not the one after where that one's clock, in whole
// milliseconds, reads a hair under the minute.
constexpr double minute_seconds = 59.5;
constexpr std::int64_t ms_per_second = 1000;
constexpr long ns_per_ms = 1000000;
constexpr std::int32_t lowest_rate = 1;
constexpr std::int32_t highest_rate = 99;
constexpr std::int32_t default_nice_value = -16;
constexpr std::int32_t lowest_nice_value = -20;
constexpr std::int32_t highest_nice_value = 19;
// Shells and container runtimes report a process killed by a signal so.
constexpr int killed_by_signal_status = 128;

struct worker_slot {
	pthread_t id;
	// Cleared to retire the worker at the top of its next cycle.
	std::atomic<bool> keep_running;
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

// A message written to a pipe whose reader has gone would raise SIGPIPE,
// whose default action ends the process, and the load with it. Ignored, the
// write fails with EPIPE instead and the message is lost, as one to a closed
// output is; the run goes on.
void ignore_closed_pipes()
{
	struct sigaction action {};
	action.sa_handler = SIG_IGN;
	// With a valid signal sigaction cannot fail.
	(void)sigaction(SIGPIPE, &action, nullptr);
}

// Starts a worker in the slot, or prints why it could not.
bool start_worker(worker_slot *slot)
{
	slot->keep_running.store(true);
	const int error = pthread_create(&slot->id, nullptr, cpu_cost, &slot->keep_running);
	slot->started = error == 0;
	if (error != 0)
		std::printf("creating thread failed, errno: %d, err info: %s\n", error, std::strerror(error));
	return error == 0;
}

// Where a quota of a fraction of the processors is what binds, each worker
// gets an equal share of it.
double share_of(const processor_limits &limits)
{
	if (limits.quota > 0 && limits.quota < limits.processors)
		return limits.quota / limits.processors;
	return 1;
}

// Sets the workers to the limits: they take the new share at the top of
// their next cycle, workers start for added processors, and surplus ones,
// the highest slots first, finish their cycle and are joined. False when a
// worker could not start.
bool follow_limits(const processor_limits &limits, worker_slot thread_ids[], std::int32_t *nprocs)
{
	processor_share.store(share_of(limits));
	bool all_started = true;
	for (std::int32_t i = *nprocs; i < limits.processors; i++) {
		if (!start_worker(&thread_ids[i]))
			all_started = false;
	}
	// All surplus workers are told first, so that they end together.
	for (std::int32_t i = *nprocs - 1; i >= limits.processors; i--)
		thread_ids[i].keep_running.store(false);
	for (std::int32_t i = *nprocs - 1; i >= limits.processors; i--) {
		// A started thread that nobody else joins cannot fail to be joined.
		if (thread_ids[i].started)
			(void)pthread_join(thread_ids[i].id, nullptr);
		thread_ids[i].started = false;
	}
	*nprocs = limits.processors;
	return all_started;
}

// Sleeps until the monotonic clock shows `until`; false when a signal
// interrupted the sleep.
bool sleep_until(std::int64_t until)
{
	const std::int64_t left = until - get_tick_count();
	if (left <= 0)
		return true;
	const timespec pause{static_cast<time_t>(left / ms_per_second),
	                     static_cast<long>(left % ms_per_second) * ns_per_ms};
	return nanosleep(&pause, nullptr) == 0;
}

// About once a minute, the status line adds what was achieved over it, of
// what the line names. In between only the monotonic clock is read, so that
// a check costs what it did. A reading that fails leaves the line as it was,
// and is made again at the next check.
void tell_the_minute(std::int32_t capacity, const processor_limits &given, load_reading *start)
{
	if (start->clocks_read &&
	    static_cast<double>(get_tick_count()) / ms_per_second - start->wall < minute_seconds)
		return;
	load_reading now{};
	if (!read_load(capacity, &now))
		return;
	if (start->clocks_read) {
		char achieved[longest_achieved];
		describe_achieved(achieved, sizeof achieved, rate,
		                  achieved_between(*start, now, named_processors(given)));
		notify_status(rate, given, achieved);
	}
	*start = now;
}

// Holds the load for one day on the monotonic clock. Once a second, or as
// often as a watchdog asks, the main thread tells the watchdog it is alive
// and reads the limits again, and the workers follow a change; a reading
// that was not whole changes nothing, for a passing failure must not set a
// worker on every processor of the machine. About once a minute from
// `minute` the status line says what was achieved; a change of the limits
// starts the minute again. False when a worker could not start.
bool hold_for_a_day(std::int32_t capacity, processor_limits given, load_reading minute,
                    worker_slot thread_ids[], std::int32_t *nprocs)
{
	bool all_started = true;
	// A watchdog that wants to hear more often than that gets the checks it asks for.
	const std::int64_t watchdog_ms = watchdog_interval_ms();
	const std::int64_t interval =
	        watchdog_ms > 0 && watchdog_ms < check_interval_ms ? watchdog_ms : check_interval_ms;
	const std::int64_t day_end = get_tick_count() + run_ms;
	std::int64_t next_check = get_tick_count();
	for (;;) {
		// A check that came late puts off the ones after it.
		next_check += interval;
		const std::int64_t now = get_tick_count();
		if (next_check < now)
			next_check = now;
		// Whenever a sleep is interrupted, the day is over.
		if (!sleep_until(next_check < day_end ? next_check : day_end))
			break;
		if (get_tick_count() >= day_end)
			break;
		notify_watchdog();
		tell_the_minute(capacity, given, &minute);
		processor_limits limits{};
		if (!read_processor_limits(capacity, &limits))
			continue;
		if (limits.processors == given.processors && limits.quota == given.quota)
			continue;
		if (!follow_limits(limits, thread_ids, nprocs))
			all_started = false;
		notify_status(rate, limits, "");
		given = limits;
		// A minute of other limits would be of no base the line names.
		(void)read_load(capacity, &minute);
	}
	return all_started;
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
	ignore_closed_pipes();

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

	// Room for every processor that can come online, so that following the
	// limits later never allocates.
	const std::int32_t capacity = processor_capacity();
	processor_limits given{};
	// At start, whatever cannot be read sets no limit.
	(void)read_processor_limits(capacity, &given);

	const std::unique_ptr<worker_slot[]> thread_ids(new (std::nothrow) worker_slot[capacity]());
	if (!thread_ids) {
		std::printf("executing malloc failed, errno: %d, err info: %s!\n", ENOMEM,
		            std::strerror(ENOMEM));
		return 1;
	}

	open_service_notify();

	// A worker per processor the process may use.
	std::int32_t nprocs = 0;
	if (!follow_limits(given, thread_ids.get(), &nprocs))
		create_failed = true;
	notify_status(rate, given, "");
	// The first minute of what was achieved starts once the workers run.
	load_reading minute{};
	(void)read_load(capacity, &minute);
	notify_ready();

	if (!hold_for_a_day(capacity, given, minute, thread_ids.get(), &nprocs))
		create_failed = true;

	notify_stopping();
	running.store(false);

	for (std::int32_t i = 0; i < nprocs; i++) {
		// A started thread that nobody else joins cannot fail to be joined.
		if (thread_ids[i].started)
			(void)pthread_join(thread_ids[i].id, nullptr);
	}

	return create_failed ? 1 : 0;
}
