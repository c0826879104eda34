// Every argument list either gets its one line on standard output and
// status 1, or runs: a whole day on faked time, silent, status 0.
#include "argument_cases.h"
#include "program.h"

#include <cctype>

#include <gtest/gtest.h>

namespace {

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

INSTANTIATE_TEST_SUITE_P(arguments, command_line, testing::ValuesIn(argument_cases), case_name);

} // namespace
