# The programs beside a board under DOSBox (label "emulator"). Included from
# tests/CMakeLists.txt. HOLD.COM is built from dos/hold.asm when the test
# runs, so dosbox and nasm are looked for then: without them the tests are
# skipped, or fail where TALDOR_REQUIRE_EMULATOR is set.
# Alone: a DOSBox of root is a holder to every run that works as a board's
# user and can't look into it, such as the tests of runs as root.
taldor_test(emulator_test ${CMAKE_CURRENT_LIST_DIR}/emulator_test.cpp LABELS emulator SERIAL)
target_compile_definitions(emulator_test PRIVATE HOLD_SOURCE="${CMAKE_CURRENT_LIST_DIR}/dos/hold.asm")
# Sellwick stopped beside a node: its test build, and POKE.COM from dos/poke.asm.
add_dependencies(emulator_test sellwick_faults molvarin_faults)
target_compile_definitions(emulator_test PRIVATE POKE_SOURCE="${CMAKE_CURRENT_LIST_DIR}/dos/poke.asm"
  SELLWICK_FAULTS_PATH="$<TARGET_FILE:sellwick_faults>" MOLVARIN_FAULTS_PATH="$<TARGET_FILE:molvarin_faults>")
