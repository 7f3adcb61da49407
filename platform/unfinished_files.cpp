// What recovery needs of a conference that a pack left part way: the new
// files it made before they got their permission bits, and whether two of
// the conference's names are one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

namespace {

bool Resolve(std::string_view dosPath, Place* place) {
  return LocateAsNamed(dosPath, place) || Locate(dosPath, false, place);
}

// The mode of the file a descriptor holds, whatever its name leads to now:
// a descriptor of O_PATH can't be given a mode itself, its entry in
// /proc/self/fd can.
bool GiveModeHeld(int pathFd, const std::string& host, mode_t mode) {
  const std::string held = "/proc/self/fd/" + std::to_string(pathFd);
  return !PlannedToFail("chmod", host) && ::chmod(held.c_str(), mode) == 0;
}

}  // namespace

bool RecordFile::OpenUnfinished(std::string_view dosPath, std::uint32_t recordSize) {
  Place place;
  struct stat st;
  // The pack makes its new files itself, never through a link: a link is
  // opened as any other file is. The file is held from the look on, so that
  // the mode lent below is lent to this file and no other.
  const int held = Resolve(dosPath, &place)
                       ? ::openat(place.directory->fd, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                       : -1;
  if (held < 0 || ::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0) {
    if (held >= 0) ::close(held);
    return Open(dosPath, recordSize, kOpenDenyAll);
  }
  // No bits at all would be DOS's read-only file: lent to the owner for the
  // open alone, then taken back, so that a file left as found stays so.
  if (!GiveModeHeld(held, place.host, 0600)) {
    const int error = errno;
    ::close(held);
    ReportFailure("open", place.host, error);
    return SetError("open", place.host, error);
  }
  bool ok = Open(dosPath, recordSize, kOpenDenyAll);
  struct stat opened;
  if (ok && (::fstat(fd_, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
    // Its name led elsewhere by the time it was opened.
    Close();
    ReportCause("open", place.host, "replaced while it was opened");
    ok = SetError("open", place.host, ESTALE);
  }
  if (ok && GiveMode(0)) {
    ::close(held);
    return true;
  }
  const IoError failed = LastError();
  if (IsOpen()) Close();
  GiveModeHeld(held, place.host, 0);
  ::close(held);
  return SetError(failed.operation, failed.path, failed.error);
}

bool SameFile(std::string_view firstDosPath, std::string_view secondDosPath) {
  Place first, second;
  struct stat a, b;
  return Resolve(firstDosPath, &first) && Resolve(secondDosPath, &second) && StatPlace(first, &a) &&
         StatPlace(second, &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace dos
