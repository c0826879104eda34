// The static program of every other architecture, run here through
// qemu-user: the same lines and statuses as at home, values beyond 32 bits
// that never wrap where a long has 32, and a worker per processor that holds
// the rate of a CPU set and of a CPU quota.
#include "architectures.h"
#include "argument_cases.h"
#include "load.h"
#include "proc.h"
#include "program.h"
#include "quota_cgroup.h"
#include "working_threads.h"

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::vector<architecture> emulated()
{
	std::vector<architecture> targets;
	std::copy_if(std::begin(architectures), std::end(architectures), std::back_inserter(targets),
	             [](const architecture &target) { return *target.binfmt != '\0'; });
	return targets;
}

class emulated_program : public testing::TestWithParam<architecture> {
protected:
	void SetUp() override
	{
		const std::string reason = cannot_run(GetParam());
		if (!reason.empty())
			GTEST_SKIP() << reason;
		program = static_program(GetParam());
		ASSERT_TRUE(fs::exists(program)) << program << " is missing: cmake --build --preset static-"
		                                 << GetParam().debian << " builds it";
	}
	std::string program;
};

TEST_P(emulated_program, rejects_with_its_line_and_status_1)
{
	for (const argument_case &c : argument_cases) {
		if (c.line == nullptr)
			continue;
		SCOPED_TRACE(testing::PrintToString(c.arguments));
		const outcome result = run(command{program} + c.arguments);
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(result.out, c.line);
		EXPECT_EQ(result.err, "");
	}
}

bool still_running(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	const auto close = stat.rfind(')');
	return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_P(emulated_program, accepts_and_runs_silently_until_stopped)
{
	// All at once on one processor: accepted arguments are all that is
	// looked at here, not the load.
	std::vector<std::pair<const argument_case *, pid_t>> started;
	for (const argument_case &c : argument_cases)
		if (c.line == nullptr)
			started.emplace_back(&c,
			                     start(command{"taskset", "--cpu-list", first_cpus(1), program} +
			                           c.arguments));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	for (const auto &[c, pid] : started) {
		SCOPED_TRACE(testing::PrintToString(c->arguments));
		EXPECT_TRUE(still_running(pid)) << "it ended within 2 s";
		terminate(pid);
		const outcome result = finish(pid);
		EXPECT_EQ(result.status, -SIGTERM);
		EXPECT_EQ(result.out, "");
		EXPECT_EQ(result.err, "");
	}
}

TEST_P(emulated_program, a_worker_per_processor_of_a_cpu_set_each_at_the_rate)
{
	if (!is_root())
		GTEST_SKIP() << "the default increment needs root";
	constexpr int rate = 30;
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	const std::string cpus = first_cpus(2);
	const pid_t pid = start({"taskset", "--cpu-list", cpus, program, std::to_string(rate)});
	const working_load measured = measure_working_threads(pid, cpus);
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
	const double share = percent_of_limit(measured.used, 2);
	RecordProperty("share_of_2_cpus", testing::PrintToString(share));
	std::cout << GetParam().debian << ": " << share << " % of a 2-CPU set\n";
	EXPECT_EQ(measured.workers, 2);
	// The emulated spin is real processor time, timed as at home; other
	// work can only make the load fall short.
	expect_load_at_rate(measured.used, 2, rate, emulated_load_tolerance);
}

TEST_P(emulated_program, holds_the_rate_of_a_fraction_of_a_processor)
{
	const quota_cgroup cgroup(std::string("emulated-") + GetParam().debian);
	if (!cgroup.why_not().empty())
		GTEST_SKIP() << cgroup.why_not();
	constexpr double quota = 0.5;
	constexpr int rate = 60;
	ASSERT_TRUE(cgroup.set_quota(quota)) << cgroup.path();
	const pid_t pid = start(cgroup.enter() + command{program, std::to_string(rate)});
	const working_load measured = measure_working_threads(pid, own_cpus());
	terminate(pid);
	EXPECT_EQ(finish(pid).out, "");
	const double share = percent_of_limit(measured.used, quota);
	RecordProperty("share_of_quota", testing::PrintToString(share));
	std::cout << GetParam().debian << ": " << share << " % of a 0.5-CPU quota\n";
	EXPECT_EQ(measured.workers, 1);
	expect_load_at_rate(measured.used, quota, rate, emulated_load_tolerance);
}

INSTANTIATE_TEST_SUITE_P(architectures, emulated_program, testing::ValuesIn(emulated()),
                         [](const testing::TestParamInfo<architecture> &info) {
	                         return std::string(info.param.debian);
                         });

} // namespace
