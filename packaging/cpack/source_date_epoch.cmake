# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE).
# CPack stamps the package's members with SOURCE_DATE_EPOCH: without one
# from the environment, the time of the source tree's last commit, else the
# date of debian/changelog's first entry, so that two builds from one commit
# give the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()
set(_epoch "")
if(CPACK_TALDOR_GIT AND EXISTS "${CPACK_TALDOR_SOURCE_DIR}/.git")
  execute_process(COMMAND "${CPACK_TALDOR_GIT}" -C "${CPACK_TALDOR_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc)
    set(_epoch "")
  endif()
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  file(STRINGS "${CPACK_TALDOR_SOURCE_DIR}/debian/changelog" _trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" _date "${_trailer}")
  execute_process(COMMAND date -u -d "${_date}" +%s
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No SOURCE_DATE_EPOCH: neither the last commit's time nor debian/changelog's date could be read")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
