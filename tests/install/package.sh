#!/bin/sh
# Builds the Debian package from the build tree into a directory of its own
# (or takes one built otherwise) and checks its files, its control fields,
# its copyright file and changelog, that its programs are stripped and that
# they run.
#   package.sh CPACK BUILD_DIR SOURCE_DIR VERSION MAINTAINER FILE...
#   package.sh --deb PACKAGE SOURCE_DIR VERSION MAINTAINER FILE...
# VERSION is the package's whole version (1.0.0-1), MAINTAINER the configured
# one; FILE is a path in the package, e.g. usr/bin/molvarin.
set -u
cpack=$1 build=$2 source=$3 version=$4 maintainer=$5
shift 5
for tool in dpkg-deb dpkg gzip readelf; do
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

if [ "$cpack" = --deb ]; then
  deb=$build
else
  # The directories of the package are 755 whatever the umask: build it
  # under one that would leave them closed.
  umask 077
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
  umask 022
fi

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
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer is '$(field Maintainer)', expected '$maintainer'"
field Maintainer | grep -q -x '[^<>]*[^ <>] <[^<>@ ]*@[^<>@ ]*\.[^<>@ ]*>' ||
  fail "Maintainer '$(field Maintainer)' is not of the form Name <address>"
case $(field Maintainer) in
  *@localhost*|*@*.localdomain*) fail "Maintainer '$(field Maintainer)' has no address mail can reach" ;;
esac
# The programs are linked against the C and C++ run-time libraries.
for lib in libc6 libstdc++6; do
  field Depends | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "Depends '$(field Depends)' does not name $lib"
done
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long description"

# What the package installs: manual pages as written, programs that run.
mkdir "$tmp/root" "$tmp/run"
dpkg-deb -x "$deb" "$tmp/root" || exit 1

# The copyright file: machine-readable, one paragraph for every file, the
# licence of LICENSE word for word.
doc=$tmp/root/usr/share/doc/$(field Package)
copyright=$doc/copyright
if [ -f "$copyright" ]; then
  head -1 "$copyright" | grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright does not start with the Format line of the machine-readable format"
  holder=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
  grep -q -x "Copyright: $holder" "$copyright" || fail "copyright does not name '$holder', as LICENSE does"
  grep -q -x 'Files: \*' "$copyright" || fail "copyright has no paragraph for every file (Files: *)"
  # The stand-alone licence paragraph: "License: Expat", then its text indented
  # by one space, empty lines written " ."
  awk 'seen && /^ / { print; next } seen { exit } /^License: Expat$/ { if (++n == 2) seen = 1 }' \
    "$copyright" >"$tmp/licence.deb"
  sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" | sed 's/^$/./; s/^/ /' >"$tmp/licence.src"
  if [ ! -s "$tmp/licence.src" ] || ! cmp -s "$tmp/licence.src" "$tmp/licence.deb"; then
    fail "copyright's Expat licence paragraph differs from LICENSE (- LICENSE, + copyright):"
    diff -u "$tmp/licence.src" "$tmp/licence.deb"
  fi
fi

# The changelog: gzipped without name or time stamp, its entry for this
# version, signed by the maintainer.
changelog=$doc/changelog.Debian.gz
if [ -f "$changelog" ]; then
  [ "$(od -An -tx1 -j4 -N4 "$changelog" | tr -d ' ')" = 00000000 ] ||
    fail "changelog.Debian.gz keeps a time stamp (gzip without -n)"
  gzip -dc "$changelog" >"$tmp/changelog" || fail "changelog.Debian.gz is no gzip file"
  head -1 "$tmp/changelog" | grep -q "^$(field Package) ($version) [a-z-]*; urgency=[a-z]*\$" ||
    fail "changelog's first line is not the entry of version $version: $(head -1 "$tmp/changelog")"
  trailer=$(grep -m 1 '^ -- ' "$tmp/changelog")
  case $trailer in
    " -- $maintainer  "*) ;;
    *) fail "changelog's first entry is not signed by '$maintainer': $trailer" ;;
  esac
fi
while read -r file; do
  [ -f "$tmp/root/$file" ] || continue
  case $file in
    usr/share/doc/*/README.md.gz)
      gzip -dc "$tmp/root/$file" | cmp -s - "$source/README.md" || fail "$file does not hold README.md" ;;
    usr/share/man/man[18]/*.[18].gz)
      page=$(basename "$file" .gz)
      gzip -dc "$tmp/root/$file" | cmp -s - "$source/man/$page" || fail "$file does not hold man/$page" ;;
    usr/bin/*)
      readelf -S -W "$tmp/root/$file" | grep -q -E ' \.(symtab|debug_[a-z_]*|comment) ' &&
        fail "packaged $file is not stripped"
      # -fcf-protection, as the CMake build has it: an endbr64 at each
      # function's start (a build without it has a handful, from crt files).
      if [ "${TALDOR_HARDENED:-}" = 1 ] && [ "$(dpkg --print-architecture)" = amd64 ] &&
        command -v objdump >/dev/null 2>&1; then
        marks=$(objdump -d "$tmp/root/$file" | grep -c endbr64)
        [ "$marks" -ge 100 ] || fail "packaged $file has $marks endbr64: built without -fcf-protection"
      fi
      # Both programs answer a missing argument with their fatal error.
      (cd "$tmp/run" && exec "$tmp/root/$file" </dev/null >"$tmp/screen" 2>&1)
      rc=$?
      [ "$rc" -eq 1 ] || { fail "packaged $file without arguments: exit $rc, expected 1"; cat "$tmp/screen"; }
      grep -q '^Error #' "$tmp/screen" || { fail "packaged $file without arguments shows no error:"; cat "$tmp/screen"; } ;;
  esac
done <"$tmp/expected"

# Installed for real, its units verified, then purged.
sh "$(dirname "$0")/deb_install.sh" "$deb"
case $? in
  0) ;;
  77) echo "(the install, verify and purge of the package skipped)" ;;
  *) status=1 ;;
esac
exit $status
