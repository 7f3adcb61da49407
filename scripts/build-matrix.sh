#!/usr/bin/env bash
# Builds everything, the tests included, with each compiler and build type
# and fails on any warning (compiler, linker or CMake), so a warning that only
# one optimisation level or one compiler shows is caught.
#   scripts/build-matrix.sh [COMPILER:BUILD_TYPE...]
# Default: g++ and clang++, each with Debug, Release, RelWithDebInfo and
# MinSizeRel. The builds go to build-matrix/; the tests are not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- {g++,clang++}:{Debug,Release,RelWithDebInfo,MinSizeRel}
need=(test)
case " $* " in *" clang++:"*) need+=(clang) ;; esac
"$root/scripts/install-deps.sh" "${need[@]}"

failed=()
for combination in "$@"; do
  compiler=${combination%%:*} type=${combination#*:}
  build="$root/build-matrix/$(basename "$compiler" | sed 's/++$//; s/^g$/gcc/')-$type"
  log="$build.log"
  mkdir -p "$build"
  start=$SECONDS
  if CXX=$compiler cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
       -DTALDOR_WERROR=ON >"$log" 2>&1 &&
     cmake --build "$build" -j"$(nproc)" >>"$log" 2>&1 &&
     ! grep -q -E 'warning:|CMake Warning' "$log"; then
    echo "$compiler $type: ok, $((SECONDS - start)) s"
  else
    echo "$compiler $type: FAILED; log $log"
    grep -E -A3 'error:|warning:|CMake (Error|Warning)|FAILED' "$log" | head -40 || true
    failed+=("$combination")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "builds with errors or warnings: ${failed[*]}"; exit 1; }
