// The built binary carries the hardening the build promises.
#include "support.h"

#include <gtest/gtest.h>

namespace {

std::string readelf(const std::string &option)
{
	const outcome result = run({"readelf", "-W", option, binary()});
	EXPECT_EQ(result.status, 0) << result.err;
	return result.out;
}

TEST(hardening, binary_is_pie_with_full_relro)
{
	EXPECT_NE(readelf("--file-header").find("DYN (Position-Independent Executable file)"),
	          std::string::npos);
	const std::string dynamic = readelf("--dynamic");
	EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
	EXPECT_NE(dynamic.find("PIE"), std::string::npos) << dynamic;
	EXPECT_NE(readelf("--program-headers").find("GNU_RELRO"), std::string::npos);
}

TEST(hardening, output_calls_are_fortified)
{
	if (!sanitizer().empty())
		GTEST_SKIP() << "sanitizer builds check these calls themselves and are not fortified";
	// The symbol table holds the dynamic symbols too, and a static build
	// has only it.
	EXPECT_NE(readelf("--syms").find("__printf_chk"), std::string::npos);
}

TEST(hardening, static_build_needs_no_loader_and_no_library)
{
	if (!static_build())
		GTEST_SKIP() << "only the container image's build is static";
	EXPECT_EQ(readelf("--program-headers").find("INTERP"), std::string::npos);
	EXPECT_EQ(readelf("--dynamic").find("NEEDED"), std::string::npos);
}

} // namespace
