// Each accepted form of a rate other than its plain digits, such as "+42"
// or "50abc", runs at the rate that it reads as, measured in real time.
#include "argument_cases.h"
#include "load.h"
#include "proc.h"
#include "program.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

// The accepted cases whose rate is written otherwise than in plain digits.
std::vector<argument_case> written_otherwise()
{
	std::vector<argument_case> cases;
	for (const argument_case &c : argument_cases)
		if (c.line == nullptr && c.arguments.at(0) != std::to_string(c.rate))
			cases.push_back(c);
	return cases;
}

class argument_form : public testing::TestWithParam<argument_case> {};

TEST_P(argument_form, runs_at_the_rate_it_reads_as)
{
	const argument_case &c = GetParam();
	const std::string cpu = first_cpus(1);
	const pid_t pid = start(command{"taskset", "--cpu-list", cpu, binary()} + c.arguments);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 5)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	const load used = measure_load_again_where_busy(pid, cpu);
	terminate(pid);
	const outcome result = finish(pid);
	EXPECT_EQ(result.status, -SIGTERM);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "");
	expect_load_at_rate(used, 1, c.rate);
}

// Names the case by the rate it is read as, e.g. "reads_as_42".
std::string case_name(const testing::TestParamInfo<argument_case> &info)
{
	return "reads_as_" + std::to_string(info.param.rate);
}

INSTANTIATE_TEST_SUITE_P(argument_loads, argument_form, testing::ValuesIn(written_otherwise()), case_name);

} // namespace
