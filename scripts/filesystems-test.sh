#!/usr/bin/env bash
# The programs on the file systems that boards are kept on (ctest label
# filesystems): tmpfs, ext4 (4 KiB and 1 KiB blocks), xfs and btrfs on loop
# devices, bindfs, mergerfs, FAT32 and FAT16 through fusefat and NTFS through
# ntfs-3g (FUSE), and overlayfs, each also nearly full and with a board file
# held through another path. Needs root: it installs the file systems' tools and mounts
# each one below a temporary directory of its own. A file system whose
# package installs but does not mount fails the run; one whose package can't
# be installed here, or that the kernel lacks, is skipped and said so. Ends
# with the table of what each file system came to, and the run's time.
#   scripts/filesystems-test.sh
# FILESYSTEMS_TIMEOUT (seconds, 900 by default) bounds the whole run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "filesystems-test.sh: mounting file systems needs root" >&2
  exit 2
fi
if [ -z "${FILESYSTEMS_TEST_TIMED:-}" ]; then
  # timeout ends the run's whole process group when the time is up.
  FILESYSTEMS_TEST_TIMED=1 exec timeout -k 30 "${FILESYSTEMS_TIMEOUT:-900}" bash "$0" "$@"
fi
start=$SECONDS
build="$root/build-filesystems"
table="$build/filesystems-table.tsv"

# What a killed test leaves mounted below the temporary directory is let go.
unmount_left() {
  local tmp=${TMPDIR:-/tmp} point
  { awk '{ print $5 }' /proc/self/mountinfo | grep "^$tmp/taldor-test-" || true; } | sort -r | while read -r point; do
    echo "filesystems-test.sh: unmounting $point, left by a test" >&2
    fusermount -uz "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  return 0
}
trap unmount_left EXIT

export DEBIAN_FRONTEND=noninteractive
"$root/scripts/install-deps.sh" test </dev/null
# Each file system's package on its own when they don't install together: one
# the archive lacks is skipped by the tests (its tools named here).
tools_of() {
  case $1 in
    e2fsprogs) echo mkfs.ext4 ;; xfsprogs) echo mkfs.xfs ;; btrfs-progs) echo mkfs.btrfs ;;
    dosfstools) echo mkfs.fat ;; fuse3) echo fusermount ;; util-linux) echo fallocate mountpoint ;;
    ntfs-3g) echo mkntfs ntfs-3g ;;
    *) echo "$1" ;;
  esac
}
uninstallable=()
if ! "$root/scripts/install-deps.sh" filesystems </dev/null; then
  for package in e2fsprogs xfsprogs btrfs-progs dosfstools fuse3 bindfs mergerfs fusefat ntfs-3g util-linux; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" && continue
    if ! apt-get install -y -qq --no-install-recommends "$package" </dev/null; then
      echo "filesystems-test.sh: $package can't be installed here; its file systems are skipped" >&2
      read -r -a tools <<<"$(tools_of "$package")"
      uninstallable+=("${tools[@]}")
    fi
  done
fi
# The kernel's modules, where they are modules: mount would load them, the
# tests look in /proc/filesystems first.
if command -v modprobe >/dev/null; then
  for module in loop fuse btrfs xfs overlay; do modprobe -q "$module" 2>/dev/null || true; done
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)" --target filesystems_test sweeper_room_test molvarin sellwick molvarin_faults
rm -f "$table"
status=0
TALDOR_FILESYSTEMS_TEST=1 TALDOR_REQUIRE_FILESYSTEMS=1 TALDOR_FILESYSTEMS_TABLE="$table" \
  TALDOR_FILESYSTEMS_UNINSTALLABLE="${uninstallable[*]:-}" \
  ctest --test-dir "$build" -L filesystems --output-on-failure --no-tests=error --timeout 600 -j4 || status=$?

# The table: a row for each file system, a column for each step.
echo "== file systems and outcomes"
columns=("pack" "sweep" "recover" "kill+recover" "nearly full" "held through another path")
rows=(tmpfs ext4 ext4-1k xfs btrfs bindfs bindfs-attr-timeout-0 mergerfs mergerfs-uncached fusefat fusefat16
      fusefat-free-unknown ntfs-3g overlayfs-upper overlayfs-lower)
header="| file system |"
rule="|---|"
for column in "${columns[@]}"; do header+=" $column |"; rule+="---|"; done
echo "$header"
echo "$rule"
for row in "${rows[@]}"; do
  line="| $row |"
  for column in "${columns[@]}"; do
    cell=$(awk -F'\t' -v r="$row" -v c="$column" '$1 == r && ($2 == c || $2 == "*") { print $3; exit }' \
      "$table" 2>/dev/null || true)
    line+=" ${cell:--} |"
  done
  echo "$line"
done
echo "(-: not run there)"
echo "== filesystems-test.sh: $((SECONDS - start)) s"
exit "$status"
