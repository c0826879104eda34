// A Debian 12 root file system for the tests' containers, built once with
// mmdebstrap from the machine's own package sources and kept between runs.
#ifndef STEADYLOAD_TESTS_DEBIAN_ROOT_H
#define STEADYLOAD_TESTS_DEBIAN_ROOT_H

#include <string>

// Outside the tree and kept between runs: each root takes most of a minute
// to build. Each test keeps its own files here and deletes no other.
const char *const debian_cache_dir = "/var/cache/steadyload-tests";

// Builds the minbase root with the packages `include` names (a comma
// list, or "") into the tar file `root` unless it is there already.
// Returns what went wrong, or "".
std::string cached_debian_root(const std::string &root, const std::string &include);

#endif
