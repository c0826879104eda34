// The architectures that the image and the packages are built for, where
// each one's static build lies, and whether this machine can run it.
#ifndef STEADYLOAD_TESTS_ARCHITECTURES_H
#define STEADYLOAD_TESTS_ARCHITECTURES_H

#include "program.h"

#include <filesystem>
#include <ostream>
#include <string>

struct architecture {
	const char *debian;  // Debian's name, the package's Architecture
	const char *build;   // the folder of its static build in the source tree
	const char *oci;     // the image's architecture in the index
	const char *variant; // the image's variant, or ""
	const char *machine; // the Machine that readelf shows for its programs
	const char *binfmt;  // the binfmt_misc handler that runs it here, or "" where it is native
	bool static_pie;     // whether its C library can start a static position-independent program
	const char *release; // its name in the release archive's name
	const char *rpm;     // RPM's name, the RPM package's Arch
};

inline constexpr architecture architectures[] = {
        {"amd64", "build-static", "amd64", "", "Advanced Micro Devices X86-64", "", true, "amd64", "x86_64"},
        {"arm64", "build-static-arm64", "arm64", "", "AArch64", "qemu-aarch64", true, "arm64", "aarch64"},
        {"armhf", "build-static-armhf", "arm", "v7", "ARM", "qemu-arm", false, "armv7", "armv7hl"},
        {"ppc64el", "build-static-ppc64el", "ppc64le", "", "PowerPC64", "qemu-ppc64le", false, "ppc64le",
         "ppc64le"},
        {"s390x", "build-static-s390x", "s390x", "", "IBM S/390", "qemu-s390x", false, "s390x", "s390x"},
        {"riscv64", "build-static-riscv64", "riscv64", "", "RISC-V", "qemu-riscv64", false, "riscv64",
         "riscv64"},
};

inline std::string static_program(const architecture &target)
{
	return std::string(STEADYLOAD_SOURCE_DIR) + "/" + target.build + "/steadyload";
}

// Why this machine cannot run the architecture's programs, or "".
inline std::string cannot_run(const architecture &target)
{
	if (*target.binfmt == '\0')
		return "";
	const std::string handler = std::string("/proc/sys/fs/binfmt_misc/") + target.binfmt;
	if (!std::filesystem::exists(handler))
		return std::string("no binfmt_misc handler ") + target.binfmt +
		       " (qemu-user-static and binfmt-support, with binfmt_misc mounted)";
	if (read_file(handler).rfind("enabled\n", 0) != 0)
		return std::string("the binfmt_misc handler ") + target.binfmt + " is disabled";
	return "";
}

inline void PrintTo(const architecture &target, std::ostream *out)
{
	*out << target.debian;
}

// How far an emulated program's load may lie from its rate, in points. The
// native program's half a point comes from its published accuracy; under
// qemu-user, whose translation slows the spin's slices and its main
// thread's checks unevenly, no run has measured that, so the bound stays
// the one the emulated programs have held.
constexpr double emulated_load_tolerance = 1.5;

#endif
