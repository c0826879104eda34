// Argument lists and what the program must answer to each: its one line on
// standard output with status 1, or nothing, for it runs, and at which rate.
#ifndef STEADYLOAD_TESTS_ARGUMENT_CASES_H
#define STEADYLOAD_TESTS_ARGUMENT_CASES_H

#include "program.h"

#include <ostream>

#include <gtest/gtest.h>

struct argument_case {
	command arguments;
	const char *line; // nullptr: the arguments are accepted and the program runs
	int rate = 0;     // the rate that accepted arguments run at
};

inline const char *const count_invalid = "the count of arguments is invalid!\n";
inline const char *const rate_invalid = "cpu rate invalid!\n";
inline const char *const nice_invalid = "nice value invalid!\n";

// A value beyond the range of a 32-bit number, or of a long where a long has
// 32 bits (armhf), must be out of range like any other, not cut to its low
// bits or to the range's end.
inline const argument_case argument_cases[] = {
        {{}, count_invalid},
        {{"30", "0", "0"}, count_invalid},
        {{"0", "0"}, rate_invalid},
        {{"1", "0"}, nullptr, 1},
        {{"99", "0"}, nullptr, 99},
        {{"100", "0"}, rate_invalid},
        {{"-30", "0"}, rate_invalid},
        {{"abc", "0"}, rate_invalid},
        {{"", "0"}, rate_invalid},
        {{"50abc", "0"}, nullptr, 50},
        {{" \t7", "0"}, nullptr, 7},
        {{"+42", "0"}, nullptr, 42},
        {{"2147483698", "0"}, rate_invalid},  // 2^31 + 50
        {{"4294967346", "0"}, rate_invalid},  // 2^32 + 50: must not wrap to 50
        {{"-4294967295", "0"}, rate_invalid}, // -(2^32 - 1): must not wrap to 1
        {{"99999999999999999999999", "0"}, rate_invalid},
        {{"30", "-21"}, nice_invalid},
        {{"30", "20"}, nice_invalid},
        {{"30", "19"}, nullptr, 30},
        {{"30", "abc"}, nullptr, 30},          // taken as 0
        {{"30", "2147483648"}, nice_invalid},  // 2^31: must not wrap to -2^31
        {{"30", "-2147483649"}, nice_invalid}, // -2^31 - 1: must not wrap to 2^31 - 1
        {{"30", "4294967296"}, nice_invalid},  // 2^32: must not wrap to 0
        {{"30", "4294967286"}, nice_invalid},  // 2^32 - 10: must not wrap to -10
        {{"30", "-4294967296"}, nice_invalid},
        {{"0", "20"}, rate_invalid}, // only the first failing check speaks
        {{"abc", "-21"}, rate_invalid},
};

inline void PrintTo(const argument_case &c, std::ostream *out)
{
	*out << testing::PrintToString(c.arguments);
}

#endif
