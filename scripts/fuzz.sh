#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined
# behaviour sanitizers on) and runs each for a bounded time, starting from its
# seeds in fuzz/seeds/. FUZZ_SECONDS sets the time per target (default 45).
# A crash, a sanitizer report, a timeout or running out of memory fails the
# script and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" sanitize
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-45}
targets=(config_record message_header text_utils command_line)

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALDOR_FUZZ=ON -DTALDOR_BUILD_TESTS=OFF -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/artifacts/$target.log"
  start=$SECONDS
  # New inputs go to the scratch corpus; the committed seeds are only read.
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=19934 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
       "$corpus" "$root/fuzz/seeds/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: ok, ${runs:-?} runs in $((SECONDS - start)) s"
  else
    echo "fuzz_$target: FAILED after $((SECONDS - start)) s; log $log"
    grep -E "ERROR|runtime error|expected|SUMMARY" "$log" | head -20 || true
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}"; exit 1; }
