// What the build installs and packages: the tree, the manual page, the
// service units and the Debian package; release_test.cpp has what
// scripts/package makes of every architecture.
#include "program.h"
#include "shipped_build.h"
#include "systemd_exposure.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string source_dir = STEADYLOAD_SOURCE_DIR;
const std::string build_dir = STEADYLOAD_BUILD_DIR;
const std::string manual = source_dir + "/man/steadyload.1";
const std::string version = STEADYLOAD_VERSION;
// The plain service, the one that yields to other work, and the slice that
// it runs in.
const char *const units[] = {"steadyload@.service", "steadyload-idle@.service", "steadyload.slice"};

class packaging : public shipped_build_test {};

// The manual as a reader sees it, on lines long enough that none is broken.
std::string rendered_manual()
{
	const outcome result = run({"mandoc", "-T", "ascii", "-O", "width=300", manual});
	EXPECT_EQ(result.status, 0) << result.err;
	std::string text;
	for (const char c : result.out) {
		if (c == '\b' && !text.empty())
			text.pop_back(); // overstrike: keep the character that follows
		else
			text += c;
	}
	return text;
}

TEST_F(packaging, install_lays_out_the_tree)
{
	for (const std::string prefix : {"/usr", "/opt/steadyload"}) {
		SCOPED_TRACE(prefix);
		const std::string root = scratch + "/root" + std::to_string(prefix.size());
		const outcome result =
		        run({"env", "DESTDIR=" + root, "cmake", "--install", build_dir, "--prefix", prefix});
		ASSERT_EQ(result.status, 0) << result.out << result.err;
		const fs::path installed = root + prefix;
		EXPECT_TRUE(fs::is_regular_file(installed / "share/man/man1/steadyload.1"));
		for (const char *unit : units)
			EXPECT_TRUE(fs::is_regular_file(installed / "lib/systemd/system" / unit)) << unit;
		EXPECT_TRUE(fs::is_regular_file(installed / "share/doc/steadyload/copyright"));
		const outcome program = run({(installed / "bin/steadyload").string()});
		EXPECT_EQ(program.out, "the count of arguments is invalid!\n")
		        << "the installed program does not run";
	}
}

TEST_F(packaging, manual_is_clean_and_renders)
{
	const outcome lint = run({"mandoc", "-T", "lint", "-W", "warning", manual});
	EXPECT_EQ(lint.status, 0);
	EXPECT_EQ(lint.out + lint.err, "");
	const outcome shown = run({"env", "MANPAGER=cat", "MANWIDTH=80", "man", "-l", manual});
	EXPECT_EQ(shown.status, 0) << shown.err;
	EXPECT_NE(shown.out.find("DIAGNOSTICS"), std::string::npos);
}

TEST_F(packaging, manual_shows_every_line_as_the_program_prints_it)
{
	if (!is_root())
		GTEST_SKIP() << "two of the lines need an unprivileged uid, which needs root to switch to";
	// Each line as the program prints it, brought about as the other tests do.
	const command program{reachable_binary()};
	const std::vector<outcome> runs = {
	        run(program),
	        run(program + command{"0"}),
	        run(program + command{"30", "20"}),
	        run(as_user(unused_uid(40)) + program + command{"30"}),
	        run(command{"fiu-run", "-x", "-c", "enable name=libc/mm/malloc"} + program +
	            command{"30", "0"}),
	        run(as_user(unused_uid(41)) + command{"prlimit", "--nproc=1:1"} + faked_time(1000000) +
	            program + command{"30", "0"}),
	};
	const std::string text = rendered_manual();
	for (const outcome &result : runs) {
		const std::string line = result.out.substr(0, result.out.find('\n'));
		ASSERT_FALSE(line.empty());
		EXPECT_NE(text.find(line + "\n"), std::string::npos) << "not in the manual: " << line;
	}
}

TEST_F(packaging, units_verify_and_are_rated_safe)
{
	if (!is_root())
		GTEST_SKIP() << "verifying needs the program in /usr/bin, mounted there in a private "
		                "namespace as root";
	const std::string root = scratch + "/root";
	ASSERT_EQ(run({"env", "DESTDIR=" + root, "cmake", "--install", build_dir, "--prefix", "/usr"}).status,
	          0);
	// The unit names /usr/bin/steadyload and man:steadyload(1): lay the
	// installed tree over the system's in a namespace of its own.
	const std::string overlay_and_verify =
	        "mount -t overlay overlay -o lowerdir=\"$1/usr/bin\":/usr/bin /usr/bin && "
	        "MANPATH=\"$1/usr/share/man:\" exec systemd-analyze verify \"$2\"";
	for (const std::string unit : units) {
		SCOPED_TRACE(unit);
		const std::string source = (fs::path(source_dir) / "contrib/systemd" / unit).string();
		const outcome verify =
		        run({"unshare", "--mount", "sh", "-c", overlay_and_verify, "sh", root, source});
		EXPECT_EQ(verify.status, 0);
		EXPECT_EQ(verify.out + verify.err, "");
		if (unit.find('@') == std::string::npos)
			continue;

		// The one reading of the units' rating: the unit files as they
		// ship, which the service tests install unchanged.
		const std::string instance = unit.substr(0, unit.find('@')) + "@30.service";
		fs::copy_file(source, scratch + "/" + instance);
		const outcome security =
		        run({"systemd-analyze", "security", "--offline=true", scratch + "/" + instance});
		expect_rated_safe(security, instance);
	}
}

TEST_F(packaging, debian_package_holds_the_tree_and_depends_on_what_it_links)
{
	const outcome built =
	        run({"cpack", "-G", "DEB", "--config", build_dir + "/CPackConfig.cmake", "-B", scratch});
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	std::string architecture = run({"dpkg", "--print-architecture"}).out;
	architecture.erase(architecture.find_last_not_of('\n') + 1);
	const std::string deb = scratch + "/steadyload_" + version + "_" + architecture + ".deb";
	ASSERT_TRUE(fs::exists(deb)) << built.out;

	const std::string contents = run({"dpkg-deb", "--contents", deb}).out;
	for (const char *path :
	     {"./usr/bin/steadyload", "./usr/share/man/man1/steadyload.1.gz",
	      "./usr/lib/systemd/system/steadyload@.service",
	      "./usr/lib/systemd/system/steadyload-idle@.service",
	      "./usr/lib/systemd/system/steadyload.slice", "./usr/share/doc/steadyload/copyright",
	      "./usr/share/doc/steadyload/changelog.gz"})
		EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path << " missing:\n"
		                                                                      << contents;
	EXPECT_NE(run({"dpkg-deb", "--field", deb, "Depends"}).out.find("libc6"), std::string::npos)
	        << "the dependencies were not computed from the binary";
	// lintian reads this package once, where scripts/package made it with
	// the same CPack configuration: packaging.debian_packages_pass_lintian.
}

} // namespace
