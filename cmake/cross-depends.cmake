# Read by CPack for a cross build: names in the package's Depends what the
# program links. Debian 12 has no riscv64 port to install the target's
# libraries from, so dpkg-shlibdeps reads the shlibs files of the cross
# compiler's own runtime packages (libc6-arm64-cross and the like). They
# name the target's packages with their architecture (libc6:arm64), or with
# the cross package's name (libgcc-s1-arm64-cross), which within a package
# of that architecture both mean the plain name. The RPM package carries
# the static program, which needs none.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(scratch "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${scratch}/debian")
file(TOUCH "${scratch}/debian/control")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
    dpkg-shlibdeps -O -l/usr/${CPACK_STEADYLOAD_TRIPLE}/lib "${CPACK_STEADYLOAD_PROGRAM}"
  WORKING_DIRECTORY "${scratch}"
  OUTPUT_VARIABLE substitution
  ERROR_VARIABLE warnings
  RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT substitution MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${warnings}")
endif()
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${CMAKE_MATCH_1}")
string(REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross" "" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
