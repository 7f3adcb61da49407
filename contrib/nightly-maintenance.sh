#!/bin/sh
# Nightly maintenance of a Taldor board, for a systemd timer or cron; installed
# as taldor-nightly. Checks everything it can before it takes the board
# offline, copies the main directory, packs the message base (molvarin,
# answering Y), sweeps the killed users (sellwick) and starts the board again.
#
#   taldor-nightly [OPTION...] [CONFIG [Dyymmdd] [COUNT]]
#   taldor-nightly [--log-dir DIR] [--marker FILE] --clear
#
# CONFIG, Dyymmdd and COUNT are molvarin's own arguments (at least one rule).
# Without CONFIG, TALDOR_CONFIG gives it; without a rule, TALDOR_RULE and
# TALDOR_OLDER_THAN (as --older-than) give it.
#   --stop CMD         how to stop the board (default: $TALDOR_BOARD_STOP, else
#                      "systemctl stop $TALDOR_BOARD_SERVICE", taldor-board.service)
#   --start CMD        how to start it again (default: $TALDOR_BOARD_START, else
#                      "systemctl start $TALDOR_BOARD_SERVICE")
#   --older-than DAYS  the date rule for messages older than DAYS days (366 or
#                      more: the cut-off date must lie a year back)
#   --log-dir DIR      where MOLVARIN.LOG and nightly.log go (default:
#                      $TALDOR_LOG_DIR, else the current directory)
#   --screen FILE      append the programs' screen output (code page 865, CR LF)
#                      to FILE (default: $TALDOR_SCREEN), not to this output
#   --copy-dir DIR     where the copy of the main directory goes, one dated
#                      directory a night (default: $TALDOR_COPY_DIR, else
#                      /var/backups/taldor)
#   --keep N           copies kept (default: $TALDOR_COPY_KEEP, else 7)
#   --no-copy          no copy (also TALDOR_COPY=no)
#   --marker FILE      the mark of a failed night (default: $TALDOR_MARKER,
#                      else nightly.failed in the log directory)
#   --clear            remove the mark of a failed night, after you have looked
#   --verbose          write every line as it comes (systemd's journal); else
#                      a good night prints nothing and a bad one everything
# Settings the environment lacks come from /etc/default/taldor-maintenance
# (TALDOR_DEFAULTS names another file). MOLVARIN and SELLWICK name the programs (default: beside this script's
# directory in ../bin, else in PATH, /usr/local/bin and /usr/bin included);
# TALDOR_DRIVE_C and the like pass through to them.
#
# Exit status:
#   0  done: packed (or nothing to pack) and swept; the board started again
#   1  wrong use of this script; nothing was done
#   2  the board could not be stopped; nothing was run
#   3  after the stop the copy, the pack or the sweep failed and left the
#      board in order: no conference is left part way (nothing was renamed,
#      or recovery put each one in order), and the sweep changed nothing;
#      the board was started again
#   4  the pack failed and recovery did not put the board in order; the board
#      stays offline: copy the main directory before anything else
#   5  sellwick failed part way; the board stays offline (a new sweep picks
#      up where this one stopped)
#   6  the board could not be started again
#   7  refused before the stop (configuration, rule, log, programs, a board
#      left part way through a pack, free space); nothing was stopped or run
#   8  an earlier night failed and its mark is still there; nothing was run
#   9  stopped by a signal (SIGTERM, SIGINT, SIGHUP): the running program was
#      let finish, a pack cut off was recovered; the board stays offline
#  10  another night is running on the same board; nothing was done
# Every status from 2 to 9, but 8, leaves the mark, which holds later nights
# off.
set -u
me=${0##*/}
# cron's PATH is /usr/bin:/bin; the programs may be installed under /usr/local.
PATH=${PATH:-/usr/bin:/bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
here=$(cd "$(dirname "$0")" && pwd -P)

# The settings file of the package's units, for what the environment does not
# set: TALDOR_..., MOLVARIN and SELLWICK lines, read as text, never run.
defaults=${TALDOR_DEFAULTS:-/etc/default/taldor-maintenance}
if [ -f "$defaults" ] && [ -r "$defaults" ]; then
  settings=$(grep -E '^(TALDOR_[A-Z0-9_]+|MOLVARIN|SELLWICK)=' "$defaults")
  old_ifs=$IFS
  IFS='
'
  for setting in $settings; do
    name=${setting%%=*}
    value=${setting#*=}
    case $value in \"*\") value=${value#\"}; value=${value%\"} ;; esac
    eval "already=\${$name+set}"
    [ -n "$already" ] || { eval "$name=\$value"; export "$name"; }
  done
  IFS=$old_ifs
fi

service=${TALDOR_BOARD_SERVICE:-taldor-board.service}
stop=${TALDOR_BOARD_STOP:-systemctl stop $service}
start=${TALDOR_BOARD_START:-systemctl start $service}
days_given=
log_dir=${TALDOR_LOG_DIR:-.}
screen=${TALDOR_SCREEN:-}
copy_dir=${TALDOR_COPY_DIR:-/var/backups/taldor}
keep=${TALDOR_COPY_KEEP:-7}
copy=${TALDOR_COPY:-yes}
marker=${TALDOR_MARKER:-}
verbose=no
clear=no

buffer=
journal=
say() {
  line="$me: $(date '+%Y-%m-%d %H:%M:%S') $*"
  [ -z "$buffer" ] || printf '%s\n' "$line" >>"$buffer"
  [ -z "$journal" ] || printf '%s\n' "$line" >&5
  [ "$verbose" = no ] || printf '%s\n' "$line"
}
usage() {
  [ $# -eq 0 ] || printf '%s: %s\n' "$me" "$*" >&2
  printf 'usage: %s [--stop CMD] [--start CMD] [--older-than DAYS] [--log-dir DIR] [--screen FILE]\n' "$me" >&2
  printf '       [--copy-dir DIR] [--keep N] [--no-copy] [--marker FILE] [--verbose] [CONFIG [Dyymmdd] [COUNT]]\n' >&2
  printf '       %s [--log-dir DIR] [--marker FILE] --clear\n' "$me" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --stop|--start|--older-than|--log-dir|--screen|--copy-dir|--keep|--marker)
      [ $# -ge 2 ] || usage "$1 needs a value"
      case $1 in
        --stop) stop=$2 ;;
        --start) start=$2 ;;
        --older-than) days_given=$2 ;;
        --log-dir) log_dir=$2 ;;
        --screen) screen=$2 ;;
        --copy-dir) copy_dir=$2 ;;
        --keep) keep=$2 ;;
        --marker) marker=$2 ;;
      esac
      shift 2 ;;
    --no-copy) copy=no; shift ;;
    --verbose) verbose=yes; shift ;;
    --clear) clear=yes; shift ;;
    --help) sed -n '2,/^set -u$/{/^set -u$/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    --) shift; break ;;
    -?*) usage "unknown option $1" ;;
    *) break ;;
  esac
done
[ -n "$log_dir" ] || usage "--log-dir needs a directory"

if [ "$clear" = yes ]; then
  [ $# -eq 0 ] || usage "--clear takes no CONFIG"
  marker=${marker:-$log_dir/nightly.failed}
  if [ ! -e "$marker" ]; then
    printf '%s: no mark of a failed night (%s)\n' "$me" "$marker"
    exit 0
  fi
  printf '%s: removing the mark of a failed night, %s:\n' "$me" "$marker"
  cat "$marker"
  rm -f "$marker" || exit 1
  exit 0
fi

if [ $# -eq 0 ]; then
  [ -n "${TALDOR_CONFIG:-}" ] || usage "no CONFIG (nor TALDOR_CONFIG)"
  set -- "$TALDOR_CONFIG"
fi
config=$1
shift
# The rule of the settings only when the command line gives none.
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2086
  set -- ${TALDOR_RULE:-}
  [ -n "$days_given" ] || days_given=${TALDOR_OLDER_THAN:-}
fi
days=$days_given
case $copy in yes|no) ;; *) usage "TALDOR_COPY is yes or no" ;; esac
case $keep in ''|*[!0-9]*|0) usage "--keep takes a number of copies, 1 or more" ;; esac
if [ -n "$days" ]; then
  case $days in ''|*[!0-9]*) usage "--older-than takes a number of days" ;; esac
  [ "${#days}" -le 6 ] && [ "$days" -ge 366 ] || usage "--older-than takes 366 days or more"
  cutoff=$(date -d "$days days ago" +%y%m%d) || exit 1
  set -- "D$cutoff" "$@"
fi
[ $# -ge 1 ] || usage "give molvarin's rule: Dyymmdd, COUNT, or Dyymmdd COUNT"

# From here every line is kept: a good night prints nothing (unless
# --verbose), a bad one all of them.
buffer=$(mktemp "${TMPDIR:-/tmp}/taldor-nightly.XXXXXX") || exit 1
# What a program or the copy says on standard error (and the shell's word on
# a program ended by a signal), said again as this job's lines, so that
# nightly.log and the mark tell why a step failed.
errors=$(mktemp "${TMPDIR:-/tmp}/taldor-nightly.XXXXXX") || { rm -f "$buffer"; exit 1; }
stopped=no
interrupted=
# A signal (systemctl stop and a shutdown send SIGTERM to the whole group)
# waits for the program that runs: the programs end cleanly on it.
trap 'interrupted=SIGTERM' TERM
trap 'interrupted=SIGINT' INT
trap 'interrupted=SIGHUP' HUP

# finish STATUS: the mark of a failed night, the lines of a bad one, the exit.
finish() {
  trap '' TERM INT HUP
  status=$1
  if [ "$status" -ge 2 ] && [ "$status" -le 9 ] && [ "$status" -ne 8 ]; then
    case $status in
      2) board="its stop failed" ;;
      3) board="started again" ;;
      7) board="not stopped" ;;
      *) if [ "$stopped" = yes ]; then board=offline; else board="not stopped"; fi ;;
    esac
    # Written to a new file of its own (never through a link someone left
    # in its place), then renamed over the mark.
    new=
    if [ -n "$marker" ] && new=$(mktemp "$marker.XXXXXX" 2>/dev/null) &&
       { printf 'night of %s, %s: exit status %s; the board: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$me" \
           "$status" "$board"
         sed -n "s/^$me: [0-9-]* [0-9:]* //p" "$buffer"
         printf 'Nights are held off until this file is removed (%s --clear, or rm).\n' "$me"
       } >"$new" 2>/dev/null && chmod 644 "$new" && mv -f -T "$new" "$marker" 2>/dev/null; then
      say "the mark of a failed night is $marker: later nights do nothing until it is removed ($me --clear)"
    else
      [ -z "$new" ] || rm -f "$new" 2>/dev/null
      say "could not write the mark of a failed night, $marker"
    fi
  fi
  [ "$verbose" = yes ] || [ "$status" -eq 0 ] || cat "$buffer"
  rm -f "$buffer" "$errors"
  exit "$status"
}
# tell: the lines of standard error of the step just run, the first 20.
tell() {
  n=0
  while IFS= read -r line; do
    n=$((n + 1))
    [ "$n" -gt 20 ] || say "$line"
  done <"$errors"
  [ "$n" -le 20 ] || say "... and $((n - 20)) more lines"
  true >"$errors"
}
# refuse REASON...: a check before the stop failed.
refuse() {
  say "$*"
  say "refused before the stop: the board was not stopped, nothing was run"
  finish 7
}

# The log directory: MOLVARIN.LOG goes there, with this job's own nightly.log.
[ -d "$log_dir" ] || mkdir -p "$log_dir" 2>/dev/null || refuse "the log directory $log_dir is missing and could not be made"
log_dir=$(cd "$log_dir" && pwd) || refuse "the log directory can't be entered"
marker=${marker:-$log_dir/nightly.failed}
for f in MOLVARIN.LOG nightly.log; do
  if [ -L "$log_dir/$f" ] || { [ -e "$log_dir/$f" ] && [ ! -f "$log_dir/$f" ]; }; then
    refuse "$log_dir/$f is not a regular file"
  fi
  { true >>"$log_dir/$f"; } 2>/dev/null || refuse "$log_dir/$f can't be written"
done
# nightly.log opened once, as checked, for the whole night.
{ command exec 5>>"$log_dir/nightly.log"; } 2>/dev/null || refuse "$log_dir/nightly.log can't be written"
journal=$log_dir/nightly.log
say "night begins: $config $*"

if [ -e "$marker" ] || [ -L "$marker" ]; then
  say "an earlier night failed and left its mark, $marker:"
  sed 's/^/    /' "$marker" >>"$buffer" 2>/dev/null
  [ "$verbose" = no ] || sed 's/^/    /' "$marker" 2>/dev/null
  say "nothing was run. Once you have looked (MOLVARIN.LOG, the lines above), remove it: $me --clear"
  finish 8
fi

# The rule, as molvarin reads it: Dyymmdd or COUNT, then an optional COUNT.
# A date is not later than the same day a year ago, its years 84 to 99 being
# 1984 to 1999 and 00 to 83 2000 to 2083; a COUNT is 1000 to 40000.
count_ok() {
  case $1 in ''|*[!0-9]*) return 1 ;; esac
  [ "${#1}" -le 9 ] && [ "$1" -ge 1000 ] && [ "$1" -le 40000 ]
}
rule_ok() {
  [ $# -le 2 ] || { echo "molvarin takes at most two rule arguments, not $#: $*"; return 1; }
  case $1 in
    [Dd]*)
      six=$(printf '%s' "${1#?}" | cut -c1-6)
      case $six in
        [0-9][0-9][0-9][0-9][0-9][0-9]) ;;
        *) echo "$1: the date must be D followed by six digits yymmdd"; return 1 ;;
      esac
      yy=${six%????}
      if [ "$yy" -ge 84 ]; then full=19$six; else full=20$six; fi
      limit=$(( $(date +%Y) - 1 ))$(date +%m%d)
      [ "$full" -le "$limit" ] || { echo "$1: the date must not be later than the same day a year ago"; return 1; }
      ;;
    *) count_ok "$1" || { echo "$1: COUNT must be 1000 to 40000 (the date rule comes first, as D$(date -d '2 years ago' +%y%m%d))"; return 1; } ;;
  esac
  [ $# -lt 2 ] || count_ok "$2" || { echo "$2: COUNT must be 1000 to 40000, and comes after the date"; return 1; }
}
why=$(rule_ok "$@") || refuse "the rule: $why"

# The screen file, as the logs, is never written through a link (the log
# directory may be one the board's user can write) nor a FIFO.
if [ -n "$screen" ]; then
  if [ -L "$screen" ] || [ -p "$screen" ]; then refuse "the screen file $screen is a link or a FIFO"; fi
  if [ -d "$screen" ] || ! { true >>"$screen"; } 2>/dev/null; then refuse "the screen file $screen can't be written"; fi
fi
marker_dir=$(dirname "$marker")
[ -d "$marker_dir" ] || mkdir -p "$marker_dir" 2>/dev/null
probe=$(mktemp "$marker.XXXXXX" 2>/dev/null) || refuse "the mark of a failed night could not be written in $marker_dir"
rm -f "$probe"

# The programs.
find_program() {
  if [ -n "$2" ]; then
    command -v "$2" 2>/dev/null
  elif [ -x "$here/../bin/$1" ]; then
    printf '%s\n' "$(cd "$here/../bin" && pwd)/$1"
  else
    command -v "$1" 2>/dev/null
  fi
}
molvarin=$(find_program molvarin "${MOLVARIN:-}") || refuse "molvarin not found (${MOLVARIN:-in PATH: $PATH}); set MOLVARIN"
sellwick=$(find_program sellwick "${SELLWICK:-}") || refuse "sellwick not found (${SELLWICK:-in PATH: $PATH}); set SELLWICK"

# The configuration, and the main directory it names, found as the programs
# find it: TALDOR_DRIVE_X, else the nearest directory above the configuration
# (of its owner, below /) under which the main directory's path exists.
# lookup DIR NAME: the entry NAME of DIR, matched ignoring case as on DOS.
lookup() {
  if [ -e "$1/$2" ]; then printf '%s\n' "$1/$2"; return 0; fi
  found=$(ls -A "$1" 2>/dev/null | grep -i -x -F -m 1 -- "$2") || return 1
  printf '%s\n' "$1/$found"
}
# walk ROOT DOSPATH: the host path of DOSPATH (after X:\) below ROOT.
walk() {
  at=$1
  rest=$(printf '%s' "$2" | tr '\\' '\n')
  old_ifs=$IFS
  IFS='
'
  set -f
  parts=
  for part in $rest; do
    case $part in
      ''|.) ;;
      ..) parts=$(printf '%s' "$parts" | sed '$d') ;;
      *) parts=$(printf '%s\n%s' "$parts" "$part") ;;
    esac
  done
  for part in $parts; do
    [ -n "$part" ] || continue
    at=$(lookup "$at" "$part") || { IFS=$old_ifs; set +f; return 1; }
  done
  IFS=$old_ifs
  set +f
  printf '%s\n' "$at"
}
drive_root() {
  eval "root=\${TALDOR_DRIVE_$1:-}"
  if [ -n "$root" ]; then printf '%s\n' "$root"; return 0; fi
  return 1
}
case $config in
  [A-Za-z]:\\*)
    letter=$(printf '%s' "$config" | cut -c1 | tr '[:lower:]' '[:upper:]')
    root=$(drive_root "$letter") || refuse "$config is a DOS path and TALDOR_DRIVE_$letter is not set"
    host_config=$(walk "$root" "${config#??}") || refuse "the configuration $config is not found below $root"
    ;;
  *) host_config=$config ;;
esac
[ -f "$host_config" ] || refuse "the configuration $config is not a regular file"
size=$(head -c 19934 "$host_config" 2>/dev/null | wc -c)
[ "$size" -eq 19934 ] || refuse "the configuration $config can't be read, or is shorter than one record (19934 bytes)"
bytes=$(od -An -tu1 -j339 -N61 -v "$host_config" | tr -s ' \n' '  ')
set -f
# shellcheck disable=SC2086
set -- $bytes -- "$@"
set +f
length=$1
shift
[ "$length" -le 60 ] || length=60
path_text=
i=0
while [ "$1" != -- ]; do
  [ "$i" -lt "$length" ] && path_text="$path_text\\$(printf '%03o' "$1")"
  i=$((i + 1))
  shift
done
shift
main_dos=$(printf "$path_text")
letter=$(printf '%s' "$main_dos" | cut -c1 | tr '[:lower:]' '[:upper:]')
case $letter in
  [C-Z]) ;;
  *) refuse "the configuration's main directory, $main_dos, does not begin with a drive letter from C to Z" ;;
esac
case $main_dos in ?:*) ;; *) refuse "the configuration's main directory, $main_dos, has no drive ($letter:)" ;; esac
main_rest=${main_dos#??}
if root=$(drive_root "$letter"); then
  main=$(walk "$root" "$main_rest") ||
    refuse "the main directory $main_dos is not found below TALDOR_DRIVE_$letter=$root"
else
  config_dir=$(cd "$(dirname "$host_config")" && pwd -P)
  owner=$(stat -c %u "$config_dir")
  main=
  at=$config_dir
  while [ "$at" != / ] && [ "$(stat -c %u "$at")" = "$owner" ]; do
    if main=$(walk "$at" "$main_rest") && [ -d "$main" ]; then break; fi
    main=
    at=$(dirname "$at")
  done
  [ -n "$main" ] || refuse "the main directory $main_dos is not found above $config; set TALDOR_DRIVE_$letter"
fi
[ -d "$main" ] || refuse "the main directory $main_dos ($main) is not a directory"
lookup "$main" USERS.DAT >/dev/null || refuse "the main directory $main holds no USERS.DAT"

# One night at a time on a board: a second one (cron beside the timer, a run
# by hand during the night) would find the first one's pack part way, or
# start the board in the middle of it. The lock is on the main directory,
# held while this job runs, and given to none of the commands it runs (a
# board started by --start must not hold it).
if command -v flock >/dev/null 2>&1; then
  { command exec 9<"$main"; } 2>/dev/null || refuse "the main directory $main can't be opened"
  flock -n -E 75 9 2>"$errors"
  case $? in
    0) ;;
    75) say "another night is running on this board ($main): nothing was done"; finish 10 ;;
    # A file system that takes no lock on a directory: the night goes on.
    *) tell; say "the main directory can't be locked: nothing keeps a second night off this board" ;;
  esac
else
  say "flock (util-linux) is missing: nothing keeps a second night off this board"
fi

# A board left part way through a pack is the operator's to look at.
left=$(ls -A "$main" | grep -i '^pack_m[iet]\.' | tr '\n' ' ' | sed 's/ $//')
[ -z "$left" ] || refuse "the board is left part way through a pack ($left in $main): run molvarin --recover $config"

# Free space, in KiB: the largest conference's three files on the board's
# drive (molvarin checks each conference exactly itself), the copy of the
# main directory where copies go, a little for the logs.
avail() { df -Pk "$1" 2>/dev/null | awk 'NR == 2 { print ($2 == 0 ? -1 : $4) }'; }
largest=0
for index in $(ls -A "$main" | grep -i '^mindex\.'); do
  ext=${index#*.}
  kb=0
  for kind in MINDEX MESSAGE MTEXT; do
    f=$(lookup "$main" "$kind.$ext") || continue
    kb=$((kb + ($(stat -L -c %s "$f") + 1023) / 1024))
  done
  [ "$kb" -le "$largest" ] || largest=$kb
done
board_need=$largest
if [ "$copy" = yes ]; then
  [ -d "$copy_dir" ] || mkdir -p -m 700 "$copy_dir" 2>/dev/null ||
    refuse "the place for copies, $copy_dir, is missing and could not be made"
  copy_need=$(du -sk "$main" | awk '{ print $1 }')
  copy_free=$(avail "$copy_dir")
  if [ "$(stat -c %d "$copy_dir")" = "$(stat -c %d "$main")" ]; then
    board_need=$((board_need + copy_need))
  elif [ "${copy_free:-0}" -ge 0 ] && [ "${copy_free:-0}" -lt "$copy_need" ]; then
    refuse "no room for the copy: $copy_dir has ${copy_free:-0} KiB free, the main directory takes $copy_need KiB"
  fi
fi
board_free=$(avail "$main")
if [ "${board_free:-0}" -lt 0 ]; then
  say "the board's file system tells no free space; molvarin checks it itself"
elif [ "${board_free:-0}" -lt "$board_need" ]; then
  refuse "no room on the board's drive: ${board_free:-0} KiB free, the night needs $board_need KiB" \
    "(the largest conference's files $largest KiB$([ "$board_need" = "$largest" ] || echo ", the copy $copy_need KiB"))"
fi
log_free=$(avail "$log_dir")
[ "${log_free:-0}" -lt 0 ] || [ "${log_free:-0}" -ge 1024 ] ||
  refuse "no room for the logs: $log_dir has ${log_free:-0} KiB free, 1024 needed"
[ -z "$interrupted" ] || { say "$interrupted before the stop: nothing was run"; finish 9; }

# What the stop and start commands print: with these lines (the programs'
# standard error is said as lines of its own, by tell). The programs'
# screens: to the screen file, else with them too.
if [ "$verbose" = yes ]; then exec 4>&1; else exec 4>>"$buffer"; fi
if [ -n "$screen" ]; then
  { command exec 3>>"$screen"; } 2>/dev/null || refuse "the screen file $screen can't be written"
else
  exec 3>&4
fi
cd "$log_dir" || refuse "the log directory can't be entered"

say "taking the board offline: $stop"
if ! sh -c "$stop" </dev/null >&4 2>&1 9<&-; then
  [ -z "$interrupted" ] || { say "$interrupted while the board was being stopped: nothing was run"; finish 9; }
  say "the board could not be stopped; nothing was run"
  finish 2
fi
stopped=yes
# start_again STATUS WHY: the board is in order; it goes back online.
start_again() {
  say "$2"
  say "starting the board: $start"
  if ! sh -c "$start" </dev/null >&4 2>&1 9<&-; then
    say "the board could not be started"
    finish 6
  fi
  finish "$1"
}
[ -z "$interrupted" ] || { say "$interrupted while the board was stopped: nothing was run; the board stays offline"; finish 9; }

if [ "$copy" = yes ]; then
  stamp=$(date +%Y-%m-%d.%H%M%S)
  copy_to=$copy_dir/$stamp
  n=1
  while [ -e "$copy_to" ]; do n=$((n + 1)); copy_to=$copy_dir/$stamp-$n; done
  partial=$copy_dir/.partial.${copy_to##*/}
  rm -rf "$copy_dir"/.partial.*
  say "copying the main directory: cp -a --reflink=auto $main $copy_to/"
  if mkdir "$partial" 2>>"$errors" && cp -a --reflink=auto "$main" "$partial/" >&4 2>>"$errors" 9<&- &&
     mv "$partial" "$copy_to" 2>>"$errors"; then
    copied=yes
  else
    copied=no
  fi
  tell
  if [ "$copied" = yes ]; then
    # The oldest copies beyond the last $keep go.
    ls -A "$copy_dir" | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}\.[0-9]{6}(-[0-9]+)?$' | sort |
      head -n "-$keep" | while read -r old; do
        say "removing the copy $copy_dir/$old (more than $keep)"
        rm -rf "${copy_dir:?}/$old"
      done
  else
    rm -rf "$partial"
    [ -z "$interrupted" ] || { say "$interrupted during the copy: nothing was packed; the board stays offline"; finish 9; }
    start_again 3 "the copy failed; nothing was packed, the board is as it was"
  fi
  [ -z "$interrupted" ] || { say "$interrupted after the copy: nothing was packed; the board stays offline"; finish 9; }
fi

# molvarin reads its answer as one byte of standard input; after a fatal
# error the end of input answers its "Any key: ".
say "packing: $molvarin $config $*"
{ printf Y | "$molvarin" "$config" "$@" >&3 9<&-; } 2>"$errors"
status=$?
tell
if [ "$status" -ne 0 ] || [ -n "$interrupted" ]; then
  if [ "$status" -eq 0 ]; then
    say "molvarin ended (status 0) after $interrupted"
  else
    say "molvarin exited with status $status${interrupted:+ after $interrupted}"
  fi
  left=$(ls -A "$main" | grep -i '^pack_m[iet]\.' | tr '\n' ' ' | sed 's/ $//')
  if [ -n "$left" ]; then
    say "conferences are left part way ($left); putting the board in order: $molvarin --recover $config"
    { printf Y | "$molvarin" --recover "$config" >&3 9<&-; } 2>"$errors"
    status=$?
    tell
    if [ "$status" -ne 0 ]; then
      say "molvarin --recover exited with status $status: the board is not in order and stays offline." \
        "Copy the board's main directory (cp -a) before anything else, then see RECOVERY in molvarin(1)."
      finish 4
    fi
    why="recovery put every conference in order"
  else
    why="molvarin left no conference part way"
  fi
  [ -z "$interrupted" ] || { say "$why; after $interrupted the board stays offline: start it yourself"; finish 9; }
  start_again 3 "$why: the board is as the pack left it (see why it stopped: the lines above, MOLVARIN.LOG)"
fi

# sums: the checksums of what sellwick may rewrite, the MESSAGE files and
# FILDIR, to tell whether a sweep that failed changed any of it.
sums() {
  ls -A "$main" | grep -i -E '^(message\.[0-9]+|fildir)$' | LC_ALL=C sort | while read -r f; do
    cksum <"$main/$f" || echo "$f unreadable"
  done 2>/dev/null
}
before_sweep=$(sums)
say "sweeping killed users: $sellwick $config"
{ "$sellwick" "$config" </dev/null >&3 9<&-; } 2>"$errors"
status=$?
tell
if [ "$status" -ne 0 ]; then
  say "sellwick exited with status $status${interrupted:+ after $interrupted}"
  [ -z "$interrupted" ] || { say "the board stays offline"; finish 9; }
  if [ "$(sums)" = "$before_sweep" ]; then
    start_again 3 "sellwick changed nothing: the board is as the pack left it (see why the sweep stopped: the lines above)"
  fi
  say "sellwick changed records before it stopped: the board stays offline (a new sweep picks up where this one stopped)"
  finish 5
fi
[ -z "$interrupted" ] || { say "$interrupted during the sweep, which ended: the board stays offline"; finish 9; }

say "starting the board: $start"
if ! sh -c "$start" </dev/null >&4 2>&1 9<&-; then
  say "the board could not be started"
  finish 6
fi
say "done"
finish 0
