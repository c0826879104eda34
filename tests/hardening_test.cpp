// The built binary carries the hardening the build promises.
#include "architectures.h"
#include "program.h"

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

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

// The static program of every architecture that the image holds, built
// beside this one, has what its architecture can have.
class static_program_of : public testing::TestWithParam<architecture> {
protected:
	void SetUp() override
	{
		if (!static_build())
			GTEST_SKIP() << "the image's programs are checked beside the static build";
		program = static_program(GetParam());
		ASSERT_TRUE(fs::exists(program)) << program << " is missing: scripts/image builds it";
	}
	std::string readelf(const std::string &option) const
	{
		const outcome result = run({"readelf", "-W", option, program});
		EXPECT_EQ(result.status, 0) << result.err;
		return result.out;
	}
	std::string program;
};

TEST_P(static_program_of, has_what_its_architecture_can_have)
{
	const architecture &target = GetParam();
	const std::string header = readelf("--file-header");
	EXPECT_NE(header.find(std::string("Machine:                           ") + target.machine + "\n"),
	          std::string::npos)
	        << header;
	const std::string segments = readelf("--program-headers");
	EXPECT_EQ(segments.find("INTERP"), std::string::npos);
	EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
	const std::string symbols = readelf("--syms");
	EXPECT_NE(symbols.find("__printf_chk"), std::string::npos) << "output calls are not fortified";
	EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
	const std::string dynamic = readelf("--dynamic");
	EXPECT_EQ(dynamic.find("NEEDED"), std::string::npos);
	if (target.static_pie) {
		EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos);
		EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
		EXPECT_NE(dynamic.find("PIE"), std::string::npos) << dynamic;
	} else {
		// Without rcrt1.o a static program cannot be position-independent:
		// it has a fixed address, and no dynamic section at all, so there
		// is nothing left to bind at run time for BIND_NOW to bind early.
		EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos) << header;
		RecordProperty("cannot_have", "static-pie (no rcrt1.o): fixed address, no BIND_NOW");
		std::cout << target.debian << " cannot have: a position-independent static program "
		          << "(its C library has no rcrt1.o), so no address randomization of the program "
		          << "and no dynamic section for BIND_NOW\n";
	}
}

INSTANTIATE_TEST_SUITE_P(hardening, static_program_of, testing::ValuesIn(architectures),
                         [](const testing::TestParamInfo<architecture> &info) {
	                         return std::string(info.param.debian);
                         });

} // namespace
