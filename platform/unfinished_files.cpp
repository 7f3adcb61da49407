// What recovery needs of a conference that a pack left part way: the new
// files it made before they got their permission bits, and whether two of
// the conference's names are one file.
#include <sys/stat.h>

#include <cerrno>

#include "dos_files.h"
#include "host_paths.h"

namespace dos {

namespace {

bool Resolve(std::string_view dosPath, std::string* host) {
  return ResolveAsNamed(dosPath, host) || ResolveDosPath(dosPath, false, host);
}

}  // namespace

bool RecordFile::OpenUnfinished(std::string_view dosPath, std::uint32_t recordSize) {
  std::string host;
  struct stat st;
  // The pack makes its new files itself, never through a link: a link is
  // opened as any other file is.
  if (!Resolve(dosPath, &host) || ::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) != 0)
    return Open(dosPath, recordSize, kOpenDenyAll);
  // No bits at all would be DOS's read-only file: lent to the owner for the
  // open alone, then taken back, so that a file left as found stays so.
  if (::chmod(host.c_str(), 0600) != 0) {
    ReportFailure("open", host, errno);
    return SetError("open", host, errno);
  }
  if (!Open(dosPath, recordSize, kOpenDenyAll)) {
    const IoError failed = LastError();
    ::chmod(host.c_str(), 0);
    return SetError(failed.operation, failed.path, failed.error);
  }
  if (GiveMode(0)) return true;
  const IoError failed = LastError();
  Close();
  ::chmod(host.c_str(), 0);
  return SetError(failed.operation, failed.path, failed.error);
}

bool SameFile(std::string_view firstDosPath, std::string_view secondDosPath) {
  std::string first, second;
  struct stat a, b;
  return Resolve(firstDosPath, &first) && Resolve(secondDosPath, &second) && ::stat(first.c_str(), &a) == 0 &&
         ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace dos
