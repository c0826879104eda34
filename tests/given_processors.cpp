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

// The number at the start of `text`, or -1 where there is none.
long leading_number(const char *text, char **end)
{
	if (text == nullptr || *text < '0' || *text > '9')
		return -1;
	return std::strtol(text, end, 10);
}

[[noreturn]] void refuse(const std::string &name, const char *value)
{
	(void)std::fprintf(stderr, "given processors: %s is \"%s\", not \"id:N,slots:1\"\n", name.c_str(),
	                   value == nullptr ? "" : value);
	std::exit(1);
}

bool confine_to_given_processors()
{
	const char *groups = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
	char *end = nullptr;
	const long count = leading_number(groups, &end);
	if (count <= 0)
		return false;
	cpu_set_t given;
	CPU_ZERO(&given);
	for (long group = 0; group < count; group++) {
		const std::string name = "CTEST_RESOURCE_GROUP_" + std::to_string(group) + "_PROCESSORS";
		const char *slot = std::getenv(name.c_str());
		const std::string id = "id:";
		if (slot == nullptr || std::string(slot).rfind(id, 0) != 0)
			refuse(name, slot);
		const long cpu = leading_number(slot + id.size(), &end);
		if (cpu < 0 || cpu >= CPU_SETSIZE || *end != ',')
			refuse(name, slot);
		CPU_SET(static_cast<size_t>(cpu), &given);
	}
	if (sched_setaffinity(0, sizeof given, &given) != 0) {
		std::perror("given processors: sched_setaffinity");
		std::exit(1);
	}
	return true;
}

[[maybe_unused]] const bool confined = confine_to_given_processors();

} // namespace
