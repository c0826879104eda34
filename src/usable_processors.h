// How many processors this process may use, and under what CPU quota.
#ifndef STEADYLOAD_USABLE_PROCESSORS_H
#define STEADYLOAD_USABLE_PROCESSORS_H

#include <cstdint>

// What the process is given.
struct processor_limits {
	// The processors it may use: those online, capped by its affinity mask
	// and by the quota rounded up to a whole processor; at least 1.
	std::int32_t processors;
	// The tightest CPU bandwidth limit of its cgroups and their ancestors,
	// in processors (1.5 for 150 ms in every 100 ms); 0 for none.
	double quota;
};

// Room for every processor that can come online: the processors configured,
// or as many as the kernel's affinity mask holds, whichever is more.
std::int32_t processor_capacity();

// Reads the limits the process has now, at most `capacity` processors.
// Whatever cannot be read, or reads as nonsense, sets no limit; false when
// something could not be read (too many open files, a cgroup that moved
// away meanwhile), so that the figures may be looser than the truth.
bool read_processor_limits(std::int32_t capacity, processor_limits *limits);

// The processors that `online` processors give, `in_mask` of them in the
// affinity mask (0 when it could not be read) and a quota of `quota` (0 for
// none), at most `capacity` and at least 1.
std::int32_t processors_within(std::int32_t online, std::int32_t in_mask, double quota,
                               std::int32_t capacity);

#endif
