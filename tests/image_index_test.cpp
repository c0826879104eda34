// The image is one index with an image for each architecture: each small,
// of its platform, holding a program of its machine, and answering and
// loading as the program does at home.
// Each runs here by its digest, through qemu-user where it is not native.
#include "architectures.h"
#include "containers.h"
#include "load.h"
#include "proc.h"
#include "program.h"
#include "working_threads.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The platform of each image of the index ("linux arm v7"), and its digest.
std::map<std::string, std::string> index_digests()
{
	const outcome index = run(podman() + command{"manifest", "inspect", image()});
	EXPECT_EQ(index.status, 0) << index.err;
	const std::string print_platforms =
	        "import json, sys\n"
	        "for m in json.loads(sys.argv[1])['manifests']:\n"
	        "    p = m['platform']\n"
	        "    print(p['os'], p['architecture'], p.get('variant', ''), m['digest'])\n";
	const outcome platforms = run({"python3", "-c", print_platforms, index.out});
	EXPECT_EQ(platforms.status, 0) << platforms.err;
	std::map<std::string, std::string> digests;
	std::istringstream lines(platforms.out);
	for (std::string line; std::getline(lines, line);) {
		const auto last_blank = line.rfind(' ');
		digests[line.substr(0, last_blank)] = line.substr(last_blank + 1);
	}
	return digests;
}

std::string platform(const architecture &target)
{
	return std::string("linux ") + target.oci + " " + target.variant;
}

TEST(image_index, holds_an_image_for_each_architecture)
{
	if (!containers_unavailable().empty())
		GTEST_SKIP() << containers_unavailable();
	std::map<std::string, std::string> digests = index_digests();
	for (const architecture &target : architectures) {
		EXPECT_EQ(digests.erase(platform(target)), 1U) << "no image for " << platform(target);
	}
	EXPECT_TRUE(digests.empty()) << "images of other platforms: " << digests.begin()->first;
}

// An image's own labels could name one platform and carry another's
// program: each program's ELF header says what machine it is for. Read
// from a container made and never started, it needs no emulation.
TEST(image_index, each_image_holds_a_program_of_its_architecture)
{
	if (!containers_unavailable().empty())
		GTEST_SKIP() << containers_unavailable();
	const auto digests = index_digests();
	char folder[] = "/tmp/steadyload-test-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	for (const architecture &target : architectures) {
		SCOPED_TRACE(target.debian);
		const auto found = digests.find(platform(target));
		if (found == digests.end()) {
			ADD_FAILURE() << "no image for " << platform(target);
			continue;
		}
		const std::string name =
		        "steadyload-test-" + std::to_string(getpid()) + "-elf-" + target.debian;
		const std::string program = std::string(folder) + "/" + target.debian;
		remove_container(name);
		const outcome created = run(podman() + command{"create", "--name", name,
		                                               "localhost/steadyload@" + found->second});
		const outcome copied = run(podman() + command{"cp", name + ":/steadyload", program});
		remove_container(name);
		EXPECT_EQ(created.status, 0) << created.err;
		EXPECT_EQ(copied.status, 0) << copied.err;
		const outcome header = run({"readelf", "-W", "--file-header", program});
		EXPECT_EQ(header.status, 0) << header.err;
		EXPECT_NE(header.out.find(std::string("Machine:                           ") +
		                          target.machine + "\n"),
		          std::string::npos)
		        << header.out;
	}
	std::filesystem::remove_all(folder);
}

// That a build gives the same index again is checked once: scripts/package
// builds the index each run and writes its digest into the bill of
// materials, which SHA256SUMS covers, and
// packaging.a_second_run_makes_the_same_files compares two runs' sums.

class image_of : public testing::TestWithParam<architecture> {
protected:
	void SetUp() override
	{
		if (!containers_unavailable().empty())
			GTEST_SKIP() << containers_unavailable();
		const std::string handler = std::string("/proc/sys/fs/binfmt_misc/") + GetParam().binfmt;
		if (*GetParam().binfmt != '\0' && read_file(handler).rfind("enabled\n", 0) != 0)
			GTEST_SKIP() << "no enabled binfmt_misc handler " << GetParam().binfmt
			             << " (qemu-user-static and binfmt-support, with binfmt_misc mounted)";
		const auto digests = index_digests();
		const auto found = digests.find(platform(GetParam()));
		ASSERT_NE(found, digests.end()) << "no image for " << platform(GetParam());
		// podman looks for this machine's platform first in a local index;
		// by its digest, an image of the index runs as it is.
		reference = "localhost/steadyload@" + found->second;
		name = std::string("steadyload-test-") + std::to_string(getpid()) + "-" + GetParam().debian;
	}
	void TearDown() override
	{
		if (!name.empty())
			remove_container(name);
	}
	std::string field(const std::string &format) const
	{
		const outcome result =
		        run(podman() + command{"image", "inspect", "--format", format, reference});
		EXPECT_EQ(result.status, 0) << result.err;
		return result.out.substr(0, result.out.find('\n'));
	}
	std::string reference;
	std::string name;
};

TEST_P(image_of, is_small_of_its_platform_and_labelled)
{
	const architecture &target = GetParam();
	const long size = std::stol(field("{{.Size}}"));
	RecordProperty("size", std::to_string(size));
	std::cout << target.debian << " image: " << size << " bytes\n";
	EXPECT_LT(size, 1500000);
	EXPECT_EQ(field("{{.Os}} {{.Architecture}}"), std::string("linux ") + target.oci);
	const outcome variant =
	        run({"buildah", "inspect", "--type", "image", "--format", "{{.OCIv1.Variant}}", reference});
	EXPECT_EQ(variant.out, target.variant) << variant.err;
	EXPECT_EQ(field("{{.Config.User}}"), "65534:65534");
	EXPECT_EQ(field("{{index .Labels \"org.opencontainers.image.title\"}}"), "steadyload");
	EXPECT_EQ(field("{{index .Labels \"org.opencontainers.image.licenses\"}}"), "ISC");
}

TEST_P(image_of, answers_a_bad_rate_with_its_line_and_status_1)
{
	const outcome result = run(podman() + command{"run", "--rm", reference, "100", "0"});
	EXPECT_EQ(result.status, 1) << result.err;
	EXPECT_EQ(result.out, "cpu rate invalid!\n");
}

TEST_P(image_of, holds_30_percent_of_a_cpu_set_with_a_worker_per_processor)
{
	if (usable_cpus() < 2)
		GTEST_SKIP() << "needs 2 processors";
	constexpr int rate = 30;
	const std::string cpus = first_cpus(2);
	const outcome started = run(podman() + command{"run", "--detach", "--name", name, "--cpuset-cpus",
	                                               cpus, reference, std::to_string(rate), "0"});
	ASSERT_EQ(started.status, 0) << started.err;
	const pid_t pid = container_pid(name);
	ASSERT_GT(pid, 0);
	const working_load measured = measure_working_threads(pid, cpus);
	const load &used = measured.used;
	const double share = percent_of_limit(used, 2);
	RecordProperty("share_of_2_cpus", testing::PrintToString(share));
	std::cout << GetParam().debian << " image: " << share << " % of a 2-CPU set\n";
	EXPECT_EQ(measured.workers, 2);
	expect_load_at_rate(used, 2, rate, emulated_load_tolerance);
}

INSTANTIATE_TEST_SUITE_P(image_index, image_of, testing::ValuesIn(architectures),
                         [](const testing::TestParamInfo<architecture> &info) {
	                         return std::string(info.param.debian);
                         });

} // namespace
