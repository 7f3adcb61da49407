#!/bin/sh
# Formats a manual page and fails on any warning.
#   man_warnings.sh groff PAGE   groff's own check, on two output devices
#   man_warnings.sh man PAGE     man-db's check, as Debian's package checks run it
# Without man-db the second check is skipped (exit 77); groff is required.
set -u
tool=$1
page=$2
[ -r "$page" ] || { echo "no manual page $page"; exit 1; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0

check() {  # check LABEL COMMAND...: fails on a non-zero exit or any diagnostic
  label=$1
  shift
  "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$tmp/err" ]; then
    echo "$label: exit $rc"
    cat "$tmp/err"
    status=1
  fi
}

case $tool in
  groff)
    command -v groff >/dev/null 2>&1 || { echo "groff is not installed"; exit 1; }
    check "groff -man -ww -z" groff -man -ww -z "$page"
    check "groff -man -ww -Tutf8 -z" groff -man -ww -Tutf8 -z "$page"
    ;;
  man)
    command -v man >/dev/null 2>&1 || { echo "man (man-db) is not installed"; exit 77; }
    # The sandbox of man-db's filters can't start in some containers.
    MAN_DISABLE_SECCOMP=1 LC_ALL=C.UTF-8 MANWIDTH=80
    export MAN_DISABLE_SECCOMP LC_ALL MANWIDTH
    check "man --warnings -l" man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
    ;;
  *)
    echo "unknown tool $tool"
    exit 1
    ;;
esac
exit $status
