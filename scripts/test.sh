#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh [COMPILER [BUILD_TYPE]]
# Without arguments: the default C++ compiler, RelWithDebInfo, in build/.
# With a compiler (g++, clang++): in build-<compiler>-<build type>/, Release
# unless BUILD_TYPE says otherwise. TALDOR_WERROR=ON in the environment turns
# compiler warnings into errors, as CI has it. CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL, when set, limit the jobs (default: one a processor).
# The tests are turned on whatever an earlier configure of the directory left
# in its cache (the README's install uses a directory of its own), and a run
# in which no test ran fails rather than passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
compiler=${1:-}
type=${2:-}
if [ -z "$compiler" ]; then
  "$root/scripts/install-deps.sh" test
  build="$root/build"
  type=${type:-RelWithDebInfo}
else
  case $compiler in
    clang++*) "$root/scripts/install-deps.sh" test clang ;;
    *) "$root/scripts/install-deps.sh" test ;;
  esac
  type=${type:-Release}
  name=$(basename "$compiler" | sed 's/++$//; s/^g$/gcc/')
  build="$root/build-$name-$(echo "$type" | tr '[:upper:]' '[:lower:]')"
  export CXX=$compiler
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}" \
  -DTALDOR_BUILD_TESTS=ON -DTALDOR_SANITIZE=OFF -DTALDOR_FUZZ=OFF
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
