#!/bin/sh
# The example of the board's own service (contrib/systemd/taldor-board.service):
# systemd-analyze verify passes on it, and its ExecStart, with its
# Environment= and the DOSBox configuration its comment gives (the paths
# below /srv/dos moved into a directory of the test's own), runs the board's
# start file without a window, and ends on SIGTERM well within its
# TimeoutStopSec=. Skipped (exit 77) without systemd-analyze or without the
# DOSBox the example starts.
#   board_service.sh UNIT
set -u
unit=$1
[ -f "$unit" ] || { echo "no $unit"; exit 1; }
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is missing"; exit 77; }
tmp=$(mktemp -d) || exit 1
dosbox_pid=
cleanup() {
  [ -z "$dosbox_pid" ] || kill -KILL "$dosbox_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() { echo "$*"; status=1; }

# The unit as it is, by its path (its name is its file's).
mkdir "$tmp/units"
cp "$unit" "$tmp/units/taldor-board.service"
value() { sed -n "s/^$1=//p" "$tmp/units/taldor-board.service" | tail -n 1; }
exec_start=$(value ExecStart)
program=${exec_start%% *}
[ -n "$program" ] || { echo "the example has no ExecStart="; exit 1; }
[ -x "$program" ] || { echo "$program (the example's ExecStart) is not installed: not run"; exit 77; }
if ! systemd-analyze verify --man=no "$tmp/units/taldor-board.service" >"$tmp/verify" 2>&1; then
  fail "systemd-analyze verify failed on the example:"
  cat "$tmp/verify"
fi

# DOSBox's configuration, from the example's comment, and a board whose start
# file leaves a mark and then waits, as a board does, for a key that never
# comes.
sed -n '/^#   \[autoexec\]$/,/^#   exit$/s/^#   //p' "$unit" | sed "s|/srv/dos|$tmp/srv|g" >"$tmp/dosbox.conf"
grep -q '^mount c ' "$tmp/dosbox.conf" || { echo "the example's comment gives no DOSBox configuration"; exit 1; }
mkdir -p "$tmp/srv/c/TALDOR" "$tmp/home"
printf 'echo up > STARTED.TXT\r\npause\r\n' >"$tmp/srv/c/TALDOR/TALDOR.BAT"
conf=$(printf '%s\n' "$exec_start" | sed -n 's/.* -conf \([^ ]*\).*/\1/p')
[ -n "$conf" ] || { echo "the example's ExecStart names no -conf file"; exit 1; }
conf=$(printf '%s\n' "$conf" | sed "s|/srv/dos|$tmp/srv|")
mkdir -p "$(dirname "$conf")"
cp "$tmp/dosbox.conf" "$conf"
command_line=$(printf '%s\n' "$exec_start" | sed "s|/srv/dos|$tmp/srv|g")
environment=$(value Environment)
stop_within=$(value TimeoutStopSec | sed 's/s$//')
case $stop_within in ''|*[!0-9]*) echo "TimeoutStopSec= is not a number of seconds: $stop_within"; exit 1 ;; esac

# shellcheck disable=SC2086
(cd "$tmp/srv" && exec env -i PATH=/usr/bin:/bin HOME="$tmp/home" $environment $command_line) \
  >"$tmp/dosbox.log" 2>&1 &
dosbox_pid=$!
n=0
until [ -f "$tmp/srv/c/TALDOR/STARTED.TXT" ]; do
  n=$((n + 1))
  if [ $n -ge 300 ] || ! kill -0 "$dosbox_pid" 2>/dev/null; then
    fail "the board's start file did not run:"
    cat "$tmp/dosbox.log"
    exit 1
  fi
  sleep 0.1
done
# It waits at the board's pause; a SIGTERM, as systemctl stop sends, ends it.
sleep 1
kill -0 "$dosbox_pid" 2>/dev/null || fail "DOSBox ended by itself at the board's pause"
kill -TERM "$dosbox_pid"
n=0
while kill -0 "$dosbox_pid" 2>/dev/null; do
  n=$((n + 1))
  [ $n -lt $((stop_within * 5)) ] || { fail "DOSBox did not end within $stop_within s of SIGTERM"; exit 1; }
  sleep 0.2
done
wait "$dosbox_pid"
rc=$?
dosbox_pid=
[ "$rc" -eq 0 ] || fail "DOSBox ended with status $rc on SIGTERM"
[ "$status" -ne 0 ] || echo "the example verified; the board started without a window and ended on SIGTERM"
exit $status
