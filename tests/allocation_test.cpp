// The handle table is the program's one allocation; its failure is reported
// with the system's out-of-memory error.
#include "program.h"

#include <gtest/gtest.h>

namespace {

TEST(allocation, failing_table_gives_its_line_and_status_1)
{
	if (sanitizer() == "address")
		GTEST_SKIP() << "AddressSanitizer serves operator new from its own allocator, which libfiu's "
		                "malloc "
		                "failure point cannot reach; the hardened build runs this case";
	const outcome result =
	        run(command{"fiu-run", "-x", "-c", "enable name=libc/mm/malloc", binary(), "30", "0"});
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "executing malloc failed, errno: 12, err info: Cannot allocate memory!\n");
	EXPECT_EQ(result.err, "");
}

} // namespace
