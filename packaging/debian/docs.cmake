# Run by CPack after it has installed the files it packages (a pre-build
# script): adds the files that belong to the Debian package and not to a plain
# `cmake --install`, below the package's prefix:
#   share/doc/<package>/copyright            the machine-readable copyright file
#   share/doc/<package>/changelog.Debian.gz  the Debian changelog
#   share/lintian/overrides/<package>        lintian's overrides, each with its reason
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_doc "${_root}/share/doc/${CPACK_PACKAGE_NAME}")
set(_overrides "${_root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${_doc}" "${_overrides}")

file(COPY_FILE "${CPACK_TALDOR_COPYRIGHT}" "${_doc}/copyright")
file(COPY_FILE "${CPACK_TALDOR_LINTIAN_OVERRIDES}" "${_overrides}/${CPACK_PACKAGE_NAME}")
file(COPY_FILE "${CPACK_TALDOR_CHANGELOG}" "${_doc}/changelog.Debian")
# Debian's form: the most compression, no name or time stamp in the header.
execute_process(COMMAND "${CPACK_TALDOR_GZIP}" -9 -n -f "${_doc}/changelog.Debian"
                RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "gzip of ${_doc}/changelog.Debian failed: ${_rc}")
endif()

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
file(CHMOD "${_doc}/copyright" "${_doc}/changelog.Debian.gz" "${_overrides}/${CPACK_PACKAGE_NAME}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
