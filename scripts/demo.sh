#!/usr/bin/env bash
# Builds molvarin, generates a sample board and packs it: messages older than
# a cut-off date and more than 1000 in a conference go. On a terminal you
# answer the "Continue [Y/N]: " prompt yourself; otherwise Y is answered.
# Afterwards it shows, for every conference that was packed, each of its files
# before and after (bytes and messages) and the space molvarin reported freed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
build="$root/build-demo"

echo "Building molvarin and the sample-board generator in $build ..."
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALDOR_BUILD_TESTS=OFF -DTALDOR_BUILD_TOOLS=ON \
     -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}" >"$build.configure.log" 2>&1; then
  cat "$build.configure.log"
  exit 1
fi
rm -f "$build.configure.log"
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target molvarin make_board

demo="$build/sample"
rm -rf "$demo"
mkdir -p "$demo/drive-c"
config=$("$build/tools/make_board" --out "$demo/drive-c" --seed 7 --conferences 6 \
  --messages 1600 --first-date 930101 --last-date 961231 --users 200 --killed 12)
main=$(dirname "$config")
echo "Sample board written below $demo/drive-c (the board's drive C:)."

# snapshot FILE: "NAME BYTES" for every conference file of the main directory
snapshot() {
  (cd "$main" && for f in MINDEX.* MESSAGE.* MTEXT.*; do
     [ -f "$f" ] && printf '%s %s\n' "$f" "$(stat -c %s "$f")"
   done) >"$1"
}
snapshot "$demo/before.txt"
echo

cd "$demo"
if [ -t 0 ] && [ -t 1 ]; then
  "$build/packer/molvarin" "$config" D950101 1000 || status=$?
else
  echo Y | "$build/packer/molvarin" "$config" D950101 1000 || status=$?
fi
status=${status:-0}
snapshot "$demo/after.txt"

# The packed conferences and their KB figures, from the session log (code
# page 865, CR LF): "Now packing NAME", "Packing MINDEX.e", "N KB freed".
iconv -f CP865 -t UTF-8 "$demo/MOLVARIN.LOG" 2>/dev/null | tr -d '\r' | awk '
  /^Now packing / { name = substr($0, 13); sub(/ +$/, "", name) }
  /^ +Packing MINDEX\./ { ext = substr($2, 8) }
  /^ +[0-9-]+ KB freed$/ { if (ext != "") print "conference", ext, $1, name; ext = "" }
  / KB freed for all conferences$/ { print "total", $1 }' >"$demo/packed.txt"

echo
echo "What the pack changed, below $main:"
if ! grep -q '^conference ' "$demo/packed.txt"; then
  if cmp -s "$demo/before.txt" "$demo/after.txt"; then
    echo "  nothing was packed; the files have the sizes they had."
  else
    echo "  the log names no packed conference, but file sizes changed:"
    diff "$demo/before.txt" "$demo/after.txt" | sed 's/^/    /' || true
  fi
else
  awk '
    BEGIN { kind[1] = "MINDEX."; kind[2] = "MESSAGE."; kind[3] = "MTEXT." }
    FNR == 1 { file++ }
    file == 1 { before[$1] = $2; next }
    file == 2 { after[$1] = $2; next }
    $1 == "conference" {
      ext = $2; kb = $3; name = $0; sub(/^conference [^ ]+ [^ ]+ /, "", name)
      printf "\n  Conference %d, %s: molvarin reported %s KB freed\n", ext + 0, name, kb
      printf "    %-11s %13s %13s %17s %16s\n", "file", "bytes before", "bytes after",
             "messages before", "messages after"
      # Records of 2 bytes in MINDEX, 62 in MESSAGE; MTEXT holds one text per header.
      mb = before["MESSAGE." ext] / 62; ma = after["MESSAGE." ext] / 62
      row("MINDEX." ext, before["MINDEX." ext] / 2, after["MINDEX." ext] / 2)
      row("MESSAGE." ext, mb, ma)
      row("MTEXT." ext, mb, ma)
      tb = 0; ta = 0
      for (k = 1; k <= 3; k++) { tb += before[kind[k] ext]; ta += after[kind[k] ext] }
      printf "    %-11s %13d %13d   %d bytes (%.0f KB) removed\n", "all three", tb, ta, tb - ta,
             (tb - ta) / 1024
      next
    }
    $1 == "total" { total = $2 }
    END { if (total != "") printf "\n  All packed conferences: molvarin reported %s KB freed.\n", total }
    function row(f, m1, m2) { printf "    %-11s %13d %13d %17d %16d\n", f, before[f], after[f], m1, m2 }
  ' "$demo/before.txt" "$demo/after.txt" "$demo/packed.txt"
  echo "  (molvarin's KB figures are the drive's free space after a conference less"
  echo "  that before it: whole blocks, and whatever else on the same file system"
  echo "  was written or deleted meanwhile. The files' own figures are exact. The"
  echo "  plan's \"Messages to delete\" is one less than the messages a pack removes.)"
fi
echo
echo "The session log is $demo/MOLVARIN.LOG; the packed board is below $demo/drive-c."
exit "$status"
