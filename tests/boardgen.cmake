# Unit test of the sample-board generator (tools/). Included from
# tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(boardgen_test ${CMAKE_CURRENT_LIST_DIR}/boardgen_test.cpp)
target_link_libraries(boardgen_test PRIVATE boardgen GTest::gtest_main)
gtest_discover_tests(boardgen_test)
