#!/bin/sh
# Tells the operator that a unit failed (taldor-maintenance-notify@.service,
# started by OnFailure= with the unit's name): the unit's status and last
# journal lines, and the mark of the failed night, mailed to TALDOR_NOTIFY
# (default root) through sendmail when there is one; else written to the
# journal at priority err.
#   taldor-nightly-notify UNIT
set -u
unit=${1:?usage: taldor-nightly-notify UNIT}
to=${TALDOR_NOTIFY:-root}
marker=${TALDOR_MARKER:-/var/lib/taldor/nightly.failed}
host=$(uname -n)
report() {
  printf 'The unit %s failed on %s.\n\n' "$unit" "$host"
  if [ -f "$marker" ]; then
    printf 'The mark of the failed night, %s:\n\n' "$marker"
    cat "$marker"
    printf '\n'
  fi
  systemctl status --no-pager --lines=0 "$unit" 2>&1
  printf '\nIts last lines:\n\n'
  journalctl --no-pager --quiet --output=cat --lines=200 --unit="$unit" 2>&1
}
for sendmail in /usr/sbin/sendmail /usr/lib/sendmail; do
  if [ -x "$sendmail" ]; then
    { printf 'To: %s\nSubject: %s failed on %s\n\n' "$to" "$unit" "$host"; report; } | "$sendmail" -t -oi && exit 0
  fi
done
# No mail: the journal, where the unit's own lines already are.
report | logger -p user.err -t taldor-nightly-notify 2>/dev/null || report >&2
exit 0
