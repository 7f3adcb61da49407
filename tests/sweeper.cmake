# Whole-program tests of sellwick. Included from tests/CMakeLists.txt.
taldor_test(sweeper_test ${CMAKE_CURRENT_LIST_DIR}/sweeper_test.cpp)
# A nearly full btrfs on a loop device: label filesystems, run as root with
# TALDOR_FILESYSTEMS_TEST=1; otherwise it skips.
taldor_test(sweeper_room_test ${CMAKE_CURRENT_LIST_DIR}/sweeper_room_test.cpp LABELS filesystems)
