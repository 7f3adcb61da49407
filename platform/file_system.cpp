#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

void FollowRename(const std::string& from, const std::string& to);

namespace {

bool RenameFailed(const std::string& from, const std::string& to, int error) {
  ReportFailure("rename", from + " to " + to, error);
  return SetError("rename", from, error);
}

}  // namespace

namespace {

bool RenameResolved(const std::string& from, const std::string& to) {
  if (Exists(to)) return RenameFailed(from, to, EEXIST);
  if (PlannedToFail("rename", from) ||
      ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return RenameFailed(from, to, errno);
    // File systems without the flag: a link can't replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return RenameFailed(from, to, errno);
    if (::unlink(from.c_str()) != 0) return RenameFailed(from, to, errno);
  }
  FollowRename(from, to);
  return true;
}

}  // namespace

bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath) {
  std::string from, to;
  if (!ResolveDosPath(fromDosPath, false, &from)) return RenameFailed(HostPathFor(fromDosPath), HostPathFor(toDosPath), ENOENT);
  if (!ResolveDosPath(toDosPath, true, &to)) return RenameFailed(from, HostPathFor(toDosPath), ENOENT);
  return RenameResolved(from, to);
}

bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath, const std::vector<std::string>& entries) {
  std::string from, to;
  if (!ResolveDosPath(fromDosPath, false, &from)) return RenameFailed(HostPathFor(fromDosPath), HostPathFor(toDosPath), ENOENT);
  if (!ResolveAsNamed(toDosPath, &to)) return RenameFailed(from, HostPathFor(toDosPath), ENOENT);
  const std::string_view name = toDosPath.substr(toDosPath.find_last_of('\\') + 1);
  for (const std::string& entry : entries)
    if (EqualIgnoringCase(entry, name)) return RenameFailed(from, ParentDirectory(to) + "/" + entry, EEXIST);
  return RenameResolved(from, to);
}

bool DeleteFile(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, false, &host)) {
    ReportFailure("delete", HostPathFor(dosPath), ENOENT);
    return SetError("delete", HostPathFor(dosPath), ENOENT);
  }
  if (PlannedToFail("delete", host) || ::unlink(host.c_str()) != 0) {
    ReportFailure("delete", host, errno);
    return SetError("delete", host, errno);
  }
  return true;
}

bool FileExists(std::string_view dosPath) {
  std::string host;
  return ResolveDosPath(dosPath, false, &host);
}

bool ListDirectory(std::string_view dosDirectory, std::vector<std::string>* names) {
  names->clear();
  // Resolved through a name inside it, as every board path is; that name is
  // not looked for, which would cost a listing of its own.
  std::string host;
  if (!ResolveAsNamed(std::string(dosDirectory) + "X", &host)) return SetError("list", HostPathFor(dosDirectory), ENOENT);
  const std::string directory = ParentDirectory(host);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return SetError("list", directory, errno);
  std::vector<ListedEntry> entries;
  const int error = ReadEntries(dir, &entries);
  ::closedir(dir);
  for (ListedEntry& entry : entries) names->push_back(std::move(entry.name));
  return error == 0 || SetError("list", directory, error);
}

int NamesIgnoringCase(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, true, &host)) return -1;
  const std::string directory = ParentDirectory(host);
  const std::string name = host.substr(host.find_last_of('/') + 1);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (EqualIgnoringCase(entry->d_name, name)) ++count;
  ::closedir(dir);
  return count;
}

bool CanGiveOwnership(const FileAttributes& model, std::string* reason) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  if (model.owner != self) {
    *reason = "it belongs to user " + std::to_string(model.owner) + ", and only its owner or root can give a new file that owner";
    return false;
  }
  if (model.group == ::getegid()) return true;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == model.group) return true;
  *reason = "its group " + std::to_string(model.group) + " is not one of this user's groups";
  return false;
}

std::uint64_t SizeInBlocks(char driveLetter, std::uint64_t bytes) {
  std::uint64_t block = 4096;
  std::string root;
  struct statvfs vfs;
  if (DriveRoot(driveLetter, &root) && ::statvfs(root.c_str(), &vfs) == 0 && vfs.f_frsize > 0)
    block = vfs.f_frsize;
  return (bytes + block - 1) / block * block;
}

bool SyncDirectoryOf(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, true, &host)) return false;
  std::string directory = ParentDirectory(host);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetError("sync", directory, errno);
  bool ok = (!PlannedToFail("sync", directory) && ::fsync(fd) == 0) || SetError("sync", directory, errno);
  ::close(fd);
  return ok;
}

std::int64_t DiskFreeBytes(char driveLetter) {
  std::string root;
  if (!DriveRoot(driveLetter, &root)) return -1;
  int planned = 0;
  if (FaultPlanned("freespace", root, &planned)) return -1;
  struct statvfs vfs;
  // No size, or more free than the size (FAT32 with no count of its free
  // clusters, through fusefat): the file system can't say.
  if (::statvfs(root.c_str(), &vfs) != 0 || vfs.f_blocks == 0 || vfs.f_bavail > vfs.f_blocks) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace dos
