// What the file system under a board keeps and tells: the identity checks,
// the room check and the look for other users rely on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

// statfs f_type values.
constexpr unsigned long kFuse = 0x65735546;
constexpr unsigned long kBtrfs = 0x9123683E;
constexpr unsigned long kMsdos = 0x4d44;
constexpr unsigned long kExfat = 0x2011BAB0;
constexpr unsigned long kNetwork[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x73757245,  // Coda
    0x564C,      // NCP
};

// With both fields empty, KindFrom has only the numeric type from statfs to go by.
struct Mount {
  std::string type;   // "fuse.mergerfs"; empty when it can't be read
  std::string point;  // where it is mounted
};

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits after it is decoded: in "My\040Board" the digits
    // 040 make 32, a space, and the loop goes on at "B". Anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// The mount of an open file as /proc/self/mountinfo tells it, found by the
// mount's id.
Mount MountOf(int fd) {
  Mount mount;
  struct statx sx;
  // A kernel that doesn't know the mount id still lets the call succeed, so the returned mask must
  // be tested before the id is used.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return mount;
  std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return mount;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, info) > 0) {
    char* end = nullptr;
    // The id picks out one mount even when the same device is mounted in several places, where the
    // device number would not.
    if (std::strtoull(line, &end, 10) != sx.stx_mnt_id || *end != ' ') continue;
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE ..."
    std::istringstream fields(end);
    std::string parent, device, root, point;
    fields >> parent >> device >> root >> point;
    mount.point = Unescaped(point);
    // The number of optional fields varies, so the type is found after " - " and not by counting.
    // Spaces in paths are escaped, so a mount point can't hold that separator. In "36 35 0:50 /
    // /mnt/b rw shared:1 - fuse.mergerfs x rw" the point is "/mnt/b" and the type "fuse.mergerfs".
    const std::string rest = end;
    const std::size_t dash = rest.find(" - ");
    if (dash == std::string::npos) break;
    const std::size_t from = dash + 3;
    mount.type = rest.substr(from, rest.find(' ', from) - from);
    break;
  }
  // getline allocates and grows this buffer, and each way out of the loop passes here to free it.
  std::free(line);
  std::fclose(info);
  return mount;
}

// mergerfs makes a new file only on a branch with more than its
// minfreespace free (4 GiB unless set), and tells it through its control
// file; 0 elsewhere.
std::int64_t MergerfsReserve(const Mount& mount) {
  if (mount.type != "fuse.mergerfs" || mount.point.empty()) return 0;
  char value[32];
  // An attribute's value comes without a terminator, so one byte is kept free for the one added
  // below.
  const ssize_t n =
      ::lgetxattr((mount.point + "/.mergerfs").c_str(), "user.mergerfs.minfreespace", value, sizeof value - 1);
  if (n <= 0) return 0;
  value[n] = '\0';
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(value, &end, 10);
  // Text without leading digits counts as no reserve, and a value too large for the signed result
  // is capped.
  return end == value ? 0 : static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

// Both sources are needed: FUSE file systems share one numeric type, so only the mount's type
// string tells sshfs, mergerfs and fusefat apart, while the number still serves when the mount
// can't be read.
FileSystemKind KindFrom(const struct statfs& fs, const Mount& mount) {
  const std::string& mountType = mount.type;
  FileSystemKind kind;
  kind.name = mountType;
  const auto type = static_cast<unsigned long>(fs.f_type);
  // rfind with position 0 tests for a prefix, so "fuseblk" and "fuse.sshfs" both match.
  kind.fuse = type == kFuse || mountType.rfind("fuse", 0) == 0;
  for (unsigned long network : kNetwork) kind.network = kind.network || type == network;
  kind.network = kind.network || mountType == "fuse.sshfs";
  kind.fat = type == kMsdos || type == kExfat || mountType == "vfat" || mountType == "msdos" ||
             mountType == "exfat" || mountType == "fuse.fusefat";
  kind.lateAllocation = kind.copyOnWrite = type == kBtrfs;
  // The same test as in DiskFreeBytes: more blocks free than exist means the count can't be used.
  kind.freeSpaceUnknown = fs.f_blocks == 0 || fs.f_bavail > fs.f_blocks;
  if (kind.fat) {
    // FAT keeps times to 2 s, and fusefat gives a renamed file the time of
    // the rename.
    kind.timeResolution = 2'000'000'000;
    kind.keepsTimesAcrossRename = false;
  }
  kind.reservedBytes = MergerfsReserve(mount);
  if (kind.name.empty()) kind.name = kind.fuse ? "fuse" : "";
  return kind;
}

// Guards the map below, which is reached from the program's thread and from the work behind.
std::mutex kindsLock;
std::map<std::uint64_t, FileSystemKind> kinds;  // by device: the work behind asks too

// The bound is exclusive: with a resolution of 2 s, times 1.5 s apart match and times 2 s apart
// don't. A resolution of 1 accepts equal times only.
bool Within(std::int64_t a, std::int64_t b, std::int64_t resolution) {
  const std::int64_t difference = a > b ? a - b : b - a;
  return difference < resolution;
}

// The device is rebuilt with makedev so that it compares equal to an st_dev and finds the same
// entry in the map of kinds. Times become nanoseconds: 5 s and 250 ns give 5000000250.
bool IdentityOfStatx(const struct statx& sx, FileIdentity* id) {
  id->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->inode = sx.stx_ino;
  id->size = sx.stx_size;
  id->modified = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  id->changed = static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
  return true;
}

// statx past the attribute cache of a file system that keeps one.
bool StatxIdentity(int dirfd, const char* name, int flags, FileIdentity* id) {
  struct statx sx;
  if (::statx(dirfd, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return false;
  return IdentityOfStatx(sx, id);
}

}  // namespace

FileSystemKind KindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return KindOf(fd, st.st_dev);
}

// The lock is not held while the mount is read, so two threads may both work out a kind, and the
// later one's is kept. A failed fstatfs is not stored, so the next call tries again; a stored
// kind, its reserve included, stays until the process ends.
FileSystemKind KindOf(int fd, std::uint64_t device) {
  {
    std::lock_guard<std::mutex> guard(kindsLock);
    auto known = kinds.find(device);
    if (known != kinds.end()) return known->second;
  }
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return {};
  FileSystemKind kind = KindFrom(fs, MountOf(fd));
  std::lock_guard<std::mutex> guard(kindsLock);
  kinds[device] = kind;
  return kind;
}

// Only looks up what KindOf has stored. For a device not yet asked about it gives the default
// kind, so KindOf must come first, as in OpenedIdentity, for the device's own time resolution and
// caching to count.
FileSystemKind KindOfDevice(std::uint64_t device) {
  std::lock_guard<std::mutex> guard(kindsLock);
  auto known = kinds.find(device);
  return known == kinds.end() ? FileSystemKind{} : known->second;
}

// fstat comes first because the device it gives decides whether a second, forced look is needed.
bool HeldIdentity(int fd, FileIdentity* id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *id = IdentityOf(st);
  if (!KindOfDevice(id->device).attributesCached()) return true;
  return StatxIdentity(fd, "", AT_EMPTY_PATH, id);
}

bool NamedIdentity(const Place& place, FileIdentity* id) {
  struct stat st;
  Place reached;
  if (!StatPlace(place, &st, &reached)) return false;
  *id = IdentityOf(st);
  if (!KindOfDevice(id->device).attributesCached()) return true;
  // With no held directory, the name is taken by itself, from the current directory if it is
  // relative.
  const int at = reached.directory == nullptr ? AT_FDCWD : reached.directory->fd;
  return StatxIdentity(at, reached.name.c_str(), AT_SYMLINK_NOFOLLOW, id);
}

FileIdentity OpenedIdentity(int fd, const struct stat& st) {
  FileIdentity id = IdentityOf(st);
  // If the forced look fails, the identity keeps the values from the caller's stat.
  if (KindOf(fd, st.st_dev).attributesCached()) StatxIdentity(fd, "", AT_EMPTY_PATH, &id);
  return id;
}

// A refused mode is excused on FAT alone; elsewhere EPERM is a real failure, which StartSync
// reports.
bool KeepsNoModes(int fd, int error) {
  return (error == ENOSYS || error == EPERM) && KindOf(fd).fat;
}

bool SameIdentity(const FileIdentity& seen, const FileIdentity& now) {
  if (seen.device != now.device || seen.inode != now.inode || seen.size != now.size) return false;
  const std::int64_t resolution = KindOfDevice(seen.device).timeResolution;
  return Within(seen.modified, now.modified, resolution) && Within(seen.changed, now.changed, resolution);
}

// The change time is left out, since a rename may itself alter it. Where modification times don't
// survive a rename either, device, inode and size must do.
bool SameAcrossRename(const FileIdentity& seen, const FileIdentity& now) {
  if (seen.device != now.device || seen.inode != now.inode || seen.size != now.size) return false;
  const FileSystemKind kind = KindOfDevice(seen.device);
  return !kind.keepsTimesAcrossRename || Within(seen.modified, now.modified, kind.timeResolution);
}

DriveTraits TraitsOfDirectory(std::string_view dosDirectory) {
  Place place;
  DriveTraits traits;
  // A directory that can't be resolved gives the default traits and no message.
  if (!ResolveQuietly(std::string(dosDirectory) + "X", &place)) return traits;
  const FileSystemKind kind = KindOf(place.directory->fd);
  traits.fileSystem = kind.name;
  traits.othersUnseen = kind.fuse || kind.network;
  traits.network = kind.network;
  traits.freeSpaceUnknown = kind.freeSpaceUnknown;
  traits.copyOnWrite = kind.copyOnWrite;
  traits.reservedBytes = kind.reservedBytes;
  return traits;
}

void SayWhatCantBeSeen(std::string_view program, std::string_view dosDirectory) {
  const DriveTraits traits = TraitsOfDirectory(dosDirectory);
  if (!traits.othersUnseen) return;
  Place place;
  const std::string where = ResolveQuietly(std::string(dosDirectory) + "X", &place) ? place.directory->host : "";
  Diagnostic(std::string(program) + ": " + where + " is on a " + (traits.network ? "network" : "FUSE") +
             " file system (" + (traits.fileSystem.empty() ? "fuse" : traits.fileSystem) +
             "): processes that use its files through another path" + (traits.network ? " or host" : "") +
             " can't be seen");
}

void SayWhatIsKeptBack(std::string_view program, std::string_view dosDirectory) {
  const DriveTraits traits = TraitsOfDirectory(dosDirectory);
  // Only mergerfs with a readable minfreespace gets past this.
  if (traits.reservedBytes <= 0) return;
  Place place;
  const std::string where = ResolveQuietly(std::string(dosDirectory) + "X", &place) ? place.directory->host : "";
  Diagnostic(std::string(program) + ": " + traits.fileSystem + " at " + where + " makes a new file only where more than " +
             std::to_string(traits.reservedBytes) +
             " bytes are free (its minfreespace): the free space is counted that much less");
}

// Can be slow on btrfs, as syncfs waits for the whole file system's data. Its result isn't looked
// at: the free space is read either way.
std::int64_t SettledFreeBytes(char driveLetter) {
  const HeldDirectory* root = DriveRootDirectory(driveLetter);
  if (root == nullptr) return -1;
  // btrfs counts written data, and the blocks of deleted files, only at
  // its commit: one now, so that the reading is what is used.
  if (KindOf(root->fd).lateAllocation) ::syncfs(root->fd);
  return DiskFreeBytes(driveLetter);
}

}  // namespace dos
