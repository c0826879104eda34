# Builds for another architecture with Debian's cross compiler g++-TRIPLE,
# where TRIPLE is the cache variable STEADYLOAD_TRIPLE (aarch64-linux-gnu,
# arm-linux-gnueabihf, powerpc64le-linux-gnu, s390x-linux-gnu or
# riscv64-linux-gnu). The program runs here through qemu-user.
#
#   cmake -S . -B build-arm64 --toolchain cmake/cross.cmake -DSTEADYLOAD_TRIPLE=aarch64-linux-gnu

# try_compile reads this file again in a project of its own, which gets the
# triple only when told to pass it on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STEADYLOAD_TRIPLE)

set(triples aarch64-linux-gnu arm-linux-gnueabihf powerpc64le-linux-gnu s390x-linux-gnu riscv64-linux-gnu)
# What each triple is called by the kernel (uname -m), by Debian, by RPM
# and by qemu.
set(processors aarch64 armv7l ppc64le s390x riscv64)
set(debian_architectures arm64 armhf ppc64el s390x riscv64)
set(rpm_architectures aarch64 armv7hl ppc64le s390x riscv64)
set(emulators qemu-aarch64-static qemu-arm-static qemu-ppc64le-static qemu-s390x-static qemu-riscv64-static)
list(FIND triples "${STEADYLOAD_TRIPLE}" index)
if(index EQUAL -1)
  message(FATAL_ERROR "STEADYLOAD_TRIPLE must be one of: ${triples}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
list(GET processors ${index} CMAKE_SYSTEM_PROCESSOR)
list(GET debian_architectures ${index} STEADYLOAD_DEBIAN_ARCHITECTURE)
list(GET rpm_architectures ${index} STEADYLOAD_RPM_ARCHITECTURE)
list(GET emulators ${index} emulator)
set(CMAKE_CXX_COMPILER ${STEADYLOAD_TRIPLE}-g++)
find_program(CMAKE_CROSSCOMPILING_EMULATOR ${emulator})
# The target's headers and libraries are Debian's, under /usr/TRIPLE;
# programs run here are this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${STEADYLOAD_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
