#!/usr/bin/env bash
# Installs the Debian packages that a task needs, those that are missing only.
# Needs root (or sudo).
#   scripts/install-deps.sh [PROFILE...]
# Profiles (several may be given; none means build):
#   build    the compiler, CMake and Ninja: the programs, the demo, an install
#   package  build, and what the Debian package's two ways use: dpkg-dev and
#            file (`cpack -G DEB` fills in the library dependencies with
#            them), debhelper (dpkg-buildpackage with debian/) and lintian
#   test     package, and what the tests use: GoogleTest, groff and man-db
#            (manual page checks), binutils (readelf: stripped and hardened
#            programs), python3 (the benchmark's smoke test), dosbox and nasm
#            (the programs beside a board under DOSBox), systemd
#            (systemd-analyze verify of the package's units), logrotate
#            (its file for the logs)
#   clang    build, and clang
#   sanitize clang, and its run-time libraries for AddressSanitizer,
#            UndefinedBehaviorSanitizer and libFuzzer
#   ci       test and sanitize: everything .ci/run uses
#   bench    build, and python3 for bench/bench.py, with e2fsprogs and
#            mount for its file system of its own, strace to count flushes
#   filesystems  the file systems of the filesystems tests: e2fsprogs,
#            xfsprogs, btrfs-progs, dosfstools, fuse3, bindfs, mergerfs, fusefat,
#            ntfs-3g
set -euo pipefail

packages=()
add_profile() {
  case $1 in
    build) packages+=(cmake ninja-build g++) ;;
    package) add_profile build; packages+=(dpkg-dev file debhelper lintian) ;;
    test) add_profile package; packages+=(libgtest-dev groff man-db binutils python3 dosbox nasm systemd logrotate) ;;
    clang) add_profile build; packages+=(clang) ;;
    sanitize) add_profile clang; packages+=(libclang-rt-14-dev) ;;
    ci) add_profile test; add_profile sanitize ;;
    bench) add_profile build; packages+=(python3 e2fsprogs mount strace) ;;
    filesystems) packages+=(e2fsprogs xfsprogs btrfs-progs dosfstools fuse3 bindfs mergerfs fusefat ntfs-3g mount util-linux) ;;
    *) echo "install-deps.sh: unknown profile '$1' (build, package, test, clang, sanitize, ci, bench, filesystems)" >&2; exit 2 ;;
  esac
}
[ $# -gt 0 ] || set -- build
for profile in "$@"; do add_profile "$profile"; done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
