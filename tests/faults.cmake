# Fault, disk-full, kill and concurrency tests. Included from tests/CMakeLists.txt.
# They run the test builds of the programs, linked with the fault plan.
foreach(_faults_test faults_test kill_test recovery_test hostile_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${_faults_test}.cpp)
    taldor_test(${_faults_test} ${CMAKE_CURRENT_LIST_DIR}/${_faults_test}.cpp)
    add_dependencies(${_faults_test} molvarin_faults sellwick_faults)
    target_compile_definitions(${_faults_test} PRIVATE
      MOLVARIN_FAULTS_PATH="$<TARGET_FILE:molvarin_faults>"
      SELLWICK_FAULTS_PATH="$<TARGET_FILE:sellwick_faults>")
  endif()
endforeach()
