#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath) {
  std::string from, to;
  if (!ResolveDosPath(fromDosPath, false, &from)) return false;
  if (!ResolveDosPath(toDosPath, true, &to)) return false;
  if (Exists(to)) return SetError("rename", to, EEXIST);
  int planned = 0;
  if (FaultPlanned("rename", from, &planned)) return SetError("rename", from, planned);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return SetError("rename", from, errno);
  // File systems without the flag: a link can't replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return SetError("rename", from, errno);
  if (::unlink(from.c_str()) != 0) return SetError("rename", from, errno);
  return true;
}

bool DeleteFile(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, false, &host)) return false;
  int planned = 0;
  if (FaultPlanned("delete", host, &planned)) return SetError("delete", host, planned);
  if (::unlink(host.c_str()) != 0) return SetError("delete", host, errno);
  return true;
}

bool SyncDirectoryOf(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, true, &host)) return false;
  std::string directory = ParentDirectory(host);
  int planned = 0;
  if (FaultPlanned("sync", directory, &planned)) return SetError("sync", directory, planned);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetError("sync", directory, errno);
  bool ok = ::fsync(fd) == 0 || SetError("sync", directory, errno);
  ::close(fd);
  return ok;
}

std::int64_t DiskFreeBytes(char driveLetter) {
  std::string root;
  if (!DriveRoot(driveLetter, &root)) return -1;
  int planned = 0;
  if (FaultPlanned("freespace", root, &planned)) return -1;
  struct statvfs vfs;
  if (::statvfs(root.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace dos
