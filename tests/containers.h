// Running the program's container image with podman, and finding its
// processes on the host.
#ifndef STEADYLOAD_TESTS_CONTAINERS_H
#define STEADYLOAD_TESTS_CONTAINERS_H

#include "support.h"

#include <string>

#include <sys/types.h>

// The image that scripts/image built from this tree.
std::string image();
// "podman" with the tests' own settings, which this kind of machine needs.
command podman();
// Why no container can run here, or "" when one can.
std::string containers_unavailable();
// The host's pid of a running container's first process, or -1.
pid_t container_pid(const std::string &container);
// Removes a container, running or not.
void remove_container(const std::string &container);

#endif
