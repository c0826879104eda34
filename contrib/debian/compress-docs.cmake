# Run by CPack in the staging tree before it builds the package: Debian
# wants the manual page and the changelog compressed, reproducibly.
foreach(file
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/man/man1/steadyload.1"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/steadyload/changelog")
  execute_process(COMMAND gzip -9 -n -f "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
