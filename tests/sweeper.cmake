# Whole-program tests of sellwick. Included from tests/CMakeLists.txt.
taldor_test(sweeper_test ${CMAKE_CURRENT_LIST_DIR}/sweeper_test.cpp)
