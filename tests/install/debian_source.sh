#!/bin/sh
# Builds the package from debian/ with dpkg-buildpackage -us -uc -b, twice,
# each from a copy of the source tree of its own and under another umask,
# and checks that the two
# .deb files are the same bytes, that the package holds what the CPack one
# does (package.sh) and that lintian (pedantic and experimental tags
# included) finds no error, warning, pedantic or experimental tag, neither
# on it nor on the source package (dpkg-buildpackage -S).
# Skipped (exit 77) without dpkg-buildpackage, debhelper or lintian.
#   debian_source.sh SOURCE_DIR VERSION MAINTAINER FILE...
# VERSION and MAINTAINER are those of debian/changelog's first entry and
# debian/control; FILE is a path in the package, e.g. usr/bin/molvarin.
set -u
source=$1 version=$2 maintainer=$3
shift 3
here=$(dirname "$0")
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "$tool is not installed (scripts/install-deps.sh package)"; exit 77; }
done
. "$here/source_tree.sh"
# As the distribution builds it: its default compiler and dpkg-buildflags'
# flags, whatever this build's are (scripts/test.sh exports CXX).
unset SOURCE_DATE_EPOCH CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# The builds' scratch files stay in here too.
TMPDIR=$tmp/scratch
export TMPDIR
mkdir "$TMPDIR"
DEB_BUILD_OPTIONS=parallel=4
export DEB_BUILD_OPTIONS

for n in 1 2; do
  copy_source "$source" "$tmp/$n/src" || { echo "could not copy the source tree"; exit 1; }
  if [ $n -eq 1 ]; then mask=022; else mask=002; fi
  if ! (umask $mask && cd "$tmp/$n/src" && dpkg-buildpackage -us -uc -b) >"$tmp/log-$n" 2>&1; then
    echo "dpkg-buildpackage failed:"
    cat "$tmp/log-$n"
    exit 1
  fi
done
deb=$(cd "$tmp/1" && ls taldor-tools_*.deb)
[ -n "$deb" ] && [ -f "$tmp/1/$deb" ] ||
  { echo "dpkg-buildpackage made no single taldor-tools .deb"; ls -l "$tmp/1"; exit 1; }
sha256sum "$tmp/1/$deb" "$tmp/2/$deb" | sed "s|$tmp/||"
status=0
cmp -s "$tmp/1/$deb" "$tmp/2/$deb" || { echo "the two builds of $deb differ"; status=1; }

sh "$here/package.sh" --deb "$tmp/1/$deb" "$source" "$version" "$maintainer" "$@" || status=1
sh "$here/lintian.sh" --deb "$tmp/1/$deb" || status=1

# The source package as docs/packaging.md makes it, beside its upstream
# tarball: lintian clean as well, its overrides each with a reason.
upstream=${version%-*}
copy_source "$source" "$tmp/3/taldor-tools-$upstream" || { echo "could not copy the source tree"; exit 1; }
tar -C "$tmp/3" -czf "$tmp/3/taldor-tools_$upstream.orig.tar.gz" "taldor-tools-$upstream"
if ! (cd "$tmp/3/taldor-tools-$upstream" && dpkg-buildpackage -S -us -uc -d) >"$tmp/log-3" 2>&1; then
  echo "dpkg-buildpackage -S failed:"
  cat "$tmp/log-3"
  exit 1
fi
sh "$here/lintian.sh" --deb "$tmp/3/taldor-tools_$version.dsc" || status=1
exit $status
