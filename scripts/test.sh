#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh [COMPILER [BUILD_TYPE]]
# Without arguments: the default C++ compiler, RelWithDebInfo, in build/.
# With a compiler (g++, clang++): in build-<compiler>-<build type>/, Release
# unless BUILD_TYPE says otherwise. TALDOR_WERROR=ON in the environment turns
# compiler warnings into errors, as CI has it.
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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
