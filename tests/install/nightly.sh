#!/bin/sh
# Runs the nightly maintenance script on generated boards, the board's stop
# and start replaced by commands that record them, and the programs by
# wrappers that record each run before they run the program:
# a good night, a failed pack (recovered, and not recovered), a board that
# can't be stopped, a failed sweep, a board that can't be started again, and
# wrong use.
#   nightly.sh SCRIPT MAKE_BOARD MOLVARIN MOLVARIN_FAULTS SELLWICK
set -u
script=$1 make_board=$2 molvarin=$3 molvarin_faults=$4 sellwick=$5
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL ($case): $*"; failures=$((failures + 1)); }

# The wrappers. A fault plan, when given, applies to the pack only: the
# recovery after it runs as it would at night.
cat >"$tmp/molvarin" <<WRAP
#!/bin/sh
echo "molvarin \$*" >>"\$STEPS"
if [ "\$1" != --recover ] && [ -n "\${PACK_FAULTS:-}" ]; then
  TALDOR_FAULTS=\$PACK_FAULTS exec "$molvarin_faults" "\$@"
fi
exec "$molvarin" "\$@"
WRAP
cat >"$tmp/sellwick" <<WRAP
#!/bin/sh
echo "sellwick \$*" >>"\$STEPS"
exec "$sellwick" "\$@"
WRAP
chmod +x "$tmp/molvarin" "$tmp/sellwick"

# board: a fresh board of 3 conferences of 1200 messages (1 to 1200), 12 of
# its 60 users killed, and a copy of its main directory as it was; the run
# directory and the steps file emptied.
board() {
  rm -rf "$tmp/board" "$tmp/before" "$tmp/run"
  mkdir -p "$tmp/board/c" "$tmp/run"
  config=$("$make_board" --out "$tmp/board/c" --seed 11 --conferences 3 --messages 1200 \
    --first-date 930101 --last-date 961231 --users 60 --killed 12) || exit 1
  main=$(dirname "$config")
  cp -a "$main" "$tmp/before"
  : >"$tmp/steps"
}

# night EXPECTED_STATUS [OPTION...] CONFIG RULE...: the script on the board,
# in the run directory, with no standard input; the stop and start record
# themselves (--stop and --start replace them). The pack gets the fault plan
# $faults, when set.
record_stop="echo stop >>'$tmp/steps'"
record_start="echo start >>'$tmp/steps'"
faults=
night() {
  expected=$1
  shift
  (cd "$tmp/run" && STEPS="$tmp/steps" MOLVARIN="$tmp/molvarin" SELLWICK="$tmp/sellwick" \
    PACK_FAULTS="$faults" TALDOR_BOARD_STOP="$record_stop" TALDOR_BOARD_START="$record_start" \
    exec sh "$script" "$@" </dev/null >"$tmp/out" 2>"$tmp/err")
  status=$?
  [ "$status" -eq "$expected" ] || { fail "exit status $status, expected $expected"; cat "$tmp/out" "$tmp/err"; }
}

# steps LINE...: the recorded steps, in order.
steps() {
  printf '%s\n' "$@" >"$tmp/steps.expected"
  cmp -s "$tmp/steps" "$tmp/steps.expected" || { fail "steps:"; diff "$tmp/steps.expected" "$tmp/steps"; }
}

size_is() { [ "$(stat -c %s "$main/$1")" -eq "$2" ] || fail "$1 is $(stat -c %s "$main/$1") bytes, expected $2"; }
same() { for f in "$@"; do cmp -s "$main/$f" "$tmp/before/$f" || fail "$f changed"; done; }
changed() { for f in "$@"; do cmp -s "$main/$f" "$tmp/before/$f" && fail "$f unchanged"; done; }
no_backups() {
  left=$(cd "$main" && ls | grep -i '^pack_m' || true)
  [ -z "$left" ] || fail "backups left: $left"
}
logged() { grep -q "$1" "$tmp/run/MOLVARIN.LOG" 2>/dev/null || fail "MOLVARIN.LOG in the run directory lacks $1"; }

case="a good night"
board
night 0 --screen "$tmp/screen" "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config" start
# The count rule keeps 999 of each packed conference's 1200 messages, of 2 and
# 62 bytes each; conference 0 is never packed, but swept.
for e in 01 02 03; do size_is "MINDEX.$e" 1998; size_is "MESSAGE.$e" 61938; done
same MINDEX.00 MTEXT.00
changed MESSAGE.00 FILDIR
no_backups
logged "ENDING SESSION OK"
grep -q 'Sellwick OK!' "$tmp/screen" || fail "the screen file lacks Sellwick's closing line"
grep -q "$(printf 'ENDING SESSION OK\r$')" "$tmp/screen" || fail "the screen file lacks molvarin's CR LF lines"
grep -q 'ENDING SESSION OK' "$tmp/out" && fail "the programs' screen went to standard output with --screen"
tail -n 1 "$tmp/out" | grep -q ' done$' || fail "the last line is not done: $(tail -n 1 "$tmp/out")"

case="the date rule from --older-than"
board
cutoff=D$(date -d '400 days ago' +%y%m%d)
night 0 --older-than 400 "$config" 1000
steps stop "molvarin $config $cutoff 1000" "sellwick $config" start
# Every message is older: only the newest of each conference stays.
for e in 01 02 03; do size_is "MINDEX.$e" 2; done

case="a pack that fails in its second conference, put back by recovery"
board
faults='create:MTEXT.*:2'
night 3 "$config" 1000
faults=
steps stop "molvarin $config 1000" "molvarin --recover $config"
size_is MINDEX.01 1998
same MINDEX.02 MESSAGE.02 MTEXT.02 MINDEX.03 MESSAGE.03 MTEXT.03
no_backups
logged "Now recovering"
grep -q 'recovery left no conference part way' "$tmp/out" || fail "no word of the recovery"

case="a backup that recovery can't place"
board
head -c 100 "$main/MTEXT.01" >"$main/PACK_MI.01"
night 4 "$config" 1000
steps stop "molvarin $config 1000" "molvarin --recover $config"
[ -f "$main/PACK_MI.01" ] || fail "PACK_MI.01 removed"
same MINDEX.01 MESSAGE.01 MTEXT.01 MINDEX.02 MESSAGE.02 MTEXT.02 MESSAGE.00 FILDIR USERS.DAT
logged "LEFT AS FOUND"

case="a board that can't be stopped"
board
night 2 --stop "$record_stop; exit 1" "$config" 1000
steps stop
same MINDEX.01 MESSAGE.01 MTEXT.01 MESSAGE.00 FILDIR USERS.DAT

case="a sweep that fails"
board
rm "$main/FILDIR"
night 5 "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config"
size_is MINDEX.01 1998

case="a board that can't be started again"
board
night 6 --start "$record_start; false" "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config" start

case="wrong use"
board
for args in "" "$config" "$config D950101 1000 1000" "--older-than 365 $config 1000" "--older-than x $config" \
            "--stop"; do
  case="wrong use: $args"
  # shellcheck disable=SC2086
  night 1 $args
done
[ -s "$tmp/steps" ] && fail "wrong use ran: $(cat "$tmp/steps")"

[ "$failures" -eq 0 ] || exit 1
echo "all nights as expected"
