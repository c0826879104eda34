// Debian root file systems for the tests' containers.
#include "debian_root.h"

#include "program.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string build_debian_root(const std::string &root, const std::string &include)
{
	std::string sources = "/etc/apt/sources.list.d/debian.sources";
	if (!fs::exists(sources))
		sources = "/etc/apt/sources.list";
	const std::string partial = root + ".partial";
	std::error_code error;
	fs::remove(partial, error);
	const std::string build =
	        "exec mmdebstrap --quiet --variant=minbase --format=tar ${3:+--include=\"$3\"} "
	        "bookworm \"$1\" - <\"$2\"";
	const outcome built = run({"sh", "-c", build, "sh", partial, sources, include});
	if (built.status != 0) {
		fs::remove(partial, error);
		return "mmdebstrap failed: " + built.out + built.err;
	}
	fs::rename(partial, root);
	std::cout << "root file system " << root << " built in " << built.seconds << " s\n";
	return "";
}

} // namespace

// With the machine's own package sources no address is written here. The
// root is built aside and renamed into place, so that a run beside this one
// never takes half a file, and one test at a time builds it: the others
// wait on its lock, then find it there.
std::string cached_debian_root(const std::string &root, const std::string &include)
{
	if (fs::exists(root))
		return "";
	fs::create_directories(debian_cache_dir);
	const int lock = open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (lock == -1)
		return "cannot open " + root + ".lock: " + std::strerror(errno);
	std::string problem;
	if (flock(lock, LOCK_EX) != 0)
		problem = "cannot lock " + root + ".lock: " + std::strerror(errno);
	else if (!fs::exists(root))
		problem = build_debian_root(root, include);
	close(lock);
	return problem;
}
