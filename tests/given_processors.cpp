// Confines a test, before its main, to the processors that CTest gave it,
// so that all it starts runs there too and tests that measure load side by
// side never share a processor. CTest names each in its own variable,
// CTEST_RESOURCE_GROUP_<n>_PROCESSORS="id:3,slots:1", from the slots of
// processors.json; a test given none runs where it was started, which for
// one that measures is alone on the whole machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>

namespace {

bool confine_to_given_processors()
{
	const char *groups = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
	if (groups == nullptr || std::atoi(groups) == 0)
		return false;
	cpu_set_t given;
	CPU_ZERO(&given);
	const int count = std::atoi(groups);
	for (int group = 0; group < count; group++) {
		const std::string name = "CTEST_RESOURCE_GROUP_" + std::to_string(group) + "_PROCESSORS";
		const char *slot = std::getenv(name.c_str());
		int cpu = -1;
		if (slot == nullptr || std::sscanf(slot, "id:%d,", &cpu) != 1 || cpu < 0 ||
		    cpu >= CPU_SETSIZE) {
			std::fprintf(stderr, "given processors: %s is \"%s\", not \"id:N,slots:1\"\n",
			             name.c_str(), slot == nullptr ? "" : slot);
			std::exit(1);
		}
		CPU_SET(cpu, &given);
	}
	if (sched_setaffinity(0, sizeof given, &given) != 0) {
		std::perror("given processors: sched_setaffinity");
		std::exit(1);
	}
	return true;
}

[[maybe_unused]] const bool confined = confine_to_given_processors();

} // namespace
