#!/bin/sh
# Installs the build into an empty DESTDIR and checks that it holds exactly
# the expected files, with their modes, the manual pages, README and LICENSE
# as written and the programs stripped (with TALDOR_INSTALL_STRIP, the
# default, on every install; without it only with --strip).
#   install_layout.sh CMAKE BUILD_DIR SOURCE_DIR PREFIX COMPONENT STRIP FILE...
# STRIP is the value of TALDOR_INSTALL_STRIP; FILE is a path below DESTDIR,
# e.g. usr/bin/molvarin.
set -u
cmake=$1 build=$2 source=$3 prefix=$4 component=$5 strip=$6
shift 6
command -v readelf >/dev/null 2>&1 || { echo "readelf (binutils) is not installed"; exit 1; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' "$@" | sort >"$tmp/expected"
status=0

# stripped FILE: no symbol table, no debug information, no .comment
stripped() {
  ! readelf -S -W "$1" | grep -q -E ' \.(symtab|debug_[a-z_]*|comment) '
}

# check_tree ROOT LABEL STRIPPED: the files below ROOT, their modes and
# contents; STRIPPED: yes, the programs must be stripped; no, they must keep
# their symbol table (nothing stripped them)
check_tree() {
  root=$1 label=$2 want_stripped=$3
  (cd "$root" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/actual"
  if ! diff -u "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
    echo "$label: installed files differ from the expected ones (- expected, + installed):"
    cat "$tmp/diff"
    status=1
  fi
  while read -r file; do
    [ -f "$root/$file" ] || continue
    mode=$(stat -c %a "$root/$file")
    case $file in
      */bin/*)
        [ "$mode" = 755 ] || { echo "$label: $file has mode $mode, expected 755"; status=1; }
        if [ "$want_stripped" = yes ] && ! stripped "$root/$file"; then
          echo "$label: $file is not stripped:"
          readelf -S -W "$root/$file" | grep -E ' \.(symtab|debug_[a-z_]*|comment) '
          status=1
        fi
        if [ "$want_stripped" = no ] && ! readelf -S -W "$root/$file" | grep -q ' \.symtab '; then
          echo "$label: $file is stripped, though TALDOR_INSTALL_STRIP is off"
          status=1
        fi ;;
      */share/doc/taldor-tools/*)
        [ "$mode" = 644 ] || { echo "$label: $file has mode $mode, expected 644"; status=1; }
        cmp -s "$root/$file" "$source/$(basename "$file")" ||
          { echo "$label: $file is not the source tree's $(basename "$file")"; status=1; } ;;
      */sbin/*|*/libexec/taldor-tools/*)
        [ "$mode" = 755 ] || { echo "$label: $file has mode $mode, expected 755"; status=1; } ;;
      */lib/systemd/system/*|etc/*)
        [ "$mode" = 644 ] || { echo "$label: $file has mode $mode, expected 644"; status=1; }
        case $file in
          *.service)
            # The units run what this install put below its prefix.
            exec=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/$file")
            [ -f "$root$exec" ] || { echo "$label: $file runs $exec, which is not installed"; status=1; }
            grep -q "^EnvironmentFile=-\{0,1\}/etc/default/taldor-maintenance\$" "$root/$file" ||
              { echo "$label: $file reads no /etc/default/taldor-maintenance"; status=1; } ;;
        esac ;;
      */share/man/man[18]/*.[18].gz)
        [ "$mode" = 644 ] || { echo "$label: $file has mode $mode, expected 644"; status=1; }
        page=$(basename "$file" .gz)
        if ! gzip -dc "$root/$file" | cmp -s - "$source/man/$page"; then
          echo "$label: $file does not hold man/$page"
          status=1
        fi ;;
    esac
  done <"$tmp/actual"
}

# do_install LABEL DIR STRIPPED [ARGUMENT...]: cmake --install into DIR, checked
do_install() {
  label=$1 dir=$2 want_stripped=$3
  shift 3
  if ! DESTDIR="$dir" "$cmake" --install "$build" --prefix "$prefix" "$@" >"$tmp/log" 2>&1; then
    echo "cmake --install $* failed:"
    cat "$tmp/log"
    exit 1
  fi
  check_tree "$dir" "$label" "$want_stripped"
}

case $strip in
  ON|on|1|TRUE|true|YES|yes) plain=yes ;;
  *) plain=no ;;
esac
do_install "install" "$tmp/all" $plain
do_install "install --component $component" "$tmp/component" $plain --component "$component"
do_install "install --strip" "$tmp/strip" yes --strip
exit $status
