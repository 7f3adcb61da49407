#!/bin/sh
# Runs PROGRAM with no arguments (a wrong command line) and checks that its
# manual page shows the program's error screen line for line, as it is
# printed, and, given SYNOPSIS_PREFIX, that the program's line starting with
# it also stands in the page's SYNOPSIS section.
#   screen_text.sh PROGRAM PAGE [SYNOPSIS_PREFIX]
set -u
program=$1
page=$2
prefix=${3:-}
command -v groff >/dev/null 2>&1 || { echo "groff is not installed"; exit 1; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# In a directory of its own: the packer appends to a log in the current
# directory. End of input answers its "Any key: ".
(cd "$tmp" && exec "$program" </dev/null >"$tmp/screen.raw" 2>"$tmp/stderr")
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "$program without arguments: exit $rc, expected 1"
  cat "$tmp/stderr"
  exit 1
fi

# The screen when it is not a terminal: CR LF line ends. Keep the lines from
# the first to the last that is not empty, trailing blanks dropped, as the
# formatter drops them.
tr -d '\r' <"$tmp/screen.raw" | sed 's/[ ]*$//' |
  awk 'NF { if (!first) first = NR; last = NR } { line[NR] = $0 }
       END { for (i = first; first && i <= last; i++) print line[i] }' >"$tmp/expected"
if [ ! -s "$tmp/expected" ]; then
  echo "$program without arguments showed nothing on standard output"
  exit 1
fi

groff -man -Tascii -P-cbou "$page" 2>"$tmp/groff.err" | sed 's/[ ]*$//' >"$tmp/page"
if [ -s "$tmp/groff.err" ]; then
  cat "$tmp/groff.err"
  exit 1
fi

# The screen must stand in the page as a block of consecutive lines with one
# common indentation, empty lines where the screen has them.
if ! awk -v want="$tmp/expected" '
  BEGIN { while ((getline l < want) > 0) want_line[++n] = l }
  { page[NR] = $0 }
  END {
    for (i = 1; i + n - 1 <= NR; i++) {
      t = page[i]; sub(/^ +/, "", t)
      if (t != want_line[1]) continue
      indent = length(page[i]) - length(t)
      ok = 1
      for (j = 2; j <= n && ok; j++) {
        p = page[i + j - 1]
        if (want_line[j] == "") ok = (p == "")
        else ok = (substr(p, 1, indent) ~ /^ *$/ && substr(p, indent + 1) == want_line[j])
      }
      if (ok) exit 0
    }
    exit 1
  }' "$tmp/page"; then
  echo "The manual page $page does not show this screen of $program:"
  sed 's/^/  | /' "$tmp/expected"
  echo "The formatted page:"
  cat "$tmp/page"
  exit 1
fi

if [ -n "$prefix" ]; then
  line=$(PREFIX=$prefix awk 'index($0, ENVIRON["PREFIX"]) == 1 { print; exit }' "$tmp/expected")
  if [ -z "$line" ]; then
    echo "$program shows no line beginning with \"$prefix\""
    exit 1
  fi
  # The SYNOPSIS section: from its heading to the next heading at the margin.
  if ! awk '/^[A-Z]/ { in_syn = ($0 == "SYNOPSIS"); next }
            in_syn { print }' "$tmp/page" | sed 's/^ *//' | grep -q -F -x -- "$line"; then
    echo "The SYNOPSIS of $page does not show the line that $program shows:"
    echo "  | $line"
    exit 1
  fi
fi
exit 0
