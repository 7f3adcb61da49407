#!/bin/sh
# Installs the build into an empty DESTDIR and checks that it holds exactly
# the expected files, with their modes, and the manual pages as written.
#   install_layout.sh CMAKE BUILD_DIR SOURCE_DIR PREFIX COMPONENT FILE...
# FILE is a path below DESTDIR, e.g. usr/bin/molvarin.
set -u
cmake=$1 build=$2 source=$3 prefix=$4 component=$5
shift 5

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' "$@" | sort >"$tmp/expected"
status=0

# check_tree ROOT LABEL: the files below ROOT, their modes and contents
check_tree() {
  root=$1 label=$2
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
        [ "$mode" = 755 ] || { echo "$label: $file has mode $mode, expected 755"; status=1; } ;;
      */share/man/man1/*.1.gz)
        [ "$mode" = 644 ] || { echo "$label: $file has mode $mode, expected 644"; status=1; }
        page=$(basename "$file" .gz)
        if ! gzip -dc "$root/$file" | cmp -s - "$source/man/$page"; then
          echo "$label: $file does not hold man/$page"
          status=1
        fi ;;
    esac
  done <"$tmp/actual"
}

if ! DESTDIR="$tmp/all" "$cmake" --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1; then
  echo "cmake --install failed:"
  cat "$tmp/log"
  exit 1
fi
check_tree "$tmp/all" "install"

if ! DESTDIR="$tmp/component" "$cmake" --install "$build" --prefix "$prefix" \
     --component "$component" >"$tmp/log" 2>&1; then
  echo "cmake --install --component $component failed:"
  cat "$tmp/log"
  exit 1
fi
check_tree "$tmp/component" "install --component $component"
exit $status
