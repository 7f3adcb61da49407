# Run by `cmake --install` (and so by CPack and debhelper): installs the
# nightly job and what runs it, with the paths of the prefix installed to,
# which is known only now:
#   sbin/taldor-nightly                        the job
#   libexec/taldor-tools/taldor-nightly-notify what the notify unit runs
#   lib/systemd/system/taldor-maintenance.service, .timer,
#     taldor-maintenance-notify@.service       its units
#   <sysconfdir>/default/taldor-maintenance    its settings
#   <sysconfdir>/logrotate.d/taldor-maintenance
# <sysconfdir> is /etc for the prefix /usr, else <prefix>/etc.
# TALDOR_NIGHTLY_SOURCE and TALDOR_NIGHTLY_WORK are set before this runs.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_sysconf "/etc")
else()
  set(_sysconf "${_prefix}/etc")
endif()
set(SBINDIR "${_prefix}/sbin")
set(LIBEXECDIR "${_prefix}/libexec/taldor-tools")
set(SYSCONFDIR "${_sysconf}")
set(_contrib "${TALDOR_NIGHTLY_SOURCE}/contrib")
set(_work "${TALDOR_NIGHTLY_WORK}")
file(MAKE_DIRECTORY "${_work}")

# The job reads its settings from the place they are installed to.
file(READ "${_contrib}/nightly-maintenance.sh" _job)
string(REPLACE "/etc/default/taldor-maintenance" "${_sysconf}/default/taldor-maintenance" _job "${_job}")
file(WRITE "${_work}/taldor-nightly" "${_job}")
file(INSTALL "${_work}/taldor-nightly" DESTINATION "${SBINDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(INSTALL "${_contrib}/nightly-notify.sh" DESTINATION "${LIBEXECDIR}" RENAME taldor-nightly-notify
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

foreach(_unit taldor-maintenance.service taldor-maintenance.timer taldor-maintenance-notify@.service)
  configure_file("${_contrib}/systemd/${_unit}.in" "${_work}/${_unit}" @ONLY)
  file(INSTALL "${_work}/${_unit}" DESTINATION "${_prefix}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(INSTALL "${_contrib}/default/taldor-maintenance" DESTINATION "${_sysconf}/default"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${_contrib}/logrotate/taldor-maintenance" DESTINATION "${_sysconf}/logrotate.d"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
