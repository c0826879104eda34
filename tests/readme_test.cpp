// The documentation's own command lines, as a newcomer runs them on a fresh
// Debian: each section's lines, read at run time by file and heading (the
// README's Quick start, docs/install.md's Install and Debian package), with
// only the packages that section names, in a container from a minbase root.
// STEADYLOAD_README and STEADYLOAD_INSTALL_DOC name another README.md and
// docs/install.md to try, such as a scratch copy that leaves a package out.
#include "containers.h"
#include "debian_root.h"
#include "program.h"
#include "readme_sections.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string source_dir = STEADYLOAD_SOURCE_DIR;
const std::string rootfs = std::string(debian_cache_dir) + "/bookworm-minbase.tar";
// The packages that apt-get fetched, so that a later run installs them
// without fetching them again.
const std::string package_cache = std::string(debian_cache_dir) + "/bookworm-minbase-apt";
// Fixed names: what a run killed at its timeout left is removed by the next.
const std::string name = "steadyload-test-readme";
const std::string rootfs_image = "localhost/" + name;
// Where the tree is in the container, and its commands run.
const std::string tree = "/src";

// The pages whose commands are tried, each where the tree has it unless a
// variable names another.
struct page {
	const char *variable;
	const char *in_tree;
};
const page readme_page{"STEADYLOAD_README", "README.md"};
const page install_page{"STEADYLOAD_INSTALL_DOC", "docs/install.md"};

std::string path_of(const page &which)
{
	const char *other = std::getenv(which.variable);
	return other != nullptr ? other : source_dir + "/" + which.in_tree;
}

section page_section(const page &which, const std::string &title)
{
	const std::string path = path_of(which);
	SCOPED_TRACE(path);
	return find_section(read_file(path), title);
}

// A shell line run in the tree in the container, as root.
outcome inside(const std::string &line)
{
	return run(podman() + command{"exec", "--workdir", tree, name, "sh", "-c", line});
}

// Installs what a section names, and nothing it only recommends, so that a
// package the commands need and the section leaves out is missed.
void install_packages(const section &named)
{
	if (named.packages.empty())
		return;
	std::string line =
	        "DEBIAN_FRONTEND=noninteractive apt-get install --yes --quiet --no-install-recommends";
	for (const std::string &package : named.packages)
		line += " " + package;
	const outcome installed = inside(line);
	ASSERT_EQ(installed.status, 0) << line << "\n" << installed.out << installed.err;
}

outcome run_as_written(const std::string &line)
{
	return inside(without_sudo(line));
}

void expect_success(const std::string &line)
{
	const outcome result = run_as_written(line);
	ASSERT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
}

void remove_container_and_image()
{
	remove_container(name);
	run(podman() + command{"rmi", "--force", "--ignore", rootfs_image});
}

// Each step returns what went wrong, or "" when it went well.

// The tracked files only, as a fresh clone has them, with the changes of
// the working tree: no build folder comes along.
std::string copy_tree()
{
	char folder[] = "/tmp/steadyload-readme-XXXXXX";
	if (mkdtemp(folder) == nullptr)
		return "mkdtemp failed";
	const std::string pack = "cd \"$1\" && git ls-files -z >\"$2/files\" && "
	                         "tar --null --files-from \"$2/files\" --create --file \"$2/tree.tar\"";
	const outcome packed = run({"sh", "-c", pack, "sh", source_dir, folder});
	std::string problem;
	if (packed.status != 0)
		problem = "packing the tracked files failed: " + packed.err;
	else if (run(podman() + command{"cp", std::string(folder) + "/tree.tar", name + ":/tmp/tree.tar"})
	                 .status != 0)
		problem = "copying the tree in failed";
	std::error_code error;
	fs::remove_all(folder, error);
	if (!problem.empty())
		return problem;
	const outcome unpacked =
	        run(podman() + command{"exec", name, "sh", "-c",
	                               "mkdir \"$1\" && tar --extract --file /tmp/tree.tar -C \"$1\"", "sh",
	                               tree});
	if (unpacked.status != 0)
		return "unpacking the tree failed: " + unpacked.err;
	return "";
}

// The root as mmdebstrap left it, with the machine's own package sources.
std::string start_container()
{
	const outcome imported = run(podman() + command{"import", "--quiet", rootfs, rootfs_image});
	if (imported.status != 0)
		return "podman import failed: " + imported.err;
	fs::create_directories(package_cache);
	const outcome started = run(podman() + command{"run", "--detach", "--name", name, "--volume",
	                                               package_cache + ":/var/cache/apt/archives",
	                                               rootfs_image, "sleep", "infinity"});
	if (started.status != 0)
		return "podman run failed: " + started.err;
	return "";
}

// As a newcomer's first apt-get update does.
std::string fetch_package_lists()
{
	const outcome updated = inside("apt-get update --quiet");
	if (updated.status != 0)
		return "apt-get update failed: " + updated.out + updated.err;
	return "";
}

// Why the README cannot be tried here, or "".
std::string skip_reason()
{
	return container_test_skip_reason("the README's build is its own, the same whatever this one is",
	                                  "the container's packages are installed as root");
}

class readme : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!skip_reason().empty())
			return;
		remove_container_and_image();
		problem = podman_problem();
		const double begun = now_seconds();
		if (problem.empty())
			problem = cached_debian_root(rootfs, "");
		if (problem.empty())
			problem = start_container();
		if (problem.empty())
			problem = copy_tree();
		if (problem.empty())
			problem = fetch_package_lists();
		if (problem.empty())
			std::cout << "container ready in " << now_seconds() - begun << " s\n";
	}
	static void TearDownTestSuite()
	{
		if (skip_reason().empty())
			remove_container_and_image();
	}
	void SetUp() override
	{
		const std::string reason = skip_reason();
		if (!reason.empty())
			GTEST_SKIP() << reason;
		ASSERT_EQ(problem, "");
	}
	static std::string problem;
};

std::string readme::problem;

// The cases run in this order, each on what the one before it left.

TEST_F(readme, quick_start_builds_with_its_packages_and_the_program_runs)
{
	const section quick_start = page_section(readme_page, "Quick start");
	ASSERT_FALSE(quick_start.packages.empty()) << "the Quick start names no packages";
	ASSERT_NO_FATAL_FAILURE(install_packages(quick_start));
	std::string said;
	for (const std::string &line : quick_start.commands)
		if (line.rfind("cmake ", 0) == 0) {
			const outcome built = run_as_written(line);
			ASSERT_EQ(built.status, 0) << line << "\n" << built.out << built.err;
			said += built.out;
		}
	ASSERT_NE(said, "") << "the Quick start has no build line";
	// Without GoogleTest here, the build says how to get the tests.
	EXPECT_NE(said.find("libgtest-dev"), std::string::npos) << said;

	const outcome held = inside("timeout 3 build/steadyload 30 0");
	EXPECT_EQ(held.status, 124) << "it did not run for 3 s";
	EXPECT_EQ(held.out + held.err, "");
	const outcome rejected = inside("build/steadyload 100");
	EXPECT_EQ(rejected.status, 1);
	EXPECT_EQ(rejected.out, "cpu rate invalid!\n");
	EXPECT_EQ(rejected.err, "");
}

// The files that the section says the install puts under the prefix: each
// code span such as `bin/steadyload` or `share/man/man1/steadyload.1`.
TEST_F(readme, install_puts_the_files_where_the_section_says)
{
	const section install = page_section(install_page, "Install");
	ASSERT_NO_FATAL_FAILURE(install_packages(install));
	ASSERT_FALSE(install.commands.empty()) << "the Install section has no command";
	std::string prefix;
	for (const std::string &line : install.commands) {
		ASSERT_NO_FATAL_FAILURE(expect_success(line));
		const std::vector<std::string> given = words(line);
		for (std::size_t i = 0; i + 1 < given.size(); i++)
			if (given[i] == "--prefix")
				prefix = given[i + 1];
	}
	ASSERT_FALSE(prefix.empty()) << "no install line gives a --prefix";

	int checked = 0;
	for (const std::string &span : code_spans(install.prose))
		if (names_installed_file(span)) {
			const std::string path = (fs::path(prefix) / span).string();
			EXPECT_EQ(run(podman() + command{"exec", name, "test", "-f", path}).status, 0)
			        << path << " missing";
			checked++;
		}
	EXPECT_GE(checked, 3) << "the section names fewer files than the program, its manual and its unit";
	const outcome program = run(podman() + command{"exec", name, prefix + "/bin/steadyload"});
	EXPECT_EQ(program.out, "the count of arguments is invalid!\n")
	        << "the installed program does not run";
}

TEST_F(readme, debian_package_builds_and_installs_with_its_packages)
{
	const section package = page_section(install_page, "Debian package");
	ASSERT_NO_FATAL_FAILURE(install_packages(package));
	ASSERT_FALSE(package.commands.empty()) << "the Debian package section has no command";
	for (const std::string &line : package.commands)
		ASSERT_NO_FATAL_FAILURE(expect_success(line));
	const outcome state = run(podman() + command{"exec", name, "dpkg-query", "--show",
	                                             "--showformat=${Status}", "steadyload"});
	EXPECT_EQ(state.out, "install ok installed");
	// Without dpkg-shlibdeps CPack still makes the package, with no
	// dependencies at all.
	const outcome depends = run(podman() + command{"exec", name, "dpkg-query", "--show",
	                                               "--showformat=${Depends}", "steadyload"});
	EXPECT_NE(depends.out.find("libc6"), std::string::npos)
	        << "the dependencies were not computed from the program: " << depends.out;
}

// A build meant for testing must not pass with nothing to test: each
// preset that runs the tests fails where GoogleTest is missing, as it is
// here, in a folder of its own beside the Quick start's build.
TEST_F(readme, test_presets_refuse_to_configure_without_googletest)
{
	for (const std::string preset : {"default", "asan", "tsan", "static"}) {
		SCOPED_TRACE(preset);
		std::string line = "cmake --preset " + preset;
		line += " -B /tmp/preset-" + preset;
		const outcome configured = inside(line);
		EXPECT_NE(configured.status, 0);
		EXPECT_NE(configured.err.find("Could NOT find GTest"), std::string::npos)
		        << configured.out << configured.err;
	}
}

} // namespace
