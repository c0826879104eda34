// A running container whose CPU quota `podman update` changes: within 2 s
// the program has a worker per processor of the new quota, each holding its
// share of it.
#include "containers.h"
#include "load.h"
#include "proc.h"
#include "program.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr int rate = 60;
constexpr double follow_seconds = 2.5;

TEST(container, follows_podman_update_of_its_quota)
{
	const std::string reason = containers_unavailable();
	if (!reason.empty())
		GTEST_SKIP() << reason;
	// A fixed name, so that what a killed run left behind goes first.
	const std::string name = "steadyload-test-update";
	remove_container(name);
	const outcome started = run(podman() + command{"run", "--detach", "--name", name, "--cpus", "0.5",
	                                               image(), std::to_string(rate), "0"});
	ASSERT_EQ(started.status, 0) << started.err;
	const pid_t pid = container_pid(name);
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(wait_for_threads(pid, threads_with(1), 10)) << "threads: " << thread_count(pid);

	struct step {
		std::string cpus;
		int workers;
		double processors;
	};
	for (const step &s : {step{"0.5", 1, 0.5}, step{"2", 2, 2.0}}) {
		SCOPED_TRACE("--cpus " + s.cpus);
		const outcome updated = run(podman() + command{"update", "--cpus", s.cpus, name});
		ASSERT_EQ(updated.status, 0) << updated.err;
		EXPECT_TRUE(wait_for_threads(pid, threads_with(s.workers), follow_seconds))
		        << "threads: " << thread_count(pid);
		// The workers that stay take their new share at the top of their
		// next cycle.
		std::this_thread::sleep_for(std::chrono::milliseconds(1000));
		const load used = measure_load_again_where_busy(pid, own_cpus());
		EXPECT_EQ(thread_count(pid), threads_with(s.workers))
		        << "a thread was left over, or one more came";
		expect_load_at_rate(used, s.processors, rate);
	}
	const outcome logs = run(podman() + command{"logs", name});
	EXPECT_EQ(logs.out, "");
	remove_container(name);
}

} // namespace
