#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (TALDOR_SANITIZE=ON) and runs the whole test suite against it, so the
# whole-program tests, the garbage boards among them, run the sanitized
# programs. Built with clang: g++ 12 with -fsanitize=address reports false
# -Wmaybe-uninitialized warnings inside <regex>, which TALDOR_WERROR=ON (CI)
# turns into errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test sanitize
build="$root/build-asan"

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALDOR_SANITIZE=ON \
  -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)"

# Any report aborts the process: a sanitized program then ends by SIGABRT
# rather than with exit code 1, which the programs use for their own fatal
# errors. The settings reach the programs the tests start, whose environment
# they inherit.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
