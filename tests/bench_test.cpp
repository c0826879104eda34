// The accuracy benchmark still runs, samples on time where it may, and
// reports a complete row; without its container image it says so.
#include "support.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> cells(const std::string &row)
{
	std::vector<std::string> found;
	std::istringstream in(row);
	for (std::string cell; std::getline(in, cell, '|');) {
		const auto first = cell.find_first_not_of(' ');
		found.push_back(first == std::string::npos
		                        ? ""
		                        : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
	}
	return found;
}

TEST(accuracy_benchmark, prints_a_complete_row_with_a_plausible_load)
{
	const std::string build = std::filesystem::path(binary()).parent_path().string();
	const std::string bench = std::string(STEADYLOAD_SOURCE_DIR) + "/bench/accuracy";
	// An image that no one builds: the container cases are skipped, quickly.
	const outcome result =
	        run({bench, "--build", build, "--rates", "50", "--window", "6", "--warmup", "1", "--baseline",
	             "0.5", "--image", "localhost/steadyload-no-such-image:none"});
	ASSERT_EQ(result.status, 0) << result.err;

	EXPECT_NE(result.out.find(is_root() ? "sampler: SCHED_FIFO 50 with SCHED_RESET_ON_FORK"
	                                    : "sampler: NOT raised"),
	          std::string::npos)
	        << result.out;
	EXPECT_NE(result.out.find("containers: skipped: "), std::string::npos) << result.out;
	EXPECT_NE(result.err.find("[1/1] rate 50: steadyload placed "), std::string::npos)
	        << "progress line: " << result.err;

	const auto row_start = result.out.find("| steadyload | 50 |");
	ASSERT_NE(row_start, std::string::npos) << result.out;
	const std::vector<std::string> row =
	        cells(result.out.substr(row_start, result.out.find('\n', row_start) - row_start));
	// "", tool, rate, placed, error, sigma 1 s, sigma 5 s, own, steal, machine,
	// other, window, threads, RSS, start-up
	ASSERT_EQ(row.size(), 15U) << result.out;
	for (size_t i = 1; i < row.size(); i++)
		EXPECT_FALSE(row[i].empty() || row[i] == "n/a") << "column " << i << " of " << result.out;
	// Other work on a shared machine takes its time out of the busy phases,
	// and the benchmark shows how much; only a quiet one bounds the load.
	if (std::stod(row[10]) < 5) {
		EXPECT_NEAR(std::stod(row[3]), 50, 5) << "placed %";
		EXPECT_NEAR(std::stod(row[7]), 50, 10) << "own CPU %";
	} else {
		EXPECT_GT(std::stod(row[3]), 5) << "placed % beside other work";
		EXPECT_LT(std::stod(row[3]), 55) << "placed % beside other work";
	}
	// The machine's share is of all online processors, the program's of
	// those it may use.
	EXPECT_GE(std::stod(row[9]) * online_cpus(), (std::stod(row[7]) - 1) * usable_cpus())
	        << "the machine was busy at least as the program";
	EXPECT_NEAR(std::stod(row[11]), 6, 1.5) << "window";
	EXPECT_EQ(std::stoi(row[12]), usable_cpus() + 1) << "threads";
	EXPECT_GT(std::stod(row[13]), 0) << "peak RSS";
	EXPECT_GT(std::stod(row[14]), 0) << "start-up";
}

} // namespace
