# The programs on tmpfs, ext4, xfs, btrfs and through FUSE (bindfs, mergerfs,
# fusefat): label filesystems. They mount file systems, so they run only as
# root with TALDOR_FILESYSTEMS_TEST=1 (.ci/run's step); otherwise they skip.
# Included from tests/CMakeLists.txt.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/filesystems_test.cpp)
  taldor_test(filesystems_test ${CMAKE_CURRENT_LIST_DIR}/filesystems_test.cpp LABELS filesystems)
  add_dependencies(filesystems_test molvarin_faults)
  target_compile_definitions(filesystems_test PRIVATE MOLVARIN_FAULTS_PATH="$<TARGET_FILE:molvarin_faults>")
endif()
