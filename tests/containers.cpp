#include "containers.h"

std::string image()
{
	return STEADYLOAD_IMAGE;
}

command podman()
{
	return {"env", "CONTAINERS_CONF=" STEADYLOAD_CONTAINERS_CONF, "podman"};
}

std::string containers_unavailable()
{
	static const std::string reason = [] {
		const outcome info = run(podman() + command{"info", "--format", "{{.Host.OCIRuntime.Name}}"});
		return info.status == 0 ? std::string() : "podman cannot run containers here: " + info.err;
	}();
	return reason;
}

pid_t container_pid(const std::string &container)
{
	const outcome result = run(podman() + command{"inspect", "--format", "{{.State.Pid}}", container});
	if (result.status != 0 || result.out.empty())
		return -1;
	const pid_t pid = std::stoi(result.out);
	return pid > 0 ? pid : -1;
}

void remove_container(const std::string &container)
{
	run(podman() + command{"rm", "--force", "--time", "0", container});
}
