// A program's load together with the number of its threads that did the
// work: under qemu-user the process has threads of qemu's own beside the
// program's, which do next to nothing, so workers are told by what they do.
#ifndef STEADYLOAD_TESTS_WORKING_THREADS_H
#define STEADYLOAD_TESTS_WORKING_THREADS_H

#include "load.h"

#include <string>

#include <sys/types.h>

struct working_load {
	load used;
	int workers; // threads that used a tenth of a processor or more
};

// Waits for the program to settle, then measures as measure_load() does, on
// the processors `given`.
working_load measure_working_threads(pid_t pid, const std::string &given);

#endif
