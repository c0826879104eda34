/*
 * Makes the scratch folder only once the build is known to ship, so cleanup after a skip finds
 * nothing to remove.
 */
#include "shipped_build.h"

#include "program.h"

#include <cstdlib>
#include <filesystem>

void shipped_build_test::SetUp()
{
	if (!sanitizer().empty())
		GTEST_SKIP() << "what ships is checked on the hardened build, the one that ships";
	char folder[] = "/tmp/steadyload-shipped-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	scratch = folder;
}

void shipped_build_test::TearDown()
{
	if (!scratch.empty())
		std::filesystem::remove_all(scratch);
}
