// The architectures that the image and the packages are built for, and
// where each one's static build lies.
#ifndef STEADYLOAD_TESTS_ARCHITECTURES_H
#define STEADYLOAD_TESTS_ARCHITECTURES_H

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
};

inline constexpr architecture architectures[] = {
        {"amd64", "build-static", "amd64", "", "Advanced Micro Devices X86-64", "", true},
        {"arm64", "build-static-arm64", "arm64", "", "AArch64", "qemu-aarch64", true},
        {"armhf", "build-static-armhf", "arm", "v7", "ARM", "qemu-arm", false},
        {"ppc64el", "build-static-ppc64el", "ppc64le", "", "PowerPC64", "qemu-ppc64le", false},
        {"s390x", "build-static-s390x", "s390x", "", "IBM S/390", "qemu-s390x", false},
        {"riscv64", "build-static-riscv64", "riscv64", "", "RISC-V", "qemu-riscv64", false},
};

inline std::string static_program(const architecture &target)
{
	return std::string(STEADYLOAD_SOURCE_DIR) + "/" + target.build + "/steadyload";
}

inline void PrintTo(const architecture &target, std::ostream *out)
{
	*out << target.debian;
}

#endif
