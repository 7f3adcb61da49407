#!/bin/sh
# What the notify unit runs when the nightly job's unit failed, on a machine
# without sendmail: the report goes to the journal through logger, at
# priority err, and holds the unit's name, the mark of the failed night and
# the unit's last journal lines; without logger's journal, to standard
# error. systemctl, journalctl and logger are replaced by commands that
# record what they are asked. Skipped (exit 77) where a sendmail is
# installed, which would mail the report for real.
#   notify.sh SCRIPT
set -u
script=$1
for sendmail in /usr/sbin/sendmail /usr/lib/sendmail; do
  [ ! -x "$sendmail" ] || { echo "$sendmail is installed: the report would be mailed"; exit 77; }
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "$*"; status=1; }

mkdir "$tmp/bin"
cat >"$tmp/bin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$CALLS"
echo "x taldor-maintenance.service - Nightly maintenance: failed (Result: exit-code)"
EOF
cat >"$tmp/bin/journalctl" <<'EOF'
#!/bin/sh
echo "journalctl $*" >>"$CALLS"
echo "taldor-nightly: 2027-01-02 04:30:07 molvarin exited with status 1"
EOF
cat >"$tmp/bin/logger" <<'EOF'
#!/bin/sh
echo "logger $*" >>"$CALLS"
[ -z "${LOGGER_FAILS:-}" ] || exit 1
cat >"$LOGGED"
EOF
chmod +x "$tmp/bin/systemctl" "$tmp/bin/journalctl" "$tmp/bin/logger"
printf 'night of 2027-01-02 04:30:07, taldor-nightly: exit status 4; the board: offline\n' >"$tmp/nightly.failed"

# notify [VAR=VALUE...]: the script for the unit taldor-maintenance.service.
notify() {
  : >"$tmp/calls"
  rm -f "$tmp/logged"
  env PATH="$tmp/bin:/usr/bin:/bin" CALLS="$tmp/calls" LOGGED="$tmp/logged" TALDOR_MARKER="$tmp/nightly.failed" \
    "$@" sh "$script" taldor-maintenance.service >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$case: exit status $rc"
}
holds() {
  for text in "The unit taldor-maintenance.service failed on $(uname -n)." \
              "exit status 4; the board: offline" "molvarin exited with status 1" "Result: exit-code"; do
    grep -q -F -- "$text" "$1" || { fail "$case: the report lacks '$text':"; cat "$1"; }
  done
}

case="to the journal"
notify
grep -q -x -F "logger -p user.err -t taldor-nightly-notify" "$tmp/calls" ||
  { fail "$case: logger not asked for priority err:"; cat "$tmp/calls"; }
grep -q -F "journalctl " "$tmp/calls" && grep -q -F -- "--unit=taldor-maintenance.service" "$tmp/calls" ||
  { fail "$case: the unit's journal lines not asked for:"; cat "$tmp/calls"; }
if [ -f "$tmp/logged" ]; then holds "$tmp/logged"; else fail "$case: nothing given to logger"; fi
[ ! -s "$tmp/out" ] && [ ! -s "$tmp/err" ] || { fail "$case: printed:"; cat "$tmp/out" "$tmp/err"; }

case="logger failing: to standard error"
notify LOGGER_FAILS=1
holds "$tmp/err"

case="no mark"
rm "$tmp/nightly.failed"
notify
grep -q -F "The mark of the failed night" "$tmp/logged" && fail "$case: a mark reported that is not there"
grep -q -F "Its last lines" "$tmp/logged" || fail "$case: no journal lines"

[ "$status" -ne 0 ] || echo "the report of a failed unit as expected"
exit $status
