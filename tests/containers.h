// Whether a container can run here at all, running the program's container
// image with podman, and finding its processes on the host.
#ifndef STEADYLOAD_TESTS_CONTAINERS_H
#define STEADYLOAD_TESTS_CONTAINERS_H

#include "program.h"

#include <string>

#include <sys/types.h>

// Why the kernel here cannot run a container (it cannot make the namespaces
// one needs), or "" when it can. Nothing else is a reason to skip.
std::string containers_unavailable();
// Why a test that runs the hardened build in a container of its own as root
// cannot run here, or "": under a sanitizer (`under_sanitizer` says why
// that build need not be tried), as another user (`without_root`), or where
// containers are unavailable. podman itself is no excuse: scripts/test
// installs it.
std::string container_test_skip_reason(const std::string &under_sanitizer, const std::string &without_root);
// The image that scripts/image built from this tree.
std::string image();
// "podman" with the tests' own settings, which this kind of machine needs.
command podman();
// What is wrong with podman, missing or not answering, or "" when it answers.
std::string podman_problem();
// The tests' containers, pods and files are named so, and each test first
// removes what an earlier run of it left, which a run killed at its timeout
// leaves holding the load for a day.
const char *const test_prefix = "steadyload-test-";
// The host's pid of a running container's first process, or -1.
pid_t container_pid(const std::string &container);
// Removes a container, running or not.
void remove_container(const std::string &container);
// Removes every pod whose name begins with `prefix`, with its containers.
void remove_pods(const std::string &prefix);

#endif
