#!/usr/bin/env bash
# Builds molvarin, generates a sample board and packs it: messages older than
# a cut-off date and more than 1000 in a conference go. On a terminal you
# answer the "Continue [Y/N]: " prompt yourself; otherwise Y is answered.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALDOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
demo="$build/sample"
rm -rf "$demo"
mkdir -p "$demo/drive-c"
config=$("$build/tools/make_board" --out "$demo/drive-c" --seed 7 --conferences 6 \
  --messages 1600 --first-date 930101 --last-date 961231 --users 200 --killed 12)
echo "Sample board written below $demo/drive-c (the board's drive C:)."
echo "Before packing:"
(cd "$demo/drive-c" && find . -name 'M*.*' -type f | sort | head -12 | xargs ls -l | awk '{print "  " $5 "\t" $9}')
echo
cd "$demo"
if [ -t 0 ] && [ -t 1 ]; then
  "$build/packer/molvarin" "$config" D950101 1000
else
  echo Y | "$build/packer/molvarin" "$config" D950101 1000
fi
echo
echo "The session log is $demo/MOLVARIN.LOG; the packed board is below $demo/drive-c."
