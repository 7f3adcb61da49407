#!/bin/sh
# The shipped logrotate file, its paths below /var/log/taldor moved into a
# directory of the test's own: logrotate takes it, and two forced rotations
# keep each log's lines, the newest rotation plain and the one before
# compressed, create no new log (the programs do), and leave an empty log
# alone. Skipped (exit 77) without logrotate.
#   logrotate.sh FILE
set -u
file=$1
command -v logrotate >/dev/null 2>&1 || { echo "logrotate is not installed (scripts/install-deps.sh test)"; exit 77; }
command -v gzip >/dev/null 2>&1 || { echo "gzip is not installed"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "$*"; status=1; }

mkdir -m 755 "$tmp/log"
sed "s|/var/log/taldor/|$tmp/log/|g" "$file" >"$tmp/taldor-maintenance"
chmod 644 "$tmp/taldor-maintenance"
grep -q "$tmp/log/MOLVARIN.LOG" "$tmp/taldor-maintenance" || { echo "$file names no /var/log/taldor/MOLVARIN.LOG"; exit 1; }
rotate() {
  if ! logrotate -f -s "$tmp/state" "$tmp/taldor-maintenance" >"$tmp/out" 2>&1; then
    fail "logrotate failed:"
    cat "$tmp/out"
  fi
}

printf 'first night\r\n' >"$tmp/log/MOLVARIN.LOG"
printf 'taldor-nightly: first night\n' >"$tmp/log/nightly.log"
: >"$tmp/log/screen.txt"
rotate
for f in MOLVARIN.LOG nightly.log; do
  [ ! -e "$tmp/log/$f" ] || fail "$f made again after its rotation"
  grep -q 'first night' "$tmp/log/$f.1" 2>/dev/null || fail "$f.1 does not hold the first night"
done
[ -f "$tmp/log/screen.txt" ] && [ ! -e "$tmp/log/screen.txt.1" ] || fail "the empty screen.txt was rotated"

printf 'second night\r\n' >"$tmp/log/MOLVARIN.LOG"
printf 'taldor-nightly: second night\n' >"$tmp/log/nightly.log"
rotate
for f in MOLVARIN.LOG nightly.log; do
  grep -q 'second night' "$tmp/log/$f.1" 2>/dev/null || fail "$f.1 does not hold the second night"
  gzip -dc "$tmp/log/$f.2.gz" 2>/dev/null | grep -q 'first night' || fail "$f.2.gz does not hold the first night"
done
[ "$status" -ne 0 ] || echo "rotated as expected"
exit $status
