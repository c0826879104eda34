// A cgroup fuzz target's tree, laid out as the kernel's files under a
// temporary root, and the check that every reading of it must pass: a
// quota of 0 or more, and at least one processor. Anything else aborts,
// which libFuzzer reports as a finding.
#ifndef STEADYLOAD_FUZZ_CGROUP_TREE_CHECK_H
#define STEADYLOAD_FUZZ_CGROUP_TREE_CHECK_H

#include <string>
#include <utility>
#include <vector>

// Paths under the root, and their text.
using tree_files = std::vector<std::pair<std::string, std::string>>;

// Writes the `fixed` files the first time and the `fuzzed` ones every time,
// then reads the tree afresh as the program reads "/" and checks what it
// gives. Returns 0, as libFuzzer wants of a target.
int read_and_check(const tree_files &fixed, const tree_files &fuzzed);

#endif
