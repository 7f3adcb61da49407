#!/bin/sh
# Builds the CPack package twice, each in a build tree of its own (another
# path, a second later), with SOURCE_DATE_EPOCH unset, and checks that the
# two packages are the same bytes. Both under umask 022: CPack writes the
# modes of its temporary files into the package's ar headers, so a build
# under another umask differs there (and only there); dpkg-buildpackage's
# packages do not (debian_source.sh).
#   reproducible.sh CMAKE CPACK GENERATOR CXX SOURCE_DIR
set -u
cmake=$1 cpack=$2 generator=$3 cxx=$4 source=$5
for tool in dpkg-deb sha256sum; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is not installed"; exit 1; }
done
unset SOURCE_DATE_EPOCH

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# package N UMASK: configure, build and package in $tmp/build-N
package() {
  (
    umask "$2"
    dir=$tmp/build-$1
    CXX=$cxx "$cmake" -S "$source" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
      -DTALDOR_BUILD_TESTS=OFF >"$tmp/log-$1" 2>&1 &&
      "$cmake" --build "$dir" -j4 >>"$tmp/log-$1" 2>&1 &&
      "$cpack" -G DEB --config "$dir/CPackConfig.cmake" -B "$tmp/out-$1" >>"$tmp/log-$1" 2>&1
  ) || { echo "build $1 failed:"; cat "$tmp/log-$1"; exit 1; }
  set -- "$tmp/out-$1"/*.deb
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "cpack made no single .deb"; exit 1; }
}
package 1 022
sleep 1
package 2 022
sha256sum "$tmp"/out-1/*.deb "$tmp"/out-2/*.deb | sed "s|$tmp/||"
if ! cmp -s "$tmp"/out-1/*.deb "$tmp"/out-2/*.deb; then
  echo "the two packages differ:"
  for n in 1 2; do
    mkdir "$tmp/x-$n" && (cd "$tmp/x-$n" && ar x "$tmp"/out-$n/*.deb && ls -l --time-style=+%s)
    dpkg-deb -c "$tmp"/out-$n/*.deb >"$tmp/contents-$n"
  done
  diff "$tmp/contents-1" "$tmp/contents-2"
  exit 1
fi
exit 0
