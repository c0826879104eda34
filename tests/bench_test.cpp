// The accuracy benchmark still runs and still reports a complete row.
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
	const outcome result = run({bench, "--build", build, "--rates", "50", "--window", "3", "--warmup",
	                            "1", "--baseline", "0.5"});
	ASSERT_EQ(result.status, 0) << result.err;

	const auto row_start = result.out.find("| steadyload | 50 |");
	ASSERT_NE(row_start, std::string::npos) << result.out;
	const std::vector<std::string> row =
	        cells(result.out.substr(row_start, result.out.find('\n', row_start) - row_start));
	// "", tool, rate, loaded, error, sigma, steal, threads, RSS, start-up, baseline
	ASSERT_EQ(row.size(), 11U) << result.out;
	for (size_t i = 1; i < row.size(); i++)
		EXPECT_FALSE(row[i].empty() || row[i] == "n/a") << "column " << i << " of " << result.out;
	EXPECT_NEAR(std::stod(row[3]), 50, 10) << "loaded %";
	EXPECT_EQ(std::stoi(row[7]), online_cpus() + 1) << "threads";
	EXPECT_GT(std::stod(row[8]), 0) << "peak RSS";
	EXPECT_GT(std::stod(row[9]), 0) << "start-up";
}

} // namespace
