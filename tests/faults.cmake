# Fault, disk-full, kill and concurrency tests. Included from tests/CMakeLists.txt.
# They run the test builds of the programs, linked with the fault plan.
foreach(_faults_test faults_test kill_test recovery_test hostile_test holders_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${_faults_test}.cpp)
    # The fault tests proper carry a label (the thread-sanitizer run takes them).
    set(_faults_labels)
    if(_faults_test STREQUAL "faults_test")
      set(_faults_labels LABELS faults)
    endif()
    # Alone: the processes they start as other users, a DOS emulator among
    # them, are holders to any run beside them that works as a board's user.
    if(_faults_test STREQUAL "holders_test")
      set(_faults_labels SERIAL)
    endif()
    taldor_test(${_faults_test} ${CMAKE_CURRENT_LIST_DIR}/${_faults_test}.cpp ${_faults_labels})
    add_dependencies(${_faults_test} molvarin_faults sellwick_faults)
    target_compile_definitions(${_faults_test} PRIVATE
      MOLVARIN_FAULTS_PATH="$<TARGET_FILE:molvarin_faults>"
      SELLWICK_FAULTS_PATH="$<TARGET_FILE:sellwick_faults>")
  endif()
endforeach()
# Preloaded by a fault test: writes down each close that fails with EBADF.
add_library(close_watch SHARED ${CMAKE_CURRENT_LIST_DIR}/support/close_watch.cpp)
target_link_libraries(close_watch PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(close_watch PROPERTIES PREFIX "")
if(TARGET faults_test)
  add_dependencies(faults_test close_watch)
  target_compile_definitions(faults_test PRIVATE CLOSE_WATCH_PATH="$<TARGET_FILE:close_watch>")
endif()
