/*
 * Puts questions to the kernel and podman through run() and turns the outcomes into text that is
 * empty when nothing is wrong, or a pid. The two probes keep their first answer for the life of
 * the process; container and pod calls ask afresh.
 */
#include "containers.h"

#include <sstream>

std::string containers_unavailable()
{
	static const std::string reason = [] {
		// The namespaces podman makes for a container: as another user it
		// needs a user namespace as well.
		const command root = {"unshare", "--mount", "--uts",  "--ipc",
		                      "--net",   "--pid",   "--fork", "true"};
		const command user = {"unshare", "--user", "--map-root-user", "--mount", "--pid",
		                      "--fork",  "true"};
		const outcome made = run(is_root() ? root : user);
		return made.status == 0 ? std::string()
		                        : "the kernel here cannot make a container's namespaces: " + made.err;
	}();
	return reason;
}

std::string container_test_skip_reason(const std::string &under_sanitizer, const std::string &without_root)
{
	// Asked first, so that no namespaces are tried under a sanitizer.
	if (!sanitizer().empty())
		return under_sanitizer;
	if (!is_root())
		return without_root;
	return containers_unavailable();
}

std::string image()
{
	return STEADYLOAD_IMAGE;
}

command podman()
{
	return {"env", "CONTAINERS_CONF=" STEADYLOAD_CONTAINERS_CONF, "podman"};
}

std::string podman_problem()
{
	static const std::string problem = [] {
		// Looked up apart from the call below, so that a missing podman and a failing one read
		// differently.
		const outcome info = run({"sh", "-c", "command -v podman"});
		if (info.status != 0)
			return std::string("podman is missing: scripts/test installs it");
		const outcome answer =
		        run(podman() + command{"info", "--format", "{{.Host.OCIRuntime.Name}}"});
		return answer.status == 0 ? std::string() : "podman info failed: " + answer.out + answer.err;
	}();
	return problem;
}

pid_t container_pid(const std::string &container)
{
	const outcome result = run(podman() + command{"inspect", "--format", "{{.State.Pid}}", container});
	if (result.status != 0 || result.out.empty())
		return -1;
	// stoi stops at the newline: "4711\n" gives 4711, while "0\n", a container that is not
	// running, gives -1.
	const pid_t pid = std::stoi(result.out);
	return pid > 0 ? pid : -1;
}

void remove_container(const std::string &container)
{
	// No grace period, and an absent container is no error.
	run(podman() + command{"rm", "--force", "--time", "0", "--ignore", container});
}

void remove_pods(const std::string &prefix)
{
	// The filter is a regular expression; without the ^ it would match the prefix anywhere in a
	// name.
	const outcome pods =
	        run(podman() + command{"pod", "ps", "--filter", "name=^" + prefix, "--format", "{{.Name}}"});
	std::istringstream names(pods.out);
	for (std::string pod; names >> pod;)
		run(podman() + command{"pod", "rm", "--force", "--time", "0", "--ignore", pod});
}
