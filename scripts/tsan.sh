#!/usr/bin/env bash
# Builds the programs and the tests that drive the work behind (the
# crash-state, fault and packing tests) with ThreadSanitizer
# (TALDOR_SANITIZE_THREAD=ON) and runs those tests against it: the packer's
# copying thread and the thread that flushes, closes and deletes behind it
# meet there. Only these targets are built, to keep the run short.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test sanitize
build="$root/build-tsan"

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALDOR_SANITIZE_THREAD=ON \
  -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)" --target crash_state_test faults_test packing_test

# A report ends the program with its own exit status (66), which no test
# takes for one of the programs' own. The settings reach the programs the
# tests start, whose environment they inherit.
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -L '^(crash|faults|packing)$'
