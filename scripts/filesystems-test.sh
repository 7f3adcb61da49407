#!/usr/bin/env bash
# The programs on the file systems that boards are kept on (ctest label
# filesystems): tmpfs, ext4 with 1 KiB blocks, xfs and btrfs on loop devices,
# bindfs, mergerfs and fusefat through FUSE, and a nearly full btrfs. Needs
# root: it installs the file systems' tools and mounts each one below a
# temporary directory of its own. A file system whose tool is installed but
# does not mount fails the run; one the kernel lacks is skipped.
#   scripts/filesystems-test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "filesystems-test.sh: mounting file systems needs root" >&2
  exit 2
fi
"$root/scripts/install-deps.sh" test filesystems
build="$root/build-filesystems"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALDOR_WERROR="${TALDOR_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)" --target filesystems_test sweeper_room_test molvarin sellwick molvarin_faults
TALDOR_FILESYSTEMS_TEST=1 TALDOR_REQUIRE_FILESYSTEMS=1 \
  ctest --test-dir "$build" -L filesystems --output-on-failure --no-tests=error --timeout 300 -j2
