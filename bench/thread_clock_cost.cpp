// Prints what one read of the calling thread's processor-time clock costs,
// the read each worker's spin repeats: the spin can overshoot its busy time
// by one read at most.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

constexpr int reads_per_batch = 100000;
constexpr int batches = 21;
constexpr std::int64_t ns_per_second = 1000000000;

std::int64_t nanoseconds_on(clockid_t clock)
{
	timespec now{};
	// Both clocks exist and now is a valid address, so the read cannot fail.
	clock_gettime(clock, &now);
	return static_cast<std::int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

} // namespace

int main()
{
	// The median batch, so that a batch the hypervisor or another task
	// broke into does not count.
	std::array<double, batches> per_read{};
	for (double &cost : per_read) {
		const std::int64_t start = nanoseconds_on(CLOCK_MONOTONIC);
		for (int i = 0; i < reads_per_batch; i++)
			(void)nanoseconds_on(CLOCK_THREAD_CPUTIME_ID);
		cost = static_cast<double>(nanoseconds_on(CLOCK_MONOTONIC) - start) / reads_per_batch;
	}
	std::sort(per_read.begin(), per_read.end());
	std::printf(
	        "thread clock read: %.1f ns (median of %d batches of %d reads; fastest %.1f, slowest %.1f)\n",
	        per_read[batches / 2], batches, reads_per_batch, per_read.front(), per_read.back());
	return 0;
}
