// A record file's lock: the DOS sharing modes as open-file-description
// locks, and the marks the emulators leave past 4 GiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics.h"
#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"
#include "record_buffers.h"

namespace dos {
namespace {

int LockWaiting(int fd, int command, struct flock* lock) {
  EnterOutsideWait();
  const int rc = ::fcntl(fd, command, lock);
  const int error = errno;
  LeaveOutsideWait(rc != 0 && error == EINTR);
  errno = error;
  return rc;
}

struct flock Range(short type, off_t start, off_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Bytes past 4 GiB where the emulators record how a board opened a file.
constexpr off_t kShareByte = off_t{1} << 32;
constexpr off_t kShareBytes = 6;

// Another process's lock on [start, start + length), if any: its pid, or -1
// for an open-file-description lock, whose owner the lock doesn't tell.
bool ForeignLock(int fd, off_t start, off_t length, bool posixOnly, int* holder) {
  struct flock probe = Range(F_WRLCK, start, length);
  if (LockWaiting(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return false;
  // A lock over the whole file is another compatibility user, not a mark.
  if (probe.l_start < kShareByte) return false;
  if (posixOnly && probe.l_pid <= 0) return false;
  *holder = probe.l_pid > 0 ? probe.l_pid : -1;
  return true;
}

}  // namespace

bool RecordFile::Lock(std::uint8_t openMode) {
  int holder = 0;
  if (openMode == kOpenDenyAll) {
    struct flock lock = Range(F_WRLCK, 0, 0);
    if (LockWaiting(fd_, F_OFD_SETLK, &lock) == 0) return true;
    const int error = errno;
    if (error != EAGAIN && error != EACCES) return Fail("lock", error);
    struct flock probe = Range(F_WRLCK, 0, 0);
    if (LockWaiting(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_pid > 0) holder = probe.l_pid;
    else holder = -1;
  } else {
    // Compatibility: shared with other compatibility users, but not with a
    // holder that denies writing, as the emulators mark it past 4 GiB: a
    // POSIX read lock on the first byte there, any lock on the next five.
    struct flock lock = Range(F_RDLCK, 0, kShareByte + 1);
    if (LockWaiting(fd_, F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      if (error != EAGAIN && error != EACCES) return Fail("lock", error);
      struct flock probe = Range(F_RDLCK, 0, kShareByte + 1);
      holder = (LockWaiting(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_pid > 0) ? probe.l_pid : -1;
    } else if (!ForeignLock(fd_, kShareByte, 1, true, &holder) &&
               !ForeignLock(fd_, kShareByte + 1, kShareBytes - 1, false, &holder)) {
      return true;
    }
  }
  ReportHeld("open", path_, holder);
  return SetError("lock", path_, EAGAIN);
}

}  // namespace dos
