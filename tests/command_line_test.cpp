// Every argument list either gets its one line on standard output and
// status 1, or runs: a whole day on faked time, silent, status 0.
#include "support.h"

#include <cctype>

#include <gtest/gtest.h>

namespace {

struct argument_case {
	command arguments;
	const char *line; // nullptr: the arguments are accepted and the day runs
};

const char *const count_invalid = "the count of arguments is invalid!\n";
const char *const rate_invalid = "cpu rate invalid!\n";
const char *const nice_invalid = "nice value invalid!\n";

const argument_case cases[] = {
        {{}, count_invalid},
        {{"30", "0", "0"}, count_invalid},
        {{"0", "0"}, rate_invalid},
        {{"1", "0"}, nullptr},
        {{"99", "0"}, nullptr},
        {{"100", "0"}, rate_invalid},
        {{"-30", "0"}, rate_invalid},
        {{"abc", "0"}, rate_invalid},
        {{"", "0"}, rate_invalid},
        {{"50abc", "0"}, nullptr},
        {{" \t7", "0"}, nullptr},
        {{"+42", "0"}, nullptr},
        {{"4294967346", "0"}, rate_invalid},  // 2^32 + 50: must not wrap to 50
        {{"-4294967295", "0"}, rate_invalid}, // -(2^32 - 1): must not wrap to 1
        {{"99999999999999999999999", "0"}, rate_invalid},
        {{"30", "-21"}, nice_invalid},
        {{"30", "20"}, nice_invalid},
        {{"30", "19"}, nullptr},
        {{"30", "abc"}, nullptr},             // taken as 0
        {{"30", "4294967296"}, nice_invalid}, // 2^32: must not wrap to 0
        {{"30", "4294967286"}, nice_invalid}, // 2^32 - 10: must not wrap to -10
        {{"30", "-4294967296"}, nice_invalid},
        {{"0", "20"}, rate_invalid}, // only the first failing check speaks
        {{"abc", "-21"}, rate_invalid},
};

void PrintTo(const argument_case &c, std::ostream *out)
{
	*out << testing::PrintToString(c.arguments);
}

class command_line : public testing::TestWithParam<argument_case> {};

TEST_P(command_line, gives_its_line_or_runs_the_day)
{
	const argument_case &c = GetParam();
	const outcome result = run(faked_time(400000) + command{binary()} + c.arguments);
	if (c.line == nullptr) {
		EXPECT_EQ(result.status, 0);
		EXPECT_EQ(result.out, "");
	} else {
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(result.out, c.line);
	}
	EXPECT_EQ(result.err, "");
}

// Names the case by its arguments, e.g. "4294967346_0"; "none" for no arguments.
std::string case_name(const testing::TestParamInfo<argument_case> &info)
{
	std::string name;
	for (const std::string &argument : info.param.arguments) {
		if (!name.empty())
			name += '_';
		for (const char c : argument)
			name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : c == '-' ? 'm' : 'x';
	}
	return std::to_string(info.index) + "_" + (name.empty() ? "none" : name);
}

INSTANTIATE_TEST_SUITE_P(arguments, command_line, testing::ValuesIn(cases), case_name);

} // namespace
