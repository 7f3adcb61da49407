#!/bin/sh
# Runs the nightly maintenance job on generated boards, the board's stop and
# start replaced by commands that record them, and the programs by wrappers
# that record each run before they run the program: a good night, a DOS path
# and the settings file, nothing to pack, each refusal before the stop, a
# refusal of molvarin's after it, a failed pack that recovery puts back and
# one it can't, a sweep that fails before and after its first change, SIGTERM
# in the middle of a pack, the mark that holds the next night off, a second
# night while one runs, the copy (kept, rotated, refused without room,
# failing after the stop), a board that can't be stopped or started again,
# and wrong use. The rows on a small file system of their own need root
# (mount); without it they are said to be skipped.
#   nightly.sh SCRIPT MAKE_BOARD MOLVARIN MOLVARIN_FAULTS SELLWICK SELLWICK_FAULTS
set -u
script=$1 make_board=$2 molvarin=$3 molvarin_faults=$4 sellwick=$5 sellwick_faults=$6
tmp=$(mktemp -d) || exit 1
mounted=
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  [ -z "$mounted" ] || umount "$mounted"
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL ($case): $*"; failures=$((failures + 1)); }

# The wrappers. A fault plan, when given, applies to the pack (PACK_FAULTS),
# to the recovery (RECOVER_FAULTS) or to the sweep (SWEEP_FAULTS) only; each
# run of molvarin leaves its process id.
cat >"$tmp/molvarin" <<WRAP
#!/bin/sh
echo "molvarin \$*" >>"\$STEPS"
echo \$\$ >"\$STEPS.pid"
if [ "\$1" = --recover ]; then plan=\${RECOVER_FAULTS:-}; else plan=\${PACK_FAULTS:-}; fi
if [ -n "\$plan" ]; then TALDOR_FAULTS=\$plan exec "$molvarin_faults" "\$@"; fi
exec "$molvarin" "\$@"
WRAP
cat >"$tmp/sellwick" <<WRAP
#!/bin/sh
echo "sellwick \$*" >>"\$STEPS"
if [ -n "\${SWEEP_FAULTS:-}" ]; then TALDOR_FAULTS=\$SWEEP_FAULTS exec "$sellwick_faults" "\$@"; fi
exec "$sellwick" "\$@"
WRAP
chmod +x "$tmp/molvarin" "$tmp/sellwick"

# board [DIR]: a fresh board of 3 conferences of 1200 messages (1 to 1200),
# 12 of its 60 users killed, below DIR (default $tmp/board), and a copy of its
# main directory as it was; the run directory, copies, mark and steps emptied.
board() {
  at=${1:-$tmp/board}
  rm -rf "$tmp/board" "$tmp/before" "$tmp/run" "$tmp/copies" "$tmp/state"
  [ -z "$mounted" ] || rm -rf "${mounted:?}"/*
  mkdir -p "$at/c" "$tmp/run" "$tmp/state"
  config=$("$make_board" --out "$at/c" --seed 11 --conferences 3 --messages 1200 \
    --first-date 930101 --last-date 961231 --users 60 --killed 12) || exit 1
  main=$(dirname "$config")
  cp -a "$main" "$tmp/before"
  : >"$tmp/steps"
}

# night EXPECTED_STATUS [OPTION...] CONFIG RULE...: the job on the board, with
# no standard input, its log directory, copies and mark in $tmp; the stop and
# start record themselves (--stop and --start replace them). The pack gets
# the fault plan $faults, the recovery $recover_faults.
record_stop="echo stop >>'$tmp/steps'"
record_start="echo start >>'$tmp/steps'"
faults= recover_faults= sweep_faults= use_molvarin= use_sellwick=
marker=$tmp/state/nightly.failed
run_env() {
  env TALDOR_DEFAULTS=/dev/null STEPS="$tmp/steps" MOLVARIN="${use_molvarin:-$tmp/molvarin}" \
    SELLWICK="${use_sellwick:-$tmp/sellwick}" \
    PACK_FAULTS="$faults" RECOVER_FAULTS="$recover_faults" SWEEP_FAULTS="$sweep_faults" \
    TALDOR_BOARD_STOP="$record_stop" \
    TALDOR_BOARD_START="$record_start" TALDOR_LOG_DIR="$tmp/run" TALDOR_COPY_DIR="$tmp/copies" \
    TALDOR_MARKER="$marker" "$@"
}
night() {
  expected=$1
  shift
  logged_before=$(cat "$tmp/run/nightly.log" 2>/dev/null | wc -l)
  (cd "$tmp" && run_env sh "$script" "$@" </dev/null >"$tmp/out" 2>"$tmp/err")
  status=$?
  [ "$status" -eq "$expected" ] || { fail "exit status $status, expected $expected"; cat "$tmp/out" "$tmp/err"; }
}

# steps LINE...: the recorded steps, in order.
steps() {
  printf '%s\n' "$@" >"$tmp/steps.expected"
  [ $# -gt 0 ] || : >"$tmp/steps.expected"
  cmp -s "$tmp/steps" "$tmp/steps.expected" || { fail "steps:"; diff "$tmp/steps.expected" "$tmp/steps"; }
}

size_is() { [ "$(stat -c %s "$main/$1")" -eq "$2" ] || fail "$1 is $(stat -c %s "$main/$1") bytes, expected $2"; }
same() { for f in "$@"; do cmp -s "$main/$f" "$tmp/before/$f" || fail "$f changed"; done; }
all_same() { diff -r "$tmp/before" "$main" >/dev/null || fail "the main directory changed"; }
changed() { for f in "$@"; do cmp -s "$main/$f" "$tmp/before/$f" && fail "$f unchanged"; done; }
no_backups() {
  left=$(cd "$main" && ls | grep -i '^pack_m' || true)
  [ -z "$left" ] || fail "backups left: $left"
}
logged() { grep -q "$1" "$tmp/run/MOLVARIN.LOG" 2>/dev/null || fail "MOLVARIN.LOG lacks $1"; }
says() { grep -q -- "$1" "$tmp/out" || { fail "the output lacks '$1':"; cat "$tmp/out"; }; }
marked() { [ -f "$marker" ] || fail "no mark of the failed night"; }
unmarked() { [ ! -e "$marker" ] || fail "a mark was left: $(cat "$marker")"; }
copies() { (cd "$tmp/copies" 2>/dev/null && ls -A) >"$tmp/copies.list"; }
copies_are() {
  copies
  [ "$(wc -l <"$tmp/copies.list")" -eq "$1" ] || { fail "$(wc -l <"$tmp/copies.list") copies, expected $1:"; cat "$tmp/copies.list"; }
}
# told_all [no-log]: a bad night prints every line it wrote to nightly.log
# this night (what cron mails), on standard output, and nothing on standard
# error; no-log when the night refused the log directory itself.
told_all() {
  tail -n "+$((logged_before + 1))" "$tmp/run/nightly.log" >"$tmp/told" 2>/dev/null
  [ -s "$tmp/told" ] || [ "${1:-}" = no-log ] || fail "nightly.log got no line this night"
  [ -s "$tmp/out" ] || fail "a bad night printed nothing"
  missing=$(LC_ALL=C grep -v -x -F -f "$tmp/out" "$tmp/told")
  [ -z "$missing" ] || fail "lines of nightly.log not printed: $missing"
  [ ! -s "$tmp/err" ] || { fail "standard error:"; cat "$tmp/err"; }
}
# in_mark TEXT: the mark of the failed night tells it.
in_mark() { grep -q -F -- "$1" "$marker" 2>/dev/null || { fail "the mark lacks '$1':"; cat "$marker"; }; }
# refused REASON [no-log]: a refusal before the stop: nothing stopped, run or
# changed, the mark left with the reason.
refused() {
  steps
  all_same
  says "refused before the stop"
  says "$1"
  marked
  in_mark "$1"
  told_all "${2:-}"
}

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
unmarked
logged "ENDING SESSION OK"
grep -q 'Sellwick OK!' "$tmp/screen" || fail "the screen file lacks Sellwick's closing line"
grep -q "$(printf 'ENDING SESSION OK\r$')" "$tmp/screen" || fail "the screen file lacks molvarin's CR LF lines"
[ -s "$tmp/out" ] && { fail "a good night printed:"; cat "$tmp/out"; }
tail -n 1 "$tmp/run/nightly.log" | grep -q ' done$' || fail "nightly.log does not end with done"
# The copy: the main directory as it was before the pack, with its modes.
copies_are 1
copy=$tmp/copies/$(cat "$tmp/copies.list")/$(basename "$main")
diff -r "$tmp/before" "$copy" >/dev/null || fail "the copy is not the main directory before the pack"
[ "$(stat -c %a "$copy/USERS.DAT")" = "$(stat -c %a "$tmp/before/USERS.DAT")" ] || fail "the copy lost the modes"

case="a good night, --verbose, the programs' screens in the output"
board
night 0 --verbose --no-copy "$config" 1000
says "sweeping killed users"
says "ENDING SESSION OK"
copies_are 0

case="the date rule from --older-than"
board
cutoff=D$(date -d '400 days ago' +%y%m%d)
night 0 --no-copy --older-than 400 "$config" 1000
steps stop "molvarin $config $cutoff 1000" "sellwick $config" start
# Every message is older: only the newest of each conference stays.
for e in 01 02 03; do size_is "MINDEX.$e" 2; done

case="the configuration as a DOS path on the mapped drive"
board
TALDOR_DRIVE_C=$tmp/board/c
export TALDOR_DRIVE_C
night 0 --no-copy 'C:\TALDOR\TALDOR.CFG' 1000
unset TALDOR_DRIVE_C
steps stop 'molvarin C:\TALDOR\TALDOR.CFG 1000' 'sellwick C:\TALDOR\TALDOR.CFG' start
for e in 01 02 03; do size_is "MINDEX.$e" 1998; done

# The settings file: what the environment and the command line don't give,
# each value as text (quotes taken off), never run.
case="the configuration and the rule from the settings file"
board
printf '%s\n' "# the board" "TALDOR_CONFIG=\"$config\"" "TALDOR_RULE=1000" "TALDOR_COPY=no" \
  "TALDOR_LOG_DIR=$tmp/settings-log" >"$tmp/settings"
(cd "$tmp" && run_env TALDOR_DEFAULTS="$tmp/settings" sh "$script" </dev/null >"$tmp/out" 2>"$tmp/err")
status=$?
[ "$status" -eq 0 ] || { fail "exit status $status, expected 0"; cat "$tmp/out" "$tmp/err"; }
steps stop "molvarin $config 1000" "sellwick $config" start
copies_are 0
# The environment's log directory, not the file's.
[ -s "$tmp/run/nightly.log" ] && [ ! -e "$tmp/settings-log" ] || fail "the settings file's log directory was taken"
case="a settings file's command substitution is text"
board
# shellcheck disable=SC2016
printf '%s\n' "TALDOR_CONFIG=$config" 'TALDOR_RULE=$(touch '"$tmp"'/ran)' 'TALDOR_OLDER_THAN=`touch '"$tmp"'/ran`' \
  >"$tmp/settings"
(cd "$tmp" && run_env TALDOR_DEFAULTS="$tmp/settings" sh "$script" </dev/null >"$tmp/out" 2>"$tmp/err")
status=$?
[ "$status" -eq 1 ] || { fail "exit status $status, expected 1"; cat "$tmp/out" "$tmp/err"; }
[ ! -e "$tmp/ran" ] || fail "a value of the settings file was run"
steps
all_same

case="nothing to pack"
board
night 0 "$config" 40000
steps stop "molvarin $config 40000" "sellwick $config" start
# The sweep rewrites headers in place; the pack changed nothing.
same MINDEX.01 MTEXT.01 MINDEX.02 MTEXT.02 MINDEX.03 MTEXT.03
for e in 01 02 03; do size_is "MESSAGE.$e" 74400; done
logged "Message packing aborted"

# Every refusal before the stop, each on a fresh board.
case="refused: two dates"
board
night 7 --older-than 730 "$config" D950101
refused "COUNT must be 1000 to 40000"
for rule in "2000 D950101" "999" "40001" "D95010" "D$(date -d '300 days ago' +%y%m%d)" "1000 1000 1000" "x1000"; do
  case="refused: the rule $rule"
  board
  # shellcheck disable=SC2086
  night 7 "$config" $rule
  refused "the rule: "
done

case="refused: no configuration"
board
night 7 "$tmp/board/c/NOSUCH.CFG" 1000
refused "is not a regular file"
case="refused: a configuration shorter than a record"
board
head -c 1000 "$config" >"$tmp/short.cfg"
night 7 "$tmp/short.cfg" 1000
refused "shorter than one record"
case="refused: a main directory not found (a stale drive variable)"
board
mkdir -p "$tmp/elsewhere"
TALDOR_DRIVE_C=$tmp/elsewhere
export TALDOR_DRIVE_C
night 7 "$config" 1000
unset TALDOR_DRIVE_C
refused "is not found below TALDOR_DRIVE_C"

case="refused: the log"
board
mkdir "$tmp/run/MOLVARIN.LOG"
night 7 "$config" 1000
refused "MOLVARIN.LOG is not a regular file" no-log
for screen in "$tmp/run" "$tmp/nowhere/screen.txt"; do
  case="refused: the screen file $screen"
  board
  night 7 --screen "$screen" "$config" 1000
  refused "the screen file $screen can't be written"
done
case="refused: the screen file a link (the log directory another user's)"
board
: >"$tmp/target"
ln -s "$tmp/target" "$tmp/run/screen.txt"
night 7 --screen "$tmp/run/screen.txt" "$config" 1000
refused "the screen file $tmp/run/screen.txt is a link or a FIFO"
[ ! -s "$tmp/target" ] || fail "written through the link"
case="the mark of a failed night not written through a link in its place"
board
echo "another's" >"$tmp/target"
mkdir -p "$tmp/markdir"
for f in nightly.failed.new nightly.failed.tmp; do ln -s "$tmp/target" "$tmp/markdir/$f"; done
marker=$tmp/markdir/nightly.failed
night 2 --stop "$record_stop; exit 1" "$config" 1000
[ "$(cat "$tmp/target")" = "another's" ] || fail "written through a link"
marked
[ ! -L "$marker" ] || fail "the mark is a link"
rm -rf "$tmp/markdir"
marker=$tmp/state/nightly.failed
case="refused: the log directory"
board
: >"$tmp/notadir"
night 7 --log-dir "$tmp/notadir" "$config" 1000
refused "the log directory" no-log

case="refused: molvarin not found"
board
use_molvarin=$tmp/nowhere/molvarin
night 7 "$config" 1000
use_molvarin=
refused "molvarin not found"
case="refused: sellwick not found"
board
use_sellwick=$tmp/nowhere/sellwick
night 7 "$config" 1000
use_sellwick=
refused "sellwick not found"

case="refused: a board left part way through a pack"
board
head -c 100 "$main/MTEXT.01" >"$main/PACK_MI.01"
cp -a "$main/PACK_MI.01" "$tmp/before/"
night 7 "$config" 1000
refused "part way through a pack (PACK_MI.01"
says "molvarin --recover $config"

# The rows on a small file system: no room for the copy, and none on the
# board's drive for the pack.
small=$tmp/small
mkdir "$small"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=1m taldor-nightly "$small" 2>/dev/null; then
  mounted=$small
  case="refused: no room for the copy"
  board
  night 7 --copy-dir "$small/copies" "$config" 1000
  refused "no room for the copy"
  case="refused: no room on the board's drive"
  umount "$small" && mounted=
  # The board takes some 5100 KiB; its largest conference some 1300 KiB.
  mount -t tmpfs -o size=6m taldor-nightly "$small" && mounted=$small
  board "$small"
  night 7 --no-copy "$config" 1000
  refused "no room on the board's drive"
  umount "$small" && mounted=
  # The room for the copy taken between the check and the copy (by the stop,
  # here): the copy fails, nothing is packed, the board is started again.
  case="the copy fails after the stop: nothing packed, the board started again"
  mount -t tmpfs -o size=8m taldor-nightly "$small" && mounted=$small
  board
  night 3 --copy-dir "$small/copies" --stop "$record_stop; head -c 7M /dev/zero >'$small/filler'" "$config" 1000
  steps stop start
  all_same
  [ -z "$(ls -A "$small/copies")" ] || fail "a copy is left: $(ls -A "$small/copies")"
  says "the copy failed; nothing was packed"
  in_mark "cp: "
  in_mark "the board: started again"
  told_all
  umount "$small" && mounted=
else
  echo "skipped (needs root and a tmpfs mount): no room for the copy, no room on the board's drive, the copy failing"
fi

case="refused by molvarin after the stop: a file held by another process; the board started again"
board
sleep 120 <"$main/MTEXT.02" &
holder=$!
holder_pid=$holder
night 3 --no-copy "$config" 1000
kill "$holder"
holder=
steps stop "molvarin $config 1000" start
all_same
says "left no conference part way"
# Why: molvarin's own line, in the output, nightly.log and the mark.
says "held by process $holder_pid"
grep -q "held by process $holder_pid" "$tmp/run/nightly.log" || fail "nightly.log does not say why"
in_mark "held by process $holder_pid"
in_mark "the board: started again"
marked
told_all

case="a pack that fails in its second conference, put back by recovery; the board started again"
board
faults='rename:MESSAGE.02:1'
night 3 --no-copy "$config" 1000
faults=
steps stop "molvarin $config 1000" "molvarin --recover $config" start
size_is MINDEX.01 1998
same MINDEX.02 MESSAGE.02 MTEXT.02 MINDEX.03 MESSAGE.03 MTEXT.03
no_backups
logged "Now recovering"
says "recovery put every conference in order"
# The planned fault's line, as molvarin wrote it on standard error.
in_mark "MESSAGE.02"
marked
told_all

case="the mark holds the next night off"
night 8 --no-copy "$config" 1000
steps stop "molvarin $config 1000" "molvarin --recover $config" start
says "an earlier night failed"
says "exit status 3"
marked
told_all
case="the mark removed with --clear"
(run_env sh "$script" --clear >"$tmp/out" 2>&1) || fail "--clear failed"
says "removing the mark"
unmarked
: >"$tmp/steps"
night 0 --no-copy "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config" start

case="a pack that recovery can't put back: the board offline"
board
faults='rename:MESSAGE.02:1'
recover_faults='rename:PACK_MI.02:1'
night 4 --no-copy "$config" 1000
faults= recover_faults=
steps stop "molvarin $config 1000" "molvarin --recover $config"
[ -f "$main/PACK_MI.02" ] || fail "PACK_MI.02 gone"
says "not in order and stays offline"
marked
in_mark "the board: offline"
told_all

case="a sweep that fails before it changes anything: the board started again"
board
rm "$main/FILDIR"
rm "$tmp/before/FILDIR"
night 3 --no-copy "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config" start
size_is MINDEX.01 1998
# Conference 0 is never packed: its headers are as before, unswept.
same MESSAGE.00
says "sellwick changed nothing"
in_mark "FILDIR: missing"
in_mark "the board: started again"
marked
told_all

case="a sweep that fails part way: the board offline"
board
sweep_faults='write:MESSAGE.02:1'
night 5 --no-copy "$config" 1000
sweep_faults=
steps stop "molvarin $config 1000" "sellwick $config"
size_is MINDEX.01 1998
changed MESSAGE.00
says "sellwick changed records before it stopped"
in_mark "the board: offline"
marked
told_all

case="SIGTERM to the job's group in the middle of a pack: recovered, the board offline"
board
logged_before=0
faults='rename:MINDEX.02:1:STOP'
(cd "$tmp" && run_env setsid sh -c 'echo $$ >"$0.group"; exec sh "$@"' "$tmp/job" "$script" --no-copy \
  "$config" 1000 </dev/null >"$tmp/out" 2>"$tmp/err") &
job=$!
# molvarin stops itself before its first rename of conference 2.
n=0
until [ -s "$tmp/steps.pid" ] && [ "$(ps -o stat= -p "$(cat "$tmp/steps.pid")" 2>/dev/null | cut -c1)" = T ]; do
  n=$((n + 1))
  [ $n -lt 600 ] || { fail "molvarin never stopped"; break; }
  sleep 0.1
done
group=$(cat "$tmp/job.group")
env kill -s TERM -- "-$group"
env kill -s CONT -- "-$group"
wait "$job"
status=$?
faults=
[ "$status" -eq 9 ] || { fail "exit status $status, expected 9"; cat "$tmp/out" "$tmp/err"; }
steps stop "molvarin $config 1000" "molvarin --recover $config"
size_is MINDEX.01 1998
same MINDEX.02 MESSAGE.02 MTEXT.02 MINDEX.03 MESSAGE.03 MTEXT.03
no_backups
says "molvarin exited with status 143 after SIGTERM"
says "the board stays offline"
marked
told_all

case="a second night while one packs: nothing done, no mark; the first one ends well"
board
faults='rename:MINDEX.02:1:STOP'
rm -f "$tmp/steps.pid"
(cd "$tmp" && run_env sh "$script" --no-copy "$config" 1000 </dev/null >"$tmp/out.first" 2>&1) &
first=$!
faults=
n=0
until [ -s "$tmp/steps.pid" ] && [ "$(ps -o stat= -p "$(cat "$tmp/steps.pid")" 2>/dev/null | cut -c1)" = T ]; do
  n=$((n + 1))
  [ $n -lt 600 ] || { fail "molvarin never stopped"; break; }
  sleep 0.1
done
night 10 --no-copy "$config" 1000
steps stop "molvarin $config 1000"
says "another night is running on this board"
unmarked
told_all
kill -s CONT "$(cat "$tmp/steps.pid")"
wait "$first"
status=$?
[ "$status" -eq 0 ] || { fail "the first night: exit status $status, expected 0"; cat "$tmp/out.first"; }
steps stop "molvarin $config 1000" "sellwick $config" start
for e in 01 02 03; do size_is "MINDEX.$e" 1998; done
unmarked

case="copies rotated: the last 2 kept"
board
for n in 1 2 3; do
  night 0 --keep 2 "$config" 40000
  copies
  cp "$tmp/copies.list" "$tmp/copies.$n"
done
copies_are 2
[ "$(cat "$tmp/copies.2" "$tmp/copies.3" | sort -u | tail -n 2)" = "$(cat "$tmp/copies.list")" ] ||
  fail "not the two newest copies kept: $(cat "$tmp/copies.list")"
grep -q -x -F -f "$tmp/copies.1" "$tmp/copies.list" && fail "the oldest copy was kept"

case="a board that can't be stopped"
board
night 2 --stop "$record_stop; exit 1" "$config" 1000
steps stop
all_same
marked
told_all

case="a board that can't be started again"
board
night 6 --no-copy --start "$record_start; false" "$config" 1000
steps stop "molvarin $config 1000" "sellwick $config" start
marked
told_all

case="wrong use"
for args in "" "--older-than 365 $config 1000" "--older-than x $config" "--stop" "--keep 0 $config 1000" \
            "--bogus $config 1000"; do
  case="wrong use: $args"
  board
  # shellcheck disable=SC2086
  night 1 $args
  steps
  unmarked
done

[ "$failures" -eq 0 ] || exit 1
echo "all nights as expected"
