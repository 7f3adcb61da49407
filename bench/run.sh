#!/usr/bin/env bash
# The benchmark: builds the programs in release mode (build-benchmark/), then
# generates the sample boards and measures (bench/bench.py; --help for its
# options, --small for a quick board). As root with losetup, the boards go to
# an ext4 file system of the benchmark's own, on a loop device over a sparse
# file under --data DIR (default build-benchmark/data; about 9 GB at most),
# removed afterwards; otherwise to DIR itself, on the disk as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-benchmark"
if [ "${BENCH_SKIP_DEPS:-}" != 1 ]; then "$root/scripts/install-deps.sh" bench; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALDOR_BUILD_TESTS=OFF -DTALDOR_BUILD_BENCHMARK=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target molvarin sellwick make_board bench_floor bench_spawn >/dev/null
exec python3 "$root/bench/bench.py" \
  --molvarin "$build/packer/molvarin" --sellwick "$build/sweeper/sellwick" \
  --make-board "$build/tools/make_board" --bench-floor "$build/bench/bench_floor" \
  --bench-spawn "$build/bench/bench_spawn" "$@"
