# Both programs on boards of random garbage. Included from tests/CMakeLists.txt;
# in the sanitizer build (TALDOR_SANITIZE=ON, scripts/sanitize.sh) it runs the
# sanitized programs.
taldor_test(garbage_test ${CMAKE_CURRENT_LIST_DIR}/garbage_test.cpp)
