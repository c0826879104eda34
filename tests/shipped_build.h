// The fixture of the tests of what ships: the hardened build, packaged.
#ifndef STEADYLOAD_TESTS_SHIPPED_BUILD_H
#define STEADYLOAD_TESTS_SHIPPED_BUILD_H

#include <string>

#include <gtest/gtest.h>

// Skipped in a sanitizer's build, which ships nothing. Each test has a
// folder of its own under /tmp, `scratch`, removed with all in it after.
class shipped_build_test : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	std::string scratch;
};

#endif
