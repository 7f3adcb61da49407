#!/bin/sh
# Runs Debian's package checker on a package, pedantic and experimental tags
# included: any error, warning, pedantic or experimental tag fails;
# informational tags and overrides (each with its reason) are shown.
# Without lintian the test is skipped (exit 77).
#   lintian.sh CPACK BUILD_DIR   the package that cpack builds from the build tree
#   lintian.sh --deb FILE        a package built otherwise
set -u
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed"; exit 77; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# lintian leaves its scratch files in the temporary directory: its own here.
TMPDIR=$tmp/scratch
export TMPDIR
mkdir "$TMPDIR"

if [ "$1" = --deb ]; then
  deb=$2
else
  cpack=$1 build=$2
  if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
    echo "cpack -G DEB failed:"
    cat "$tmp/log"
    exit 1
  fi
  set -- "$tmp"/out/*.deb
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "cpack made no single .deb"; ls -l "$tmp/out"; exit 1; }
  deb=$1
fi

# Exit 2 means an error tag; 1 or anything else, that lintian itself failed.
# (--fail-on would also count the overridden tags that --show-overrides shows.)
lintian --pedantic --display-info --display-experimental --show-overrides "$deb" \
  >"$tmp/tags" 2>"$tmp/err"
rc=$?
cat "$tmp/tags"
if [ "$rc" -ne 0 ] && [ "$rc" -ne 2 ]; then
  echo "lintian failed (exit $rc):"
  cat "$tmp/err"
  exit 1
fi
if [ "$rc" -eq 2 ] || grep -q -E '^[EWPX]: ' "$tmp/tags"; then
  echo "lintian: error, warning, pedantic or experimental tags above"
  exit 1
fi
exit 0
