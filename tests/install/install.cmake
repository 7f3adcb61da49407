# Manual pages, the installed tree and the Debian package.
# Included from tests/CMakeLists.txt. The programs' targets are defined before
# the tests, so each check of a program is added only when its target exists;
# a missing one shows as a skipped test.

set(_install_tests ${CMAKE_CURRENT_LIST_DIR})
set(_install_programs molvarin sellwick)

foreach(_page ${_install_programs} taldor-nightly)
  if(_page STREQUAL "taldor-nightly")
    set(_page_file ${PROJECT_SOURCE_DIR}/man/${_page}.8)
  else()
    set(_page_file ${PROJECT_SOURCE_DIR}/man/${_page}.1)
  endif()
  add_test(NAME install.groff_warnings.${_page} COMMAND sh ${_install_tests}/man_warnings.sh groff ${_page_file})
  add_test(NAME install.man_warnings.${_page} COMMAND sh ${_install_tests}/man_warnings.sh man ${_page_file})
  set_tests_properties(install.groff_warnings.${_page} install.man_warnings.${_page}
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endforeach()

# The screen of a wrong command line, as the built program shows it, stands
# in its manual page; the packer's syntax line also in the synopsis.
if(TARGET molvarin)
  add_test(NAME install.screen_text.molvarin
           COMMAND sh ${_install_tests}/screen_text.sh $<TARGET_FILE:molvarin>
                   ${PROJECT_SOURCE_DIR}/man/molvarin.1 "Syntax: ")
  set_tests_properties(install.screen_text.molvarin PROPERTIES TIMEOUT 60)
endif()
if(TARGET sellwick)
  add_test(NAME install.screen_text.sellwick
           COMMAND sh ${_install_tests}/screen_text.sh $<TARGET_FILE:sellwick>
                   ${PROJECT_SOURCE_DIR}/man/sellwick.1)
  set_tests_properties(install.screen_text.sellwick PROPERTIES TIMEOUT 60)
endif()

# Every installed file, below the prefix the package uses.
set(_install_files)
foreach(_program ${_install_programs})
  if(TARGET ${_program})
    list(APPEND _install_files usr/bin/${_program} usr/share/man/man1/${_program}.1.gz)
  else()
    add_test(NAME install.target.${_program}
             COMMAND sh -c "echo 'no target ${_program}: its install files are not checked'; exit 77")
    set_tests_properties(install.target.${_program} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

# The nightly job, its units, settings and logrotate file.
if(TALDOR_INSTALL_NIGHTLY)
  list(APPEND _install_files usr/sbin/taldor-nightly usr/share/man/man8/taldor-nightly.8.gz
       usr/libexec/taldor-tools/taldor-nightly-notify usr/lib/systemd/system/taldor-maintenance.service
       usr/lib/systemd/system/taldor-maintenance.timer usr/lib/systemd/system/taldor-maintenance-notify@.service
       etc/default/taldor-maintenance etc/logrotate.d/taldor-maintenance)
endif()

# The package adds its copyright file, changelog and lintian overrides, and
# has the README compressed and no LICENSE (its copyright file holds it).
set(_package_files ${_install_files} usr/share/doc/taldor-tools/README.md.gz usr/share/doc/taldor-tools/copyright
    usr/share/doc/taldor-tools/changelog.Debian.gz usr/share/lintian/overrides/taldor-tools)
list(APPEND _install_files usr/share/doc/taldor-tools/README.md)
if(TALDOR_INSTALL_LICENSE)
  list(APPEND _install_files usr/share/doc/taldor-tools/LICENSE)
endif()

if(_install_files)
  add_test(NAME install.layout
           COMMAND sh ${_install_tests}/install_layout.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR} /usr taldor ${TALDOR_INSTALL_STRIP} ${_install_files})
  add_test(NAME install.deb_package
           COMMAND sh ${_install_tests}/package.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR} ${TALDOR_DEBIAN_VERSION} "${TALDOR_PACKAGE_MAINTAINER}"
                   ${_package_files})
  # A sanitizer build is not hardened: its package is not checked for it.
  if(TALDOR_HARDENED)
    set_tests_properties(install.deb_package PROPERTIES ENVIRONMENT TALDOR_HARDENED=1)
  endif()
  set(_install_script_tests install.layout install.deb_package)
  # The package as it ships: lintian would rightly flag the missing hardening
  # of a sanitizer build.
  if(TALDOR_HARDENED)
    add_test(NAME install.lintian
             COMMAND sh ${_install_tests}/lintian.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})
    set_tests_properties(install.lintian PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND _install_script_tests install.lintian)
  endif()
  # All run the build tree's install scripts, which write its manifests.
  set_tests_properties(${_install_script_tests}
                       PROPERTIES RESOURCE_LOCK taldor_install_scripts TIMEOUT 300)
  # Each package is installed on the machine, then purged, one at a time.
  set_property(TEST install.deb_package APPEND PROPERTY RESOURCE_LOCK taldor_dpkg)

  # Two packages from one source, each built in a tree of its own: the same
  # bytes. The debian/ way builds with the distribution's compiler and flags
  # whatever this build's are, so the sanitizer build leaves it out.
  add_test(NAME install.reproducible_package
           COMMAND sh ${_install_tests}/reproducible.sh ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
                   ${CMAKE_GENERATOR} ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install.reproducible_package PROPERTIES TIMEOUT 900)
  if(TALDOR_HARDENED)
    add_test(NAME install.debian_source
             COMMAND sh ${_install_tests}/debian_source.sh ${PROJECT_SOURCE_DIR} ${TALDOR_CHANGELOG_VERSION}
                     "${TALDOR_CONTROL_MAINTAINER}" ${_package_files})
    set_tests_properties(install.debian_source PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK taldor_dpkg)
  endif()
endif()

# The hardening of every program that the build hardens.
set(_hardened_programs)
foreach(_program ${_install_programs})
  if(TARGET ${_program})
    list(APPEND _hardened_programs $<TARGET_FILE:${_program}>)
  endif()
endforeach()
if(TALDOR_HARDENED AND _hardened_programs)
  add_test(NAME install.hardening COMMAND sh ${_install_tests}/hardening.sh ${_hardened_programs})
  set_tests_properties(install.hardening PROPERTIES TIMEOUT 60)
endif()

# The example of the board's own service: verified, and started as it says.
add_test(NAME install.board_service_example
         COMMAND sh ${_install_tests}/board_service.sh ${PROJECT_SOURCE_DIR}/contrib/systemd/taldor-board.service)
# Alone: a DOSBox of root counts as a holder of the board's files to every
# run beside it that works as a board's user, as the emulator tests do.
set_tests_properties(install.board_service_example PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)

# What the notify unit runs: the report of a failed night to the journal.
add_test(NAME install.nightly_notify
         COMMAND sh ${_install_tests}/notify.sh ${PROJECT_SOURCE_DIR}/contrib/nightly-notify.sh)
set_tests_properties(install.nightly_notify PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

# The logrotate file, as logrotate takes it.
add_test(NAME install.logrotate
         COMMAND sh ${_install_tests}/logrotate.sh ${PROJECT_SOURCE_DIR}/contrib/logrotate/taldor-maintenance)
set_tests_properties(install.logrotate PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)

get_directory_property(_install_all_tests TESTS)
foreach(_test IN LISTS _install_all_tests)
  if(_test MATCHES "^install\\.")
    set_tests_properties(${_test} PROPERTIES LABELS install)
  endif()
endforeach()

# The nightly maintenance script, on generated boards.
if(TARGET molvarin AND TARGET molvarin_faults AND TARGET sellwick AND TARGET sellwick_faults AND TARGET make_board)
  add_test(NAME install.nightly_maintenance
           COMMAND sh ${_install_tests}/nightly.sh ${PROJECT_SOURCE_DIR}/contrib/nightly-maintenance.sh
                   $<TARGET_FILE:make_board> $<TARGET_FILE:molvarin> $<TARGET_FILE:molvarin_faults>
                   $<TARGET_FILE:sellwick> $<TARGET_FILE:sellwick_faults>)
  set_tests_properties(install.nightly_maintenance PROPERTIES LABELS nightly TIMEOUT 300)
endif()
