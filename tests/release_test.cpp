// What scripts/package makes for a release, made once into a folder of the
// build's (packaging.release_folder): each architecture's Debian package,
// release archive and RPM package, the checksums and the bill of
// materials, and the same files again from a second run.
#include "architectures.h"
#include "proc.h"
#include "program.h"
#include "shipped_build.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string source_dir = STEADYLOAD_SOURCE_DIR;
const std::string dist = STEADYLOAD_RELEASE_DIR;
const std::string version = STEADYLOAD_VERSION;
const std::string top = "steadyload-" + version;
const char *const units[] = {"steadyload@.service", "steadyload-idle@.service", "steadyload.slice"};

std::string archive(const architecture &target)
{
	return dist + "/" + top + "-linux-" + target.release + ".tar.gz";
}

std::string rpm(const architecture &target)
{
	return dist + "/" + top + "-1." + target.rpm + ".rpm";
}

std::string deb(const architecture &target)
{
	return dist + "/steadyload_" + version + "_" + target.debian + ".deb";
}

// The command with each architecture's file after it.
command with_each(command head, std::string (*file)(const architecture &))
{
	std::transform(std::begin(architectures), std::end(architectures), std::back_inserter(head), file);
	return head;
}

// Why the program cannot run here in a root of its own: that needs root,
// and qemu-user for the other architectures.
std::string cannot_run_in_a_root(const architecture &target)
{
	if (!is_root())
		return "chroot needs root";
	return cannot_run(target);
}

class release : public shipped_build_test, public testing::WithParamInterface<architecture> {};

// The program at `30 0` for 3 s, on one processor, and at `100`, as the
// root's own /PROGRAM.
void expect_runs_in_root(const std::string &root, const std::string &program)
{
	const outcome held = run(
	        {"taskset", "--cpu-list", first_cpus(1), "timeout", "3", "chroot", root, program, "30", "0"});
	EXPECT_EQ(held.status, 124) << "it did not run for 3 s: " << held.out << held.err;
	EXPECT_EQ(held.out + held.err, "");
	const outcome rejected = run({"chroot", root, program, "100"});
	EXPECT_EQ(rejected.status, 1);
	EXPECT_EQ(rejected.out, "cpu rate invalid!\n");
	EXPECT_EQ(rejected.err, "");
}

void expect_program_of(const architecture &target, const std::string &program)
{
	const outcome header = run({"readelf", "-W", "--file-header", "--section-headers", program});
	EXPECT_NE(header.out.find(std::string(target.machine) + "\n"), std::string::npos) << header.out;
	EXPECT_EQ(header.out.find(".symtab"), std::string::npos) << program << " is not stripped";
}

TEST_P(release, debian_package_depends_on_the_libraries_its_program_links)
{
	const std::string package = deb(GetParam());
	ASSERT_TRUE(fs::exists(package));
	EXPECT_EQ(run({"dpkg-deb", "--field", package, "Architecture"}).out,
	          std::string(GetParam().debian) + "\n");
	// What the program links, each by the name of the package of that
	// architecture that has it.
	const std::string depends = run({"dpkg-deb", "--field", package, "Depends"}).out;
	for (const char *library : {"libc6 (>= ", "libgcc-s1", "libstdc++6"})
		EXPECT_NE(depends.find(library), std::string::npos) << depends;
	EXPECT_EQ(depends.find(':'), std::string::npos) << depends;
	EXPECT_EQ(depends.find("-cross"), std::string::npos) << depends;

	ASSERT_EQ(run({"dpkg-deb", "--extract", package, scratch}).status, 0);
	const outcome header = run({"readelf", "-W", "--file-header", scratch + "/usr/bin/steadyload"});
	EXPECT_NE(header.out.find(std::string(GetParam().machine) + "\n"), std::string::npos) << header.out;
	EXPECT_TRUE(fs::is_regular_file(scratch + "/usr/share/man/man1/steadyload.1.gz"));
	for (const char *unit : units)
		EXPECT_TRUE(fs::is_regular_file(scratch + "/usr/lib/systemd/system/" + unit)) << unit;
}

TEST_P(release, archive_holds_one_folder_laid_out_as_installed_and_runs_there)
{
	const outcome listed = run({"tar", "--list", "--gzip", "--file", archive(GetParam())});
	ASSERT_EQ(listed.status, 0) << listed.err;
	const std::string installed[] = {
	        "bin/steadyload",
	        "lib/systemd/system/steadyload-idle@.service",
	        "lib/systemd/system/steadyload.slice",
	        "lib/systemd/system/steadyload@.service",
	        "share/doc/steadyload/LICENSE",
	        "share/doc/steadyload/README.md",
	        "share/man/man1/steadyload.1",
	};
	std::string expected = top + "/\n";
	for (const std::string &file : installed)
		expected.append(top).append("/").append(file).append("\n");
	EXPECT_EQ(listed.out, expected);

	ASSERT_EQ(run({"tar", "--extract", "--gzip", "--file", archive(GetParam()), "--directory", scratch})
	                  .status,
	          0);
	const std::string root = scratch + "/" + top;
	expect_program_of(GetParam(), root + "/bin/steadyload");
	// The units run the program where the archive installs it, under /usr/local.
	const std::string unit = read_file(root + "/lib/systemd/system/steadyload@.service");
	EXPECT_NE(unit.find("ExecStart=/usr/local/bin/steadyload %i\n"), std::string::npos) << unit;
	if (!cannot_run_in_a_root(GetParam()).empty())
		GTEST_SKIP() << cannot_run_in_a_root(GetParam());
	expect_runs_in_root(root, "/bin/steadyload");
}

TEST_P(release, rpm_installs_into_an_empty_root_and_runs_there)
{
	if (!is_root())
		GTEST_SKIP() << "rpm installs into a root as root";
	command install = {"rpm", "--root", scratch, "--nodeps", "-i", rpm(GetParam())};
	// Debian's rpm takes only its own machine's packages unless told.
	if (*GetParam().binfmt != '\0')
		install.push_back("--ignorearch");
	const outcome installed = run(install);
	ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
	for (const std::string file : {"/usr/bin/steadyload", "/usr/share/man/man1/steadyload.1.gz"})
		EXPECT_TRUE(fs::is_regular_file(scratch + file)) << file;
	for (const char *unit : units)
		EXPECT_TRUE(fs::is_regular_file(scratch + "/usr/lib/systemd/system/" + unit)) << unit;
	expect_program_of(GetParam(), scratch + "/usr/bin/steadyload");
	if (!cannot_run_in_a_root(GetParam()).empty())
		GTEST_SKIP() << cannot_run_in_a_root(GetParam());
	expect_runs_in_root(scratch, "/usr/bin/steadyload");
}

TEST_P(release, rpm_says_what_it_is_and_requires_nothing)
{
	const std::string query = "%{ARCH}\n%{LICENSE}\n%{URL}\n%{SUMMARY}\n%{DESCRIPTION}\n";
	const outcome header = run({"rpm", "--query", "--package", "--queryformat", query, rpm(GetParam())});
	ASSERT_EQ(header.status, 0) << header.err;
	std::istringstream lines(header.out);
	std::vector<std::string> fields;
	for (std::string line; std::getline(lines, line);)
		fields.push_back(line);
	ASSERT_GE(fields.size(), 5U) << header.out;
	EXPECT_EQ(fields[0], GetParam().rpm);
	EXPECT_EQ(fields[1], "ISC");
	EXPECT_EQ(fields[2].rfind("https://", 0), 0U) << "URL " << fields[2];
	EXPECT_NE(fields[3], "") << "no summary";
	EXPECT_EQ(fields[4].rfind("steadyload puts", 0), 0U) << "description " << fields[4];
	// No scriptlet, and so nothing beyond the features of rpm itself that
	// every package needs.
	EXPECT_EQ(run({"rpm", "--query", "--package", "--scripts", rpm(GetParam())}).out, "");
	std::istringstream requires(run({"rpm", "--query", "--package", "--requires", rpm(GetParam())}).out);
	for (std::string line; std::getline(requires, line);)
		EXPECT_EQ(line.rfind("rpmlib(", 0), 0U) << "requires " << line;
}

INSTANTIATE_TEST_SUITE_P(architectures, release, testing::ValuesIn(architectures),
                         [](const testing::TestParamInfo<architecture> &info) {
	                         return std::string(info.param.debian);
                         });

class release_folder : public testing::Test {
protected:
	void SetUp() override
	{
		if (!sanitizer().empty())
			GTEST_SKIP() << "the release is checked on the hardened build, the one that ships";
	}
};

TEST_F(release_folder, checksums_cover_every_file_and_verify)
{
	const outcome checked = run({"sh", "-c", "cd \"$1\" && sha256sum -c SHA256SUMS", "sh", dist});
	EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
	int files = 0;
	for (const fs::directory_entry &entry : fs::directory_iterator(dist)) {
		const std::string name = entry.path().filename();
		std::cout << name << ": " << entry.file_size() << " bytes\n";
		RecordProperty("size_" + name, std::to_string(entry.file_size()));
		if (name != "SHA256SUMS") {
			EXPECT_NE(checked.out.find(name + ": OK\n"), std::string::npos) << name;
			files++;
		}
	}
	// A Debian package, an archive and an RPM package of each
	// architecture, and the bill of materials.
	EXPECT_EQ(files, 3 * std::size(architectures) + 1);
}

TEST_F(release_folder, debian_packages_pass_lintian)
{
	const outcome result = run(with_each({"lintian", "--fail-on", "error,warning"}, deb));
	EXPECT_EQ(result.status, 0) << result.out << result.err;
	EXPECT_EQ(result.out, "") << result.out;
}

TEST_F(release_folder, rpms_pass_rpmlint)
{
	const outcome result =
	        run(with_each({"rpmlint", "--config", source_dir + "/contrib/rpm/rpmlint.toml"}, rpm));
	EXPECT_EQ(result.status, 0) << result.out << result.err;
	EXPECT_NE(result.out.find(" 0 errors,"), std::string::npos) << result.out;
	std::cout << result.out;
}

// What dpkg says of a package: its version, or "" where it is missing.
std::string installed_version(const std::string &package)
{
	return run({"dpkg-query", "--show", "--showformat=${Version}", package}).out;
}

TEST_F(release_folder, bill_of_materials_validates_and_names_what_each_program_links)
{
	const outcome checked = run({"node", source_dir + "/tests/bom.mjs", "check",
	                             dist + "/steadyload-" + version + ".cdx.json"});
	ASSERT_EQ(checked.status, 0) << "tests/bom.mjs needs `npm ci` in tests/\n"
	                             << checked.out << checked.err;
	for (const architecture &target : architectures) {
		SCOPED_TRACE(target.debian);
		// The native compiler's libraries, and each cross compiler's own.
		const std::string suffix =
		        *target.binfmt == '\0' ? "" : std::string("-") + target.debian + "-cross";
		for (const std::string package : {"libc6-dev", "libstdc++-12-dev", "libgcc-12-dev"}) {
			const std::string name = package + suffix;
			std::string line = "library " + name;
			line.append(" ")
			        .append(installed_version(name))
			        .append(" pkg:deb/debian/")
			        .append(name);
			EXPECT_NE(checked.out.find(line), std::string::npos) << line << " missing:\n"
			                                                     << checked.out;
		}
		EXPECT_NE(checked.out.find("application steadyload " + version + " "), std::string::npos);
		for (const std::string &file : {archive(target), rpm(target)}) {
			const std::string line = " " + fs::path(file).filename().string() + " ";
			EXPECT_NE(checked.out.find("file" + line), std::string::npos) << line;
		}
	}
	EXPECT_NE(checked.out.find("container localhost/steadyload " + version + " pkg:oci/"),
	          std::string::npos);
	// glibc's version on this machine, as the program carries it.
	const std::string glibc = installed_version("libc6-dev");
	ASSERT_NE(glibc, "");
	EXPECT_NE(checked.out.find("library libc6-dev " + glibc + " "), std::string::npos);
}

// Every file again, the image index among them: each run builds the index
// afresh and writes its digest into the bill of materials, which SHA256SUMS
// covers. This is the one check that a build gives the same index again.
TEST_F(release_folder, a_second_run_makes_the_same_files)
{
	char folder[] = "/tmp/steadyload-release-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	const outcome built = run({source_dir + "/scripts/package", folder});
	const std::string again = read_file(std::string(folder) + "/SHA256SUMS");
	fs::remove_all(folder);
	ASSERT_EQ(built.status, 0) << built.out << built.err;
	EXPECT_EQ(again, read_file(dist + "/SHA256SUMS"));
	std::cout << "the second run took " << built.seconds << " s\n";
}

} // namespace
