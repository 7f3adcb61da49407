/*
 * Renames, deletes, lists and measures files that are named by DOS paths. A path is first turned
 * into a Place, a held directory and an entry name, and the system call is then made relative to
 * that directory's descriptor. Both forms of RenameFile end in RenameLocated, which refuses a name
 * already taken and calls FollowRename once the file has moved. The space functions start from the
 * drive's root directory instead and answer in bytes.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

void FollowRename(const Place& from, const Place& to);

namespace {

bool RenameFailed(const std::string& from, const std::string& to, int error) {
  ReportFailure("rename", from + " to " + to, error);
  return SetError("rename", from, error);
}

// An entry of the directory equal to the name ignoring case, listed now.
bool Twin(const Place& place, std::string* twin, int* error) {
  // False means either no such entry or a listing that failed, so the caller must look at the
  // error too before it takes the name as free.
  std::vector<ListedEntry> entries;
  *error = ListHeld(place.directory, &entries);
  for (const ListedEntry& entry : entries)
    if (EqualIgnoringCase(entry.name, place.name)) {
      *twin = entry.name;
      return true;
    }
  return false;
}

bool RenameLocated(const Place& from, const Place& to) {
  struct stat st, moved;
  // The look doesn't follow links, so even a dangling symbolic link counts as a taken name.
  if (::fstatat(to.directory->fd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return RenameFailed(from.host, to.host, EEXIST);
  const int fromDir = from.directory->fd, toDir = to.directory->fd;
  // A planned fault skips the system call and leaves its error in errno, so it takes the same way
  // out as a real one. Only EINVAL and ENOSYS lead on to the plain rename.
  if (PlannedToFail("rename", from.host) ||
      ::renameat2(fromDir, from.name.c_str(), toDir, to.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return RenameFailed(from.host, to.host, errno);
    // File systems without the flag (bindfs, mergerfs, sshfs): a plain
    // rename once a listing made now shows no entry of the new name in any
    // case; a link and an unlink would give the file another identity there.
    if (::fstatat(fromDir, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return RenameFailed(from.host, to.host, errno);
    std::string twin;
    int error = 0;
    if (Twin(to, &twin, &error)) return RenameFailed(from.host, to.directory->host + "/" + twin, EEXIST);
    if (error != 0) return RenameFailed(from.host, to.host, error);
    if (::renameat(fromDir, from.name.c_str(), toDir, to.name.c_str()) != 0)
      return RenameFailed(from.host, to.host, errno);
    // The plain rename can't tell whether it moved the file seen just before, so the inode and
    // device now under the new name are compared with those noted earlier. On a mismatch
    // FollowRename is not called.
    if (::fstatat(toDir, to.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_ino != st.st_ino ||
        moved.st_dev != st.st_dev) {
      ReportCause("rename", from.host + " to " + to.host, "another file took the new name meanwhile");
      return SetError("rename", from.host, ESTALE);
    }
  }
  FollowRename(from, to);
  return true;
}

bool LocateOrSay(const char* operation, std::string_view dosPath, bool forCreate, Place* place) {
  if (Locate(dosPath, forCreate, place)) return true;
  // ENOENT gets no line here, because the callers report it themselves with their own paths.
  if (LastError().error != ENOENT) ReportUnlocated(operation, dosPath);
  return false;
}

}  // namespace

bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath) {
  Place from, to;
  if (!LocateOrSay("rename", fromDosPath, false, &from))
    return RenameFailed(HostPathFor(fromDosPath), HostPathFor(toDosPath), ENOENT);
  if (!LocateOrSay("rename", toDosPath, true, &to)) return RenameFailed(from.host, HostPathFor(toDosPath), ENOENT);
  return RenameLocated(from, to);
}

bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath, const std::vector<std::string>& entries) {
  Place from, to;
  if (!LocateOrSay("rename", fromDosPath, false, &from))
    return RenameFailed(HostPathFor(fromDosPath), HostPathFor(toDosPath), ENOENT);
  if (!LocateAsNamed(toDosPath, &to)) return RenameFailed(from.host, HostPathFor(toDosPath), ENOENT);
  // Without a backslash npos + 1 wraps to 0 and the whole path is the name; "C:\BBS\A.DAT" gives
  // "A.DAT".
  const std::string_view name = toDosPath.substr(toDosPath.find_last_of('\\') + 1);
  for (const std::string& entry : entries)
    if (EqualIgnoringCase(entry, name)) return RenameFailed(from.host, to.directory->host + "/" + entry, EEXIST);
  return RenameLocated(from, to);
}

bool DeleteFile(std::string_view dosPath) {
  Place place;
  if (!LocateOrSay("delete", dosPath, false, &place)) {
    ReportFailure("delete", HostPathFor(dosPath), ENOENT);
    return SetError("delete", HostPathFor(dosPath), ENOENT);
  }
  if (PlannedToFail("delete", place.host) || ::unlinkat(place.directory->fd, place.name.c_str(), 0) != 0) {
    ReportFailure("delete", place.host, errno);
    return SetError("delete", place.host, errno);
  }
  return true;
}

bool FileExists(std::string_view dosPath) {
  Place place;
  return Locate(dosPath, false, &place);
}

bool ListDirectory(std::string_view dosDirectory, std::vector<std::string>* names) {
  names->clear();
  // Looked up through a name inside it, as every board path is; that name
  // is not looked for, which would cost a listing of its own.
  Place place;
  // The directory must end in its backslash: "C:\BBS\" becomes "C:\BBS\X", while "C:\BBS" would
  // name an entry of the root.
  if (!LocateAsNamed(std::string(dosDirectory) + "X", &place)) {
    if (LastError().error != ENOENT) ReportUnlocated("list", dosDirectory);
    return SetError("list", HostPathFor(dosDirectory), ENOENT);
  }
  std::vector<ListedEntry> entries;
  const int error = ListHeld(place.directory, &entries);
  // The names read before an error are still handed over, along with the false result.
  for (ListedEntry& entry : entries) names->push_back(std::move(entry.name));
  return error == 0 || SetError("list", place.directory->host, error);
}

// Returns -1 when the directory can't be located or listed, otherwise the number of matches:
// "a.dat" beside "A.DAT" gives 2.
int NamesIgnoringCase(std::string_view dosPath) {
  Place place;
  if (!Locate(dosPath, true, &place)) return -1;
  std::vector<ListedEntry> entries;
  if (ListHeld(place.directory, &entries) != 0) return -1;
  int count = 0;
  for (const ListedEntry& entry : entries)
    if (EqualIgnoringCase(entry.name, place.name)) ++count;
  return count;
}

bool CanGiveOwnership(const FileAttributes& model, std::string* reason) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  if (model.owner != self) {
    *reason = "it belongs to user " + std::to_string(model.owner) + ", and only its owner or root can give a new file that owner";
    return false;
  }
  // Asked apart from the list below, as getgroups need not include the effective group.
  if (model.group == ::getegid()) return true;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == model.group) return true;
  *reason = "its group " + std::to_string(model.group) + " is not one of this user's groups";
  return false;
}

// Rounds up to whole blocks, of 4096 bytes if the drive can't tell: 5000 gives 9095 / 4096 = 2
// blocks, 8192 bytes, while 4096 stays 4096 and 0 stays 0.
std::uint64_t SizeInBlocks(char driveLetter, std::uint64_t bytes) {
  std::uint64_t block = 4096;
  const HeldDirectory* root = DriveRootDirectory(driveLetter);
  struct statvfs vfs;
  if (root != nullptr && ::fstatvfs(root->fd, &vfs) == 0 && vfs.f_frsize > 0) block = vfs.f_frsize;
  return (bytes + block - 1) / block * block;
}

bool SyncDirectoryOf(std::string_view dosPath) {
  Place place;
  if (!Locate(dosPath, true, &place)) return false;
  const std::string& directory = place.directory->host;
  return (!PlannedToFail("sync", directory) && ::fsync(place.directory->fd) == 0) || SetError("sync", directory, errno);
}

std::int64_t DiskFreeBytes(char driveLetter) {
  const HeldDirectory* root = DriveRootDirectory(driveLetter);
  if (root == nullptr) return -1;
  int planned = 0;
  // Whatever error is planned, the answer is -1 for unknown, which callers must keep apart from 0
  // for no room.
  if (FaultPlanned("freespace", root->host, &planned)) return -1;
  struct statvfs vfs;
  // No size, or more free than the size (FAT32 with no count of its free
  // clusters, through fusefat): the file system can't say.
  if (::fstatvfs(root->fd, &vfs) != 0 || vfs.f_blocks == 0 || vfs.f_bavail > vfs.f_blocks) return -1;
  const std::int64_t free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  // Room for new files: what a file system keeps back from them is not.
  const std::int64_t reserved = KindOf(root->fd).reservedBytes;
  return free > reserved ? free - reserved : 0;
}

}  // namespace dos
