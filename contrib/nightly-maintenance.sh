#!/bin/sh
# Nightly maintenance of a Taldor board, for cron or a systemd timer: takes the
# board offline, packs its message base (molvarin, answering Y), sweeps its
# killed users (sellwick), and starts the board again only when every step
# succeeded. When the pack fails it runs molvarin --recover (answering Y) and
# stops there, the board left offline.
#
#   nightly-maintenance.sh [OPTION...] CONFIG [Dyymmdd] [COUNT]
#
# CONFIG, Dyymmdd and COUNT are molvarin's own arguments (at least one rule).
#   --stop CMD         how to stop the board (default: $TALDOR_BOARD_STOP, else
#                      "systemctl stop taldor-board.service")
#   --start CMD        how to start it again (default: $TALDOR_BOARD_START, else
#                      "systemctl start taldor-board.service")
#   --older-than DAYS  the date rule for messages older than DAYS days (366 or
#                      more: the cut-off date must lie a year back)
#   --screen FILE      append the programs' screen output (code page 865, CR LF)
#                      to FILE; standard output keeps only this script's lines
# MOLVARIN and SELLWICK in the environment name the programs (default: from
# PATH); TALDOR_DRIVE_C and the like pass through to them. MOLVARIN.LOG goes
# to the current directory.
#
# Exit status:
#   0  packed (or nothing to pack) and swept; the board started again
#   1  wrong use of this script; nothing was done
#   2  the board could not be stopped; nothing was run
#   3  the pack failed; recovery left no conference part way; board offline
#   4  the pack failed and recovery did not put the board in order (its exit
#      status was not 0); board offline: copy the main directory first
#   5  sellwick failed; board offline
#   6  packed and swept, but the board could not be started again
set -u
me=${0##*/}
stop=${TALDOR_BOARD_STOP:-systemctl stop taldor-board.service}
start=${TALDOR_BOARD_START:-systemctl start taldor-board.service}
molvarin=${MOLVARIN:-molvarin}
sellwick=${SELLWICK:-sellwick}
days=
screen=

say() { printf '%s: %s %s\n' "$me" "$(date '+%Y-%m-%d %H:%M:%S')" "$*"; }
usage() {
  [ $# -eq 0 ] || printf '%s: %s\n' "$me" "$*" >&2
  printf 'usage: %s [--stop CMD] [--start CMD] [--older-than DAYS] [--screen FILE] CONFIG [Dyymmdd] [COUNT]\n' \
    "$me" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --stop|--start|--older-than|--screen)
      [ $# -ge 2 ] || usage "$1 needs a value"
      case $1 in
        --stop) stop=$2 ;;
        --start) start=$2 ;;
        --older-than) days=$2 ;;
        --screen) screen=$2 ;;
      esac
      shift 2 ;;
    --help) sed -n '2,/^set -u$/{/^set -u$/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    --) shift; break ;;
    -?*) usage "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage "no CONFIG"
config=$1
shift
if [ -n "$days" ]; then
  case $days in *[!0-9]*) usage "--older-than takes a number of days" ;; esac
  [ "$days" -ge 366 ] || usage "--older-than takes 366 days or more"
  cutoff=$(date -d "$days days ago" +%y%m%d) || exit 1
  set -- "D$cutoff" "$@"
fi
[ $# -ge 1 ] && [ $# -le 2 ] || usage "give molvarin's rule: Dyymmdd, COUNT, or Dyymmdd COUNT"

if [ -n "$screen" ]; then
  exec 3>>"$screen" || exit 1
else
  exec 3>&1
fi

say "taking the board offline: $stop"
if ! sh -c "$stop" </dev/null; then
  say "the board could not be stopped; nothing was run"
  exit 2
fi

# molvarin reads its answer as one byte of standard input; after a fatal
# error the end of input answers its "Any key: ".
say "packing: $molvarin $config $*"
printf Y | "$molvarin" "$config" "$@" >&3
status=$?
if [ "$status" -ne 0 ]; then
  say "molvarin exited with status $status; putting the board in order: $molvarin --recover $config"
  printf Y | "$molvarin" --recover "$config" >&3
  status=$?
  if [ "$status" -eq 0 ]; then
    say "recovery left no conference part way. The board stays offline: see why the pack failed" \
      "(the lines above, MOLVARIN.LOG), then start the board yourself."
    exit 3
  fi
  say "molvarin --recover exited with status $status: the board is not in order and stays offline." \
    "Copy the board's main directory (cp -a) before anything else, then see RECOVERY in molvarin(1)."
  exit 4
fi

say "sweeping killed users: $sellwick $config"
"$sellwick" "$config" </dev/null >&3
status=$?
if [ "$status" -ne 0 ]; then
  say "sellwick exited with status $status; the board stays offline (a new sweep picks up where this one stopped)"
  exit 5
fi

say "starting the board: $start"
if ! sh -c "$start" </dev/null; then
  say "the board could not be started"
  exit 6
fi
say "done"
exit 0
