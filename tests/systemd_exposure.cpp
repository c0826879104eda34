/*
 * Judges the report by its exit status and by the number and word that follow the instance's
 * label.
 */
#include "systemd_exposure.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

void expect_rated_safe(const outcome &security, const std::string &instance)
{
	EXPECT_EQ(security.status, 0) << security.err;
	// "-> Overall exposure level for steadyload@30.service: 0.6 SAFE"
	const std::string overall = "Overall exposure level for " + instance + ":";
	const auto found = security.out.find(overall);
	// Fatal, since npos plus the label's length would wrap to a small offset and parse unrelated
	// text.
	ASSERT_NE(found, std::string::npos) << security.out;
	std::istringstream rating(security.out.substr(found + overall.size()));
	double exposure = 0;
	std::string verdict;
	rating >> exposure >> verdict;
	EXPECT_LT(exposure, 1.0);
	EXPECT_EQ(verdict, "SAFE");
}
