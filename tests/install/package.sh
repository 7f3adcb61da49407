#!/bin/sh
# Builds the Debian package from the build tree into a directory of its own
# and checks its files, its control fields and that its programs run.
#   package.sh CPACK BUILD_DIR SOURCE_DIR VERSION FILE...
# FILE is a path in the package, e.g. usr/bin/molvarin.
set -u
cpack=$1 build=$2 source=$3 version=$4
shift 4
for tool in dpkg-deb dpkg gzip; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is not installed"; exit 1; }
done

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' "$@" | sort >"$tmp/expected"
status=0
fail() {
  echo "$*"
  status=1
}

# The staging tree's directories take the umask, and the package keeps their
# modes: build it as a package is meant to be built.
umask 022
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1; then
  echo "cpack -G DEB failed:"
  cat "$tmp/log"
  exit 1
fi
set -- "$tmp"/out/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "cpack made no single .deb:"
  ls -l "$tmp/out"
  exit 1
fi
deb=$1

# Regular files of the package, as dpkg-deb lists them (./usr/bin/...).
dpkg-deb -c "$deb" >"$tmp/contents" || exit 1
awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' "$tmp/contents" | sort >"$tmp/actual"
if ! diff -u "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
  fail "files of the package differ from the expected ones (- expected, + packaged):"
  cat "$tmp/diff"
  cat "$tmp/contents"
fi
awk '$1 !~ /^[-d]/' "$tmp/contents" >"$tmp/other"
[ -s "$tmp/other" ] && { fail "the package holds entries that are neither files nor directories:"; cat "$tmp/other"; }
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$tmp/contents" >"$tmp/dirs"
[ -s "$tmp/dirs" ] && { fail "directories whose mode is not 755:"; cat "$tmp/dirs"; }
awk '$2 != "root/root"' "$tmp/contents" >"$tmp/owners"
[ -s "$tmp/owners" ] && { fail "entries not owned by root/root:"; cat "$tmp/owners"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = taldor-tools ] || fail "Package is '$(field Package)', expected taldor-tools"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', expected utils"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)', expected $(dpkg --print-architecture)"
field Maintainer | grep -q -x '[^<>]*[^ <>] <[^<>@ ]*@[^<>@ ]*>' ||
  fail "Maintainer '$(field Maintainer)' is not of the form Name <address>"
# The programs are linked against the C and C++ run-time libraries.
for lib in libc6 libstdc++6; do
  field Depends | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "Depends '$(field Depends)' does not name $lib"
done
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long description"

# What the package installs: manual pages as written, programs that run.
mkdir "$tmp/root" "$tmp/run"
dpkg-deb -x "$deb" "$tmp/root" || exit 1
while read -r file; do
  [ -f "$tmp/root/$file" ] || continue
  case $file in
    usr/share/man/man1/*.1.gz)
      page=$(basename "$file" .gz)
      gzip -dc "$tmp/root/$file" | cmp -s - "$source/man/$page" || fail "$file does not hold man/$page" ;;
    usr/bin/*)
      # Both programs answer a missing argument with their fatal error.
      (cd "$tmp/run" && exec "$tmp/root/$file" </dev/null >"$tmp/screen" 2>&1)
      rc=$?
      [ "$rc" -eq 1 ] || { fail "packaged $file without arguments: exit $rc, expected 1"; cat "$tmp/screen"; }
      grep -q '^Error #' "$tmp/screen" || { fail "packaged $file without arguments shows no error:"; cat "$tmp/screen"; } ;;
  esac
done <"$tmp/expected"
exit $status
