# Run by CPack after it has installed the files it packages (a pre-build
# script): adds the files that belong to the Debian package and not to a plain
# `cmake --install`, below the package's prefix:
#   share/doc/<package>/copyright            the machine-readable copyright file
#   share/doc/<package>/changelog.Debian.gz  the Debian changelog
#   share/doc/<package>/README.md.gz         the README, compressed as Debian has it
#   share/lintian/overrides/<package>        lintian's overrides, each with its reason
# and drops the install's copy of LICENSE, which the copyright file holds (a
# Debian package keeps its licence there, and lintian flags another copy).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_doc "${_root}/share/doc/${CPACK_PACKAGE_NAME}")
set(_overrides "${_root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${_doc}" "${_overrides}")

file(REMOVE "${_doc}/LICENSE")
file(COPY_FILE "${CPACK_TALDOR_COPYRIGHT}" "${_doc}/copyright")
file(COPY_FILE "${CPACK_TALDOR_LINTIAN_OVERRIDES}" "${_overrides}/${CPACK_PACKAGE_NAME}")
file(COPY_FILE "${CPACK_TALDOR_CHANGELOG}" "${_doc}/changelog.Debian")
# Debian's form, as dh_compress leaves them: the most compression, no name
# or time stamp in the header.
foreach(_file changelog.Debian README.md)
  execute_process(COMMAND "${CPACK_TALDOR_GZIP}" -9 -n -f "${_doc}/${_file}" RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "gzip of ${_doc}/${_file} failed: ${_rc}")
  endif()
endforeach()

# Directories created during the install took the umask, and the package
# keeps their modes: every directory gets 755, whatever umask cpack ran under.
file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(_dirs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(_entry IN LISTS _entries)
  if(IS_DIRECTORY "${_entry}" AND NOT IS_SYMLINK "${_entry}")
    list(APPEND _dirs "${_entry}")
  endif()
endforeach()
file(CHMOD ${_dirs}
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${_doc}/copyright" "${_doc}/changelog.Debian.gz" "${_doc}/README.md.gz" "${_overrides}/${CPACK_PACKAGE_NAME}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
