# The crash-state test: the file-system calls of a pack and of a recovery are
# recorded by a preloaded library, and every state a power cut could leave at
# each of them is recovered and judged. Included from tests/CMakeLists.txt.
add_library(fs_recorder SHARED ${CMAKE_CURRENT_LIST_DIR}/support/fs_recorder.cpp)
target_link_libraries(fs_recorder PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(fs_recorder PROPERTIES PREFIX "")

add_executable(crash_state_test ${CMAKE_CURRENT_LIST_DIR}/crash_state_test.cpp)
target_link_libraries(crash_state_test PRIVATE common platform test_support boardgen GTest::gtest_main)
add_dependencies(crash_state_test molvarin molvarin_faults fs_recorder)
target_compile_definitions(crash_state_test PRIVATE
  FS_RECORDER_PATH="$<TARGET_FILE:fs_recorder>"
  MOLVARIN_FAULTS_PATH="$<TARGET_FILE:molvarin_faults>")
gtest_discover_tests(crash_state_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS crash)

# The same over a sweep: every state a power cut leaves, swept again.
add_executable(sweep_crash_state_test ${CMAKE_CURRENT_LIST_DIR}/sweep_crash_state_test.cpp)
target_link_libraries(sweep_crash_state_test PRIVATE common platform test_support boardgen GTest::gtest_main)
add_dependencies(sweep_crash_state_test sellwick fs_recorder)
target_compile_definitions(sweep_crash_state_test PRIVATE FS_RECORDER_PATH="$<TARGET_FILE:fs_recorder>")
gtest_discover_tests(sweep_crash_state_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS crash)
