// Prints what one read of the calling thread's processor-time clock costs,
// the read that ends each slice of a worker's spin, always a system call,
// and what one read of the monotonic clock costs, which a worker makes once
// a cycle: tens of nanoseconds where the vDSO serves it, a system call where
// the clock source has no vDSO.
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

namespace {

// The median batch's cost of one read, so that a batch the hypervisor or
// another task broke into does not count; and the fastest and slowest.
void print_read_cost(const char *name, clockid_t clock)
{
	std::array<double, batches> per_read{};
	for (double &cost : per_read) {
		const std::int64_t start = nanoseconds_on(CLOCK_MONOTONIC);
		for (int i = 0; i < reads_per_batch; i++)
			(void)nanoseconds_on(clock);
		cost = static_cast<double>(nanoseconds_on(CLOCK_MONOTONIC) - start) / reads_per_batch;
	}
	std::sort(per_read.begin(), per_read.end());
	std::printf("%s read: %.1f ns (median of %d batches of %d reads; fastest %.1f, slowest %.1f)\n", name,
	            per_read[batches / 2], batches, reads_per_batch, per_read.front(), per_read.back());
}

} // namespace

int main()
{
	print_read_cost("thread clock", CLOCK_THREAD_CPUTIME_ID);
	print_read_cost("monotonic clock", CLOCK_MONOTONIC);
	return 0;
}
