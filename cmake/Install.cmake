# Install rules for the two programs, their manual pages, the README and the
# licence, and the Debian package built from them with `cpack -G DEB` (the
# other way to the same package is debian/, with dpkg-buildpackage).
#
# Each program is installed together with its manual page, and only when its
# target exists, so the project configures while a program is still missing.

include(GNUInstallDirs)

# Every install strips the programs (as `cmake --install --strip` does) and
# drops their .comment and .note sections, as Debian's dh_strip does. A
# packager whose tools strip and keep the debug symbols turns it off.
option(TALDOR_INSTALL_STRIP "Strip the programs on every install" ON)
if(TALDOR_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)" COMPONENT taldor)
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_taldor_installed_bindir "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}")
else()
  set(_taldor_installed_bindir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()

# Debian installs manual pages gzipped; -n keeps name and time stamp out of the
# archive so that the same page always gives the same bytes.
find_program(TALDOR_GZIP gzip REQUIRED)

set(_taldor_man_build_dir ${CMAKE_BINARY_DIR}/man)
set(_taldor_man_pages)
foreach(_taldor_program molvarin sellwick)
  if(NOT TARGET ${_taldor_program})
    message(STATUS "Install: no target ${_taldor_program} yet; it and its manual page are not installed")
    continue()
  endif()
  install(TARGETS ${_taldor_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT taldor)
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"${_taldor_installed_bindir}/${_taldor_program}\" RESULT_VARIABLE _taldor_rc)
        if(_taldor_rc)
          message(FATAL_ERROR \"${CMAKE_STRIP} of ${_taldor_program} failed: \${_taldor_rc}\")
        endif()
      endif()" COMPONENT taldor)
  endif()

  set(_taldor_page_source ${PROJECT_SOURCE_DIR}/man/${_taldor_program}.1)
  set(_taldor_page_gz ${_taldor_man_build_dir}/${_taldor_program}.1.gz)
  add_custom_command(
    OUTPUT ${_taldor_page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_taldor_man_build_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_taldor_page_source} ${_taldor_man_build_dir}/${_taldor_program}.1
    COMMAND ${TALDOR_GZIP} -9 -n -f ${_taldor_man_build_dir}/${_taldor_program}.1
    DEPENDS ${_taldor_page_source}
    COMMENT "Compressing manual page ${_taldor_program}.1"
    VERBATIM)
  list(APPEND _taldor_man_pages ${_taldor_page_gz})
  install(FILES ${_taldor_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT taldor)
endforeach()
if(_taldor_man_pages)
  add_custom_target(man_pages ALL DEPENDS ${_taldor_man_pages})
endif()

# A Debian package carries the licence in its copyright file, so its builds
# turn the licence's own copy off (CPack's staging script drops it).
option(TALDOR_INSTALL_LICENSE "Install LICENSE beside the README under share/doc/taldor-tools" ON)
set(TALDOR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/taldor-tools)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TALDOR_INSTALL_DOCDIR} COMPONENT taldor)
if(TALDOR_INSTALL_LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${TALDOR_INSTALL_DOCDIR} COMPONENT taldor)
endif()

# The nightly job, its systemd units, settings and logrotate file, with the
# paths of the prefix they are installed to (cmake/InstallNightly.cmake).
option(TALDOR_INSTALL_NIGHTLY "Install the nightly maintenance job, its systemd units, settings and logrotate file" ON)
if(TALDOR_INSTALL_NIGHTLY)
  set(_taldor_page_gz ${_taldor_man_build_dir}/taldor-nightly.8.gz)
  add_custom_command(
    OUTPUT ${_taldor_page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_taldor_man_build_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/taldor-nightly.8 ${_taldor_man_build_dir}/taldor-nightly.8
    COMMAND ${TALDOR_GZIP} -9 -n -f ${_taldor_man_build_dir}/taldor-nightly.8
    DEPENDS ${PROJECT_SOURCE_DIR}/man/taldor-nightly.8
    COMMENT "Compressing manual page taldor-nightly.8"
    VERBATIM)
  add_custom_target(nightly_man_page ALL DEPENDS ${_taldor_page_gz})
  install(FILES ${_taldor_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT taldor)
  install(CODE "set(TALDOR_NIGHTLY_SOURCE \"${PROJECT_SOURCE_DIR}\")
                set(TALDOR_NIGHTLY_WORK \"${CMAKE_BINARY_DIR}/packaging/nightly\")" COMPONENT taldor)
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallNightly.cmake COMPONENT taldor)
endif()

# The Debian package. Its maintainer, description and changelog are those of
# debian/, so that both ways of building it give the same package.
set(_taldor_debian ${PROJECT_SOURCE_DIR}/debian)
file(STRINGS ${_taldor_debian}/control _taldor_control)
set(_taldor_control_maintainer "")
set(_taldor_summary "")
set(_taldor_description "")
set(_taldor_in_description OFF)
foreach(_taldor_line IN LISTS _taldor_control)
  if(_taldor_line MATCHES "^Maintainer: (.*)$" AND NOT _taldor_control_maintainer)
    set(_taldor_control_maintainer "${CMAKE_MATCH_1}")
  elseif(_taldor_line MATCHES "^Description: (.*)$")
    set(_taldor_summary "${CMAKE_MATCH_1}")
    set(_taldor_in_description ON)
  elseif(_taldor_in_description AND _taldor_line MATCHES "^ (.*)$")
    if(_taldor_description)
      string(APPEND _taldor_description "\n")
    endif()
    string(APPEND _taldor_description "${CMAKE_MATCH_1}")
  else()
    set(_taldor_in_description OFF)
  endif()
endforeach()
if(NOT _taldor_control_maintainer OR NOT _taldor_summary OR NOT _taldor_description)
  message(FATAL_ERROR "debian/control: no Maintainer or no Description with a long description")
endif()

set(TALDOR_PACKAGE_MAINTAINER "${_taldor_control_maintainer}" CACHE STRING
    "Maintainer of the Debian package, as Name <address>")
if(NOT TALDOR_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "TALDOR_PACKAGE_MAINTAINER '${TALDOR_PACKAGE_MAINTAINER}' is not of the form Name <address>")
endif()
set(TALDOR_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package (the part after the hyphen)")
set(TALDOR_DEBIAN_VERSION ${PROJECT_VERSION}-${TALDOR_DEBIAN_REVISION})

# debian/changelog, its first entry given this package's version and
# maintainer; the upstream version must be the project's.
file(READ ${_taldor_debian}/changelog _taldor_changelog)
if(NOT _taldor_changelog MATCHES "^taldor-tools \\((([^-)]+)-[^)]+)\\)")
  message(FATAL_ERROR "debian/changelog does not begin with an entry of taldor-tools")
elseif(NOT CMAKE_MATCH_2 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "debian/changelog's first entry is of version ${CMAKE_MATCH_2}, the project's is ${PROJECT_VERSION}")
endif()
# What dpkg-buildpackage gives the package, for the tests.
set(TALDOR_CHANGELOG_VERSION ${CMAKE_MATCH_1})
set(TALDOR_CONTROL_MAINTAINER "${_taldor_control_maintainer}")
string(REGEX REPLACE "^taldor-tools \\([^)]+\\)" "taldor-tools (${TALDOR_DEBIAN_VERSION})"
       _taldor_changelog "${_taldor_changelog}")
string(REGEX MATCH "\n -- [^\n]*>  " _taldor_trailer "${_taldor_changelog}")
string(FIND "${_taldor_changelog}" "${_taldor_trailer}" _taldor_at)
string(LENGTH "${_taldor_trailer}" _taldor_length)
string(SUBSTRING "${_taldor_changelog}" 0 ${_taldor_at} _taldor_head)
math(EXPR _taldor_at "${_taldor_at} + ${_taldor_length}")
string(SUBSTRING "${_taldor_changelog}" ${_taldor_at} -1 _taldor_tail)
set(_taldor_changelog "${_taldor_head}\n -- ${TALDOR_PACKAGE_MAINTAINER}  ${_taldor_tail}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian "${_taldor_changelog}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME taldor-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Taldor tools authors")
set(CPACK_PACKAGE_CONTACT "${TALDOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${_taldor_summary}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TALDOR_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALDOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_taldor_description}")
# dpkg-shlibdeps (package dpkg-dev) finds the library dependencies, and CPack
# needs `file` to pick out the programs for it; without them the package names
# the libraries that every C++ program of this kind needs.
find_program(TALDOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TALDOR_FILE file)
if(TALDOR_DPKG_SHLIBDEPS AND TALDOR_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

# /usr/share/doc/taldor-tools/: the machine-readable copyright file and the
# Debian changelog, added to the package's staging tree only.
set(CPACK_TALDOR_COPYRIGHT ${_taldor_debian}/copyright)
set(CPACK_TALDOR_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
set(CPACK_TALDOR_LINTIAN_OVERRIDES ${_taldor_debian}/taldor-tools.lintian-overrides)
set(CPACK_TALDOR_GZIP ${TALDOR_GZIP})
# The nightly job's settings and logrotate file are conffiles; the purge
# script is debian/'s, without debhelper's additions (CPack makes none).
if(TALDOR_INSTALL_NIGHTLY)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/control/conffiles
       "/etc/default/taldor-maintenance\n/etc/logrotate.d/taldor-maintenance\n")
  file(READ ${_taldor_debian}/taldor-tools.postrm _taldor_postrm)
  string(REPLACE "\n#DEBHELPER#\n" "" _taldor_postrm "${_taldor_postrm}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/control/postrm "${_taldor_postrm}")
  file(CHMOD ${CMAKE_BINARY_DIR}/packaging/control/postrm
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CHMOD ${CMAKE_BINARY_DIR}/packaging/control/conffiles
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_BINARY_DIR}/packaging/control/conffiles ${CMAKE_BINARY_DIR}/packaging/control/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/cpack/docs.cmake)

# Reproducible: CPack stamps every member of the package with
# SOURCE_DATE_EPOCH; when the environment gives none, the time of the last
# commit (read when cpack runs), else the date of debian/changelog's entry.
set(CPACK_TALDOR_SOURCE_DIR ${PROJECT_SOURCE_DIR})
find_program(TALDOR_GIT git)
set(CPACK_TALDOR_GIT "${TALDOR_GIT}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack/source_date_epoch.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
