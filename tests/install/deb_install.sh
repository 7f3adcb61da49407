#!/bin/sh
# Installs a package on this machine (apt-get, as root), checks that its
# nightly job runs from where it is installed and that systemd-analyze verify
# passes on its units, then purges it and checks that nothing of it is left:
# neither its files nor what the job leaves beside them (the mark of a failed
# night, the logs). Skipped (exit 77) when not root, without apt-get or
# systemd-analyze, or when taldor-tools is installed already.
#   deb_install.sh DEB
set -u
deb=$1
case $deb in /*) ;; *) deb=$PWD/$deb ;; esac
[ "$(id -u)" -eq 0 ] || { echo "not root: the package is not installed"; exit 77; }
for tool in apt-get dpkg systemd-analyze; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool is missing (scripts/install-deps.sh test)"; exit 77; }
done
# One at a time on this machine, whichever build tree runs it.
if command -v flock >/dev/null 2>&1; then
  exec 9>/run/lock/taldor-tools-deb-install.lock && flock -w 240 9 ||
    { echo "could not take /run/lock/taldor-tools-deb-install.lock"; exit 1; }
fi
if dpkg-query -W -f='${Status}' taldor-tools 2>/dev/null | grep -q ' installed$'; then
  echo "taldor-tools is installed on this machine already: not touched"
  exit 77
fi
tmp=$(mktemp -d) || exit 1
installed=no
apt="apt-get -y -qq -o DPkg::Lock::Timeout=600"
cleanup() {
  [ "$installed" = no ] || $apt purge taldor-tools >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() { echo "$*"; status=1; }

export DEBIAN_FRONTEND=noninteractive
if ! $apt install --no-install-recommends "$deb" >"$tmp/log" 2>&1; then
  echo "apt-get install $deb failed:"
  cat "$tmp/log"
  exit 1
fi
installed=yes
dpkg -L taldor-tools | sort >"$tmp/files"
for f in /usr/sbin/taldor-nightly /usr/lib/systemd/system/taldor-maintenance.service \
         /usr/lib/systemd/system/taldor-maintenance.timer /usr/lib/systemd/system/taldor-maintenance-notify@.service \
         /etc/default/taldor-maintenance /etc/logrotate.d/taldor-maintenance; do
  grep -q -x -F "$f" "$tmp/files" || fail "the package does not install $f"
done
dpkg-query -W -f='${Conffiles}\n' taldor-tools | awk 'NF { print $1 }' | sort >"$tmp/conffiles"
printf '%s\n' /etc/default/taldor-maintenance /etc/logrotate.d/taldor-maintenance >"$tmp/conffiles.expected"
cmp -s "$tmp/conffiles" "$tmp/conffiles.expected" || { fail "conffiles:"; cat "$tmp/conffiles"; }

# The units as installed, the notify template by an instance's name; by
# their paths, since a cmake --install under /usr/local would shadow them.
units=/usr/lib/systemd/system
if ! systemd-analyze verify --man=no $units/taldor-maintenance.service $units/taldor-maintenance.timer \
       $units/taldor-maintenance-notify@taldor-maintenance.service.service >"$tmp/verify" 2>&1; then
  fail "systemd-analyze verify failed on the installed units:"
  cat "$tmp/verify"
fi
[ -s "$tmp/verify" ] && { echo "systemd-analyze verify said:"; cat "$tmp/verify"; }
systemctl is-enabled taldor-maintenance.timer >"$tmp/enabled" 2>&1
grep -q -x enabled "$tmp/enabled" && fail "the package enabled the timer"

# The installed job with the installed settings (whose board does not exist):
# refused before the stop, its mark left where the settings put it.
(cd "$tmp" && env -i PATH=/usr/bin:/bin TALDOR_LOG_DIR="$tmp/logs" TALDOR_SCREEN= /usr/sbin/taldor-nightly \
   >"$tmp/night" 2>&1)
rc=$?
[ "$rc" -eq 7 ] || { fail "the installed job with the installed settings: exit $rc, expected 7"; cat "$tmp/night"; }
grep -q 'TALDOR.CFG' "$tmp/night" || { fail "the installed job did not take the installed settings:"; cat "$tmp/night"; }
[ -f /var/lib/taldor/nightly.failed ] || fail "no mark in /var/lib/taldor"
# What a night under the service leaves in its log directory.
mkdir -p /var/log/taldor
: >/var/log/taldor/MOLVARIN.LOG
: >/var/log/taldor/nightly.log
: >/var/log/taldor/screen.txt

if ! $apt purge taldor-tools >"$tmp/log" 2>&1; then
  fail "apt-get purge failed:"
  cat "$tmp/log"
fi
installed=no
dpkg-query -W -f='${Status}\n' taldor-tools 2>/dev/null | grep -q -v 'not-installed' &&
  fail "taldor-tools is still known to dpkg: $(dpkg-query -W -f='${Status}' taldor-tools)"
while read -r f; do
  [ -f "$f" ] && fail "left after purge: $f"
done <"$tmp/files"
for f in /etc/default/taldor-maintenance /etc/logrotate.d/taldor-maintenance /var/lib/taldor /var/log/taldor; do
  [ -e "$f" ] && fail "left after purge: $f"
done
ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep -i taldor && fail "systemd enablement state left"
[ "$status" -ne 0 ] || echo "installed, its units verified, purged: nothing left"
exit $status
