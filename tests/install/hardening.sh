#!/bin/sh
# Checks that each built program carries the hardening that the build gives
# it (TALDOR_HARDENING): a position-independent executable, read-only
# relocations bound at start (relro, now) and the stack protector.
# _FORTIFY_SOURCE leaves no mark in these programs: none of their calls of a
# fortified function has a destination whose size the compiler knows.
#   hardening.sh PROGRAM...
set -u
command -v readelf >/dev/null 2>&1 || { echo "readelf (binutils) is not installed"; exit 1; }
status=0
fail() {
  echo "$*"
  status=1
}
for program in "$@"; do
  name=$(basename "$program")
  readelf -h -W "$program" | grep -q 'Type: *DYN ' || fail "$name is not a position-independent executable"
  readelf -l -W "$program" | grep -q ' GNU_RELRO ' || fail "$name has no GNU_RELRO segment (-z relro)"
  readelf -d -W "$program" | grep -q -E '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +Flags:.* NOW' ||
    fail "$name does not bind its symbols at start (-z now)"
  readelf -s -W --dyn-syms "$program" | grep -q ' UND __stack_chk_fail' ||
    fail "$name calls no stack protector check (-fstack-protector-strong)"
done
exit $status
