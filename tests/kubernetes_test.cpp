// The Kubernetes manifests: accepted by the API's schema, within the
// restricted Pod Security Standard, the autoscaler aimed at the Deployment,
// and holding the load they promise when podman plays them as a cluster
// would run them.
#include "containers.h"
#include "load.h"
#include "proc.h"
#include "program.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

const std::string source_dir = STEADYLOAD_SOURCE_DIR;

std::string manifest(const std::string &name)
{
	return source_dir + "/contrib/kubernetes/" + name + ".yaml";
}

// The offline checks and conversions of tests/manifests.mjs, on the
// packages that `npm ci` installs beside it.
outcome manifests(const command &arguments)
{
	return run(command{"node", source_dir + "/tests/manifests.mjs"} + arguments);
}

bool checker_installed()
{
	return access((source_dir + "/tests/node_modules/kubernetes-models").c_str(), F_OK) == 0;
}

const char *const not_installed =
        "the checks' packages are missing: scripts/test installs them (npm ci in tests/)";

// A file for one test, removed with it.
class scratch_file {
public:
	scratch_file(const std::string &label, const std::string &text)
	    : path_(testing::TempDir() + test_prefix + label + ".yaml")
	{
		std::ofstream(path_) << text;
	}
	scratch_file(const scratch_file &) = delete;
	scratch_file &operator=(const scratch_file &) = delete;
	~scratch_file()
	{
		// Nothing is left to do when it is already gone.
		static_cast<void>(std::remove(path_.c_str()));
	}
	const std::string &path() const
	{
		return path_;
	}

private:
	std::string path_;
};

TEST(manifests, meet_the_api_schema_and_the_restricted_standard)
{
	ASSERT_TRUE(checker_installed()) << not_installed;
	const outcome checked =
	        manifests({"check", manifest("daemonset"), manifest("deployment"), manifest("hpa")});
	EXPECT_EQ(checked.status, 0) << checked.err;
	EXPECT_EQ(checked.out, "");
}

// The DaemonSet as its comment says to run it where a namespace allows
// SYS_NICE: the one change the restricted standard must refuse.
std::string with_sys_nice()
{
	std::string text = read_file(manifest("daemonset"));
	const std::string drop = "drop: [\"ALL\"]";
	const std::size_t at = text.find(drop);
	if (at == std::string::npos)
		return text;
	const std::size_t line = text.rfind('\n', at) + 1;
	text.insert(at + drop.size(), "\n" + text.substr(line, at - line) + "add: [\"SYS_NICE\"]");
	return text;
}

struct broken_case {
	std::string label;
	std::function<std::string()> text;
	std::string problem;
};

void PrintTo(const broken_case &c, std::ostream *out)
{
	*out << c.label;
}

class broken_manifest : public testing::TestWithParam<broken_case> {};

TEST_P(broken_manifest, is_refused_with_the_reason)
{
	ASSERT_TRUE(checker_installed()) << not_installed;
	const broken_case c = GetParam();
	const scratch_file file(c.label, c.text());
	const outcome checked = manifests({"check", file.path()});
	EXPECT_EQ(checked.status, 1) << checked.err;
	EXPECT_NE(checked.out.find(c.problem), std::string::npos) << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(
        checks, broken_manifest,
        testing::Values(
                broken_case{"wrong_type", [] { return read_file(fixture("kubernetes-wrong-type.yaml")); },
                            "containers/0/args/0 must be string"},
                broken_case{"sys_nice", with_sys_nice, "capability SYS_NICE is added"},
                broken_case{"autoscaler_of_a_daemonset",
                            [] { return read_file(fixture("kubernetes-hpa-wrong-kind.yaml")); },
                            "scaleTargetRef apps/v1 DaemonSet has no replicas to scale"},
                broken_case{"autoscaler_without_its_deployment", [] { return read_file(manifest("hpa")); },
                            "scaleTargetRef apps/v1 Deployment steadyload is not among the files checked"}),
        [](const testing::TestParamInfo<broken_case> &info) { return info.param.label; });

// What a pod of the manifest holds: RATE percent of its CPU limit, or of
// every processor where it has none.
struct promised_load {
	int rate;
	double limit; // processors, 0 for none
};

promised_load promised(const std::string &file)
{
	const outcome load = manifests({"load", file});
	EXPECT_EQ(load.status, 0) << load.err;
	std::istringstream fields(load.out);
	promised_load promise{0, 0};
	std::string limit;
	fields >> promise.rate >> limit;
	if (limit != "none")
		promise.limit = std::stod(limit);
	return promise;
}

class played : public testing::TestWithParam<std::string> {
protected:
	void SetUp() override
	{
		const std::string reason = containers_unavailable();
		if (!reason.empty())
			GTEST_SKIP() << reason;
		ASSERT_EQ(podman_problem(), "");
		ASSERT_TRUE(checker_installed()) << not_installed;
		ASSERT_EQ(run(podman() + command{"image", "exists", image()}).status, 0)
		        << image() << " is missing: scripts/image builds it";
	}
	void TearDown() override
	{
		if (file) {
			run(podman() + command{"kube", "play", "--down", file->path()});
			if (!pod.empty())
				run(podman() + command{"pod", "rm", "--force", "--time", "0", pod});
		}
	}

	// Plays the workload under a name of this test's own; returns its pod.
	std::string play(const std::string &workload)
	{
		const std::string name = test_prefix + workload;
		remove_pods(name);
		const outcome converted = manifests({"play", manifest(workload), name});
		EXPECT_EQ(converted.status, 0) << converted.err;
		file = std::make_unique<scratch_file>(workload, converted.out);
		const outcome started = run(podman() + command{"kube", "play", file->path()});
		EXPECT_EQ(started.status, 0) << started.out << started.err;
		// It answers "Pod:", the pod's ID, "Container:", and the containers' IDs.
		std::istringstream answer(started.out);
		std::string heading;
		answer >> heading >> pod;
		return pod;
	}

	std::unique_ptr<scratch_file> file;
	std::string pod;
};

TEST_P(played, holds_the_rate_of_its_limit_or_of_every_processor)
{
	const promised_load promise = promised(manifest(GetParam()));
	ASSERT_GT(promise.rate, 0);
	const std::string pod_id = play(GetParam());
	ASSERT_FALSE(pod_id.empty());

	const outcome containers =
	        run(podman() + command{"ps", "--all", "--filter", "pod=" + pod_id, "--format",
	                               "{{if not .IsInfra}}{{.Names}}{{end}}"});
	std::istringstream names(containers.out);
	std::string container;
	names >> container;
	const pid_t pid = container_pid(container);
	ASSERT_GT(pid, 0) << "no running program in the pod: " << containers.out;

	// The security context reached the program: every capability dropped, even
	// from the bounding set, and no way to gain privileges.
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	EXPECT_NE(status.find("\nCapBnd:\t0000000000000000\n"), std::string::npos) << status;
	EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;

	const double usable = usable_cpus();
	const double processors = promise.limit > 0 ? std::min(promise.limit, usable) : usable;
	const int workers = static_cast<int>(std::ceil(processors));
	ASSERT_TRUE(wait_for_threads(pid, threads_with(workers), 10)) << "threads: " << thread_count(pid);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));

	const load used = measure_load_again_where_busy(pid, own_cpus());
	// A limit that podman did not apply is far above. Other work takes the
	// DaemonSet's processors first, as its small request asks; only on a
	// quiet machine does a shortfall, a limit on the DaemonSet, count.
	expect_load_at_rate(used, processors, promise.rate);
}

INSTANTIATE_TEST_SUITE_P(workloads, played, testing::Values("daemonset", "deployment"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
