#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics.h"
#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {
namespace {

RecordFile* openFiles = nullptr;

constexpr std::uint64_t kBufferSize = 256 * 1024;
// A new file is only written, from start to end: larger writes cost the
// system less for each byte (a pack writes hundreds of MiB this way).
constexpr std::uint64_t kNewFileBufferSize = 1024 * 1024;
constexpr std::uint64_t kFirstWindow = 16 * 1024;  // a file's first read
// The least a later window reads: a read costs about as much as copying 14 KiB
// more, so smaller windows would cost more than they save.
constexpr std::uint64_t kLeastStep = 32 * 1024;
constexpr std::uint64_t kDirectRead = 32 * 1024;   // reads this large skip the buffer
// Written bytes of a created file, or of one changed in one pass, whose
// writeback is started at once, so the disk works while the program goes on
// and the closing flush waits less.
constexpr std::uint64_t kWritebackStep = 1024 * 1024;


// Buffers of closed record files, kept for the next one of their kind: a run
// opens hundreds of files one after another, and each new buffer would cost
// the system a mapping and its first touches. Never freed, so no order of
// destruction matters; no more are kept than were ever in use at once.
constexpr int kSpareBuffers = 8;
struct SparePool {
  std::uint8_t* buffers[kSpareBuffers];
  int count = 0;
};
SparePool spares, newFileSpares;

std::unique_ptr<std::uint8_t[]> TakeBuffer(bool newFile) {
  SparePool& pool = newFile ? newFileSpares : spares;
  if (pool.count > 0) return std::unique_ptr<std::uint8_t[]>(pool.buffers[--pool.count]);
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[newFile ? kNewFileBufferSize : kBufferSize]);
}

void GiveBackBuffer(std::unique_ptr<std::uint8_t[]> buffer, bool newFile) {
  if (!buffer) return;
  SparePool& pool = newFile ? newFileSpares : spares;
  if (pool.count < kSpareBuffers) pool.buffers[pool.count++] = buffer.release();
}

}  // namespace

int OpenAtWaiting(int directory, const char* name, int flags, unsigned mode) {
  EnterOutsideWait();
  const int fd = ::openat(directory, name, flags, static_cast<mode_t>(mode));
  const int error = errno;
  LeaveOutsideWait(fd < 0 && error == EINTR);
  errno = error;
  return fd;
}

RecordFile::RecordFile() = default;

RecordFile::~RecordFile() {
  if (IsOpen()) Close();
  GiveBackBuffer(std::move(buffer_), bufferIsNew_);
}

bool RecordFile::Fail(const char* operation, int error) { return SetError(operation, path_, error); }

bool RecordFile::FailPastEnd() {
  const std::uint64_t tail = size_ % recordSize_;
  if (pos_ < size_ && tail > 0)
    return SetErrorCause("read", path_, EIO,
                         "it ends " + std::to_string(tail) + (tail == 1 ? " byte" : " bytes") + " past its last whole record of " +
                             std::to_string(recordSize_) + " bytes");
  return SetErrorCause("read", path_, EIO, "a record past its end");
}

bool RecordFile::Open(std::string_view dosPath, std::uint32_t recordSize, std::uint8_t openMode) {
  // The name as spelt first; only when no entry has it is the directory
  // searched for one that differs in case.
  Place place;
  if (!LocateAsNamed(dosPath, &place)) {
    ReportUnlocated("open", dosPath);
    return false;
  }
  return OpenResolved(place, recordSize, openMode, dosPath);
}

bool RecordFile::OpenHost(const std::string& hostPath, std::uint32_t recordSize,
                          std::uint8_t openMode) {
  if (!OpenResolved(Place{nullptr, hostPath, hostPath}, recordSize, openMode)) return false;
  struct stat st;
  if (::fstat(fd_, &st) == 0) NoteConfigurationOwner(hostPath, st.st_uid);
  return true;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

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

bool RecordFile::OpenResolved(const Place& at, std::uint32_t recordSize, std::uint8_t openMode,
                              std::string_view dosPath) {
  if (IsOpen()) Close();
  place_ = at;
  path_ = at.host;
  recordSize_ = recordSize == 0 ? 1 : recordSize;
  int planned = 0;
  if (FaultPlanned("open", path_, &planned)) return Fail("open", planned);
  // Never waited on: a FIFO or a device in a board file's place is refused
  // below, not opened for good.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
  std::vector<std::uint32_t> linkOwners;
  // A board file's link is followed beneath the drive's root only; the
  // configuration argument is the operator's own path.
  int fd = place_.directory != nullptr ? OpenPlace(place_, kFlags, 0, &linkOwners)
                                       : OpenAtWaiting(AT_FDCWD, path_.c_str(), kFlags);
  Place other;
  if (fd < 0 && errno == ENOENT && !dosPath.empty() && Locate(dosPath, false, &other) && other.host != path_) {
    place_ = other;
    path_ = other.host;
    fd = OpenPlace(place_, kFlags, 0, &linkOwners);
  }
  if (fd < 0 && errno == ELOOP && !LastOutside().empty()) {
    // A symbolic link: a board file is used only where it leads inside the
    // drive, so that a run can't be made to write elsewhere.
    ReportCause("open", path_, "a symbolic link to " + LastOutside() + " outside the drive");
    return Fail("open", ELOOP);
  }
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    // Refused to the board's owner: a file that is not the owner's says so.
    if ((error == EACCES || error == EPERM) && !dosPath.empty() && StartedPrivileged() && StatPlace(place_, &st) &&
        !Admissible(-1, st, linkOwners))
      return false;
    if (error == ENXIO && StatPlace(place_, &st) && !S_ISREG(st.st_mode)) {
      ReportCause("open", path_, NotRegularCause(st.st_mode));  // a socket, a device without its driver
      return Fail("open", error);
    }
    ReportFailure("open", error == ENOENT && !dosPath.empty() ? HostPathFor(dosPath) : path_, error);
    return Fail("open", error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return Fail("open", error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ReportCause("open", path_, NotRegularCause(st.st_mode));
    return Fail("open", S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  }
  // A file with no write permission at all is DOS's read-only file: a
  // read/write open fails, also for root.
  if ((st.st_mode & 0222) == 0) {
    ::close(fd);
    ReportFailure("open", path_, EACCES);
    return Fail("open", EACCES);
  }
  if (!dosPath.empty() && !Admissible(fd, st, linkOwners)) return false;
  // O_NONBLOCK only kept the open from waiting on a FIFO: a FUSE file system
  // may honour it on a regular file and answer a read or write with EAGAIN.
  // F_SETFL changes only the status flags, none of which a board file keeps.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail("open", error);
  }
  fd_ = fd;
  if (!Lock(openMode)) {
    const IoError failed = LastError();
    ::close(fd);
    fd_ = -1;
    return Fail(failed.operation, failed.error);
  }
  fd_ = -1;
  Attach(fd, false, OpenedIdentity(fd, st));
  return true;
}

bool RecordFile::Admissible(int fd, const struct stat& st, const std::vector<std::uint32_t>& linkOwners) {
  auto refuse = [&](const std::string& cause) {
    if (fd >= 0) ::close(fd);
    ReportCause("open", path_, cause);
    return Fail("open", EACCES);
  };
  // Two names of one file: whatever the run did through one it would do to
  // the other.
  for (const RecordFile* f = openFiles; f != nullptr; f = f->nextOpen_) {
    if (f == this || f->identity_.inode != static_cast<std::uint64_t>(st.st_ino) ||
        f->identity_.device != static_cast<std::uint64_t>(st.st_dev))
      continue;
    const std::string first = f->path_.substr(f->path_.find_last_of('/') + 1);
    const std::string second = path_.substr(path_.find_last_of('/') + 1);
    if (fd >= 0) ::close(fd);
    ReportCause("open", path_, first + " and " + second + " are one file");
    return Fail("open", EMLINK);
  }
  if (!StartedPrivileged()) return true;
  // As root, a link is followed only when it belongs to the owner of what
  // it leads to, and the run changes no file of a third user.
  for (std::uint32_t owner : linkOwners)
    if (owner != st.st_uid)
      return refuse("a symbolic link of " + UserCalled(owner) + " to a file of " + UserCalled(st.st_uid));
  std::uint32_t owner = 0;
  if (BoardOwner(&owner) && st.st_uid != owner)
    return refuse("it belongs to " + UserCalled(st.st_uid) + ", not to the board's owner, " + UserCalled(owner));
  return true;
}

void RecordFile::Attach(int fd, bool created, const FileIdentity& identity) {
  fd_ = fd;
  created_ = created;
  bufferWrites_ = created;
  readThrough_ = readScattered_ = false;
  identity_ = identity;
  written_ = FileIdentity{};
  if (created) HeldIdentity(fd, &written_);
  size_ = identity.size;
  pos_ = 0;
  windowStart_ = windowLength_ = dirtyLow_ = dirtyHigh_ = 0;
  windowSize_ = bytesRead_ = writebackFrom_ = 0;
  wroteInPlace_ = false;
  nextOpen_ = openFiles;
  prevOpen_ = nullptr;
  if (openFiles) openFiles->prevOpen_ = this;
  openFiles = this;
}

bool RecordFile::EnsureBuffer() {
  if (!buffer_) {
    bufferIsNew_ = created_;
    buffer_ = TakeBuffer(bufferIsNew_);
  }
  return true;
}

bool RecordFile::Create(std::string_view dosPath, std::uint32_t recordSize) {
  if (IsOpen()) Close();
  Place place;
  if (!Locate(dosPath, true, &place)) {
    ReportUnlocated("create", dosPath);
    return false;
  }
  place_ = place;
  path_ = place.host;
  recordSize_ = recordSize == 0 ? 1 : recordSize;
  int planned = 0;
  if (FaultPlanned("create", path_, &planned)) return Fail("create", planned);
  int fd = OpenPlace(place_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ReportFailure("create", path_, errno);
    return Fail("create", errno);
  }
  Attach(fd, true, FileIdentity{});
  return true;
}

bool RecordFile::CreateLike(std::string_view dosPath, std::uint32_t recordSize,
                            const FileAttributes& model) {
  if (IsOpen()) Close();
  Place place;
  // The directory is all that is looked up: the name is the model's, and an
  // entry in its place in other case stops the run before the backups go.
  if (!(model.name.empty() ? Locate(dosPath, true, &place) : LocateAsNamed(dosPath, &place))) {
    ReportUnlocated("create", dosPath);
    return false;
  }
  // The spelling of the file this one replaces.
  if (!model.name.empty()) {
    place.name = model.name;
    place.host = place.directory->host + "/" + model.name;
  }
  place_ = place;
  path_ = place.host;
  recordSize_ = recordSize == 0 ? 1 : recordSize;
  int planned = 0;
  if (FaultPlanned("create", path_, &planned)) return Fail("create", planned);
  // No permission bits until it is complete and flushed (SyncAndCloseBehind):
  // a board started meanwhile can't open it.
  const int dirFd = place_.directory->fd;
  int fd = OpenAtWaiting(dirFd, place_.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    ReportFailure("create", path_, errno);
    return Fail("create", errno);
  }
  fd_ = fd;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 || Fail("create", errno);
  if (ok && (st.st_uid != model.owner || st.st_gid != model.group) &&
      ::fchown(fd, model.owner, model.group) != 0)
    ok = Fail("create", errno);
  if (ok) ok = Lock(kOpenDenyAll);
  fd_ = -1;
  if (!ok) {
    const IoError failed = LastError();
    ReportFailure("create", path_, failed.error);
    ::close(fd);
    // Its own entry, if it is still the one made here.
    struct stat now;
    if (::fstatat(dirFd, place_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev && !PlannedToFail("delete", path_))
      ::unlinkat(dirFd, place_.name.c_str(), 0);
    return SetError("create", path_, failed.error);
  }
  Attach(fd, true, FileIdentity{});
  return true;
}

bool RecordFile::ReadAttributes(FileAttributes* attributes) const {
  struct stat st;
  if (!IsOpen() || ::fstat(fd_, &st) != 0) return SetError("stat", path_, IsOpen() ? errno : EBADF);
  attributes->owner = st.st_uid;
  attributes->group = st.st_gid;
  attributes->mode = st.st_mode & 07777;
  attributes->name = path_.substr(path_.find_last_of('/') + 1);
  return true;
}

bool RecordFile::GiveMode(std::uint32_t mode) {
  if (!IsOpen()) return Fail("chmod", EBADF);
  if (PlannedToFail("chmod", path_) || ::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
    const int error = errno;
    if (!KeepsNoModes(fd_, error)) return Fail("chmod", error);
  }
  return true;
}

bool RecordFile::Seek(std::uint64_t record) {
  if (!IsOpen()) return Fail("seek", EBADF);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  pos_ = record > kLimit / recordSize_ ? kLimit : record * recordSize_;
  return true;
}

bool RecordFile::WriteAt(const std::uint8_t* src, std::uint64_t n, std::uint64_t at) {
  const std::uint64_t end = std::max(written_.size, at + n);
  while (n > 0) {
    ssize_t w = PlannedToFail("write", path_) ? -1 : ::pwrite(fd_, src, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write", errno);
    }
    if (w == 0) return Fail("write", ENOSPC);
    src += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::uint64_t>(w);
  }
  // A new file as this program left it, for the checks before it is handed
  // to the board (one fstat per buffer written); longer than this program
  // made it, another process wrote to it.
  if (created_) {
    if (!HeldIdentity(fd_, &written_)) return Fail("stat", errno);
    if (written_.size != end) return WrittenByAnother();
  }
  return true;
}

bool RecordFile::WrittenByAnother() {
  Diagnostic(std::string(program_invocation_short_name) + ": " + path_ +
             " changed while this program wrote it (another process wrote to it); nothing of its conference was deleted");
  NoteCauseSaid(path_);
  return Fail("written", ESTALE);
}

bool RecordFile::FlushBuffer() {
  if (dirtyLow_ < dirtyHigh_ &&
      !WriteAt(buffer_.get() + (dirtyLow_ - windowStart_), dirtyHigh_ - dirtyLow_, dirtyLow_)) {
    // A failed write is not tried again, at a later flush or the close: what
    // it held is dropped, so the records it did not reach keep their old
    // bytes, and the window no longer stands for the file.
    const IoError failed = LastError();
    dirtyLow_ = dirtyHigh_ = 0;
    windowLength_ = 0;
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    return SetError(failed.operation, failed.path, failed.error);
  }
  if (dirtyHigh_ > 0) StartWriteback(dirtyHigh_);
  dirtyLow_ = dirtyHigh_ = 0;
  return true;
}

void RecordFile::StartWriteback(std::uint64_t writtenTo) {
  // Only a hint: a failure shows at the flush that follows.
  if (!(created_ || readThrough_) || writtenTo < writebackFrom_ + kWritebackStep) return;
  ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_),
                    static_cast<off_t>(writtenTo - writebackFrom_), SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = writtenTo;
}

bool RecordFile::ReadBytes(std::uint8_t* dst, std::uint64_t n, std::uint64_t* got) {
  *got = 0;
  EnsureBuffer();
  while (n > 0 && pos_ < size_) {
    const std::uint64_t windowEnd = windowStart_ + windowLength_;
    if (pos_ >= windowStart_ && pos_ < windowEnd) {
      std::uint64_t take = std::min(n, windowEnd - pos_);
      std::memcpy(dst, buffer_.get() + (pos_ - windowStart_), take);
      dst += take;
      n -= take;
      pos_ += take;
      *got += take;
      continue;
    }
    if (!FlushBuffer()) return false;
    if (n >= kDirectRead) {
      // Buffering a large read would only copy it twice.
      ssize_t r = PlannedToFail("read", path_) ? -1 : ::pread(fd_, dst, n, static_cast<off_t>(pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail("read", errno);
      }
      if (r == 0) break;
      dst += r;
      n -= static_cast<std::uint64_t>(r);
      pos_ += static_cast<std::uint64_t>(r);
      *got += static_cast<std::uint64_t>(r);
      bytesRead_ += static_cast<std::uint64_t>(r);
      continue;
    }
    // The file's first window is small. Each later one reads an eighth of
    // what the file has read so far (32 KiB at least), so a scan that stops
    // anywhere has read at most an eighth more than it used, or 32 KiB, and
    // a long one reads in large blocks. Run on backwards, the window doubles.
    std::uint64_t start = pos_;
    std::uint64_t length = kFirstWindow;
    if (readThrough_) length = kBufferSize;
    else if (readScattered_) length = n;
    else if (bytesRead_ > 0) length = std::clamp(bytesRead_ / 8, kLeastStep, kBufferSize);
    if (windowLength_ > 0 && pos_ < windowStart_ && pos_ + n <= windowStart_ &&
        windowStart_ - pos_ <= kBufferSize && !readScattered_) {
      length = std::min(kBufferSize, std::max(2 * windowSize_, windowStart_ - pos_));
      start = windowStart_ > length ? windowStart_ - length : 0;
    }
    length = std::max(length, n);
    windowSize_ = length;
    // What lies past the end can't come; asking would cost a read.
    if (start < size_) length = std::min(length, std::max(n, size_ - start));
    windowStart_ = start;
    windowLength_ = 0;
    while (windowLength_ < length) {
      ssize_t r = PlannedToFail("read", path_)
                      ? -1
                      : ::pread(fd_, buffer_.get() + windowLength_, length - windowLength_,
                                static_cast<off_t>(windowStart_ + windowLength_));
      if (r < 0) {
        if (errno == EINTR) continue;
        windowLength_ = 0;
        return Fail("read", errno);
      }
      if (r == 0) break;
      windowLength_ += static_cast<std::uint64_t>(r);
    }
    bytesRead_ += windowLength_;
    if (pos_ >= windowStart_ + windowLength_) break;
  }
  return true;
}

bool RecordFile::WriteBytes(const std::uint8_t* src, std::uint64_t n) {
  EnsureBuffer();
  if (!created_) wroteInPlace_ = true;
  if (!bufferWrites_) {
    // In place: straight to the file, so each write is checked where it is
    // made; the read window keeps what was written.
    if (!WriteAt(src, n, pos_)) {
      windowLength_ = 0;  // part of it may have reached the file
      return false;
    }
    std::uint64_t windowEnd = windowStart_ + windowLength_;
    std::uint64_t lo = std::max(pos_, windowStart_), hi = std::min(pos_ + n, windowEnd);
    if (lo < hi) std::memcpy(buffer_.get() + (lo - windowStart_), src + (lo - pos_), hi - lo);
    pos_ += n;
    size_ = std::max(size_, pos_);
    return true;
  }
  std::uint64_t windowEnd = windowStart_ + windowLength_;
  const std::uint64_t capacity = bufferIsNew_ ? kNewFileBufferSize : kBufferSize;
  bool fits = pos_ >= windowStart_ && pos_ <= windowEnd && pos_ + n <= windowStart_ + capacity;
  if (!fits) {
    if (!FlushBuffer()) return false;
    if (n >= capacity) {
      windowLength_ = 0;
      if (!WriteAt(src, n, pos_)) return false;
      pos_ += n;
      size_ = std::max(size_, pos_);
      StartWriteback(pos_);
      return true;
    }
    windowStart_ = pos_;
    windowLength_ = 0;
  }
  std::memcpy(buffer_.get() + (pos_ - windowStart_), src, n);
  std::uint64_t lo = pos_, hi = pos_ + n;
  if (dirtyLow_ == dirtyHigh_) {
    dirtyLow_ = lo;
    dirtyHigh_ = hi;
  } else if (lo <= dirtyHigh_ && hi >= dirtyLow_) {
    dirtyLow_ = std::min(dirtyLow_, lo);
    dirtyHigh_ = std::max(dirtyHigh_, hi);
  } else {
    // Not adjacent: what lies between is not ours to write.
    std::uint64_t keepLow = lo, keepHigh = hi;
    if (!FlushBuffer()) return false;
    dirtyLow_ = keepLow;
    dirtyHigh_ = keepHigh;
  }
  pos_ = hi;
  windowLength_ = std::max(windowLength_, hi - windowStart_);
  size_ = std::max(size_, pos_);
  return true;
}

bool RecordFile::Read(void* record) {
  if (!IsOpen()) return Fail("read", EBADF);
  if (pos_ + recordSize_ > size_) return FailPastEnd();
  std::uint64_t got = 0;
  if (!ReadBytes(static_cast<std::uint8_t*>(record), recordSize_, &got)) return false;
  if (got != recordSize_) return Fail("read", EIO);
  return true;
}

bool RecordFile::ReadView(const std::uint8_t** record) {
  if (!IsOpen()) return Fail("read", EBADF);
  if (pos_ + recordSize_ > size_) return FailPastEnd();
  // Inside the read window: no copy.
  if (buffer_ && pos_ >= windowStart_ && pos_ + recordSize_ <= windowStart_ + windowLength_ &&
      !(dirtyLow_ < dirtyHigh_)) {
    *record = buffer_.get() + (pos_ - windowStart_);
    pos_ += recordSize_;
    return true;
  }
  if (!record_) record_.reset(new std::uint8_t[recordSize_]);
  std::uint64_t got = 0;
  if (!ReadBytes(record_.get(), recordSize_, &got)) return false;
  if (got != recordSize_) return Fail("read", EIO);
  *record = record_.get();
  return true;
}

bool RecordFile::ReadViews(const std::uint8_t** records, std::uint64_t* count) {
  *count = 0;
  // Whole records the window holds from the position on, dirty bytes aside.
  if (IsOpen() && buffer_ && pos_ >= windowStart_ && !(dirtyLow_ < dirtyHigh_)) {
    const std::uint64_t windowEnd = std::min(windowStart_ + windowLength_, size_);
    const std::uint64_t whole = pos_ < windowEnd ? (windowEnd - pos_) / recordSize_ : 0;
    if (whole > 0) {
      *records = buffer_.get() + (pos_ - windowStart_);
      *count = whole;
      pos_ += whole * recordSize_;
      return true;
    }
  }
  // Else one, as ReadView reads it.
  if (!ReadView(records)) return false;
  *count = 1;
  return true;
}

bool RecordFile::ReadBlock(void* buffer, std::uint32_t count, std::uint32_t* moved) {
  *moved = 0;
  if (!IsOpen()) return Fail("read", EBADF);
  std::uint64_t available = pos_ < size_ ? (size_ - pos_) / recordSize_ : 0;
  std::uint64_t want = std::min<std::uint64_t>(count, available) * recordSize_;
  std::uint64_t got = 0;
  if (!ReadBytes(static_cast<std::uint8_t*>(buffer), want, &got)) return false;
  *moved = static_cast<std::uint32_t>(got / recordSize_);
  return true;
}

bool RecordFile::Write(const void* record) {
  if (!IsOpen()) return Fail("write", EBADF);
  return WriteBytes(static_cast<const std::uint8_t*>(record), recordSize_);
}

bool RecordFile::WriteBlock(const void* buffer, std::uint32_t count, std::uint32_t* moved) {
  *moved = 0;
  if (!IsOpen()) return Fail("write", EBADF);
  if (!WriteBytes(static_cast<const std::uint8_t*>(buffer),
                  static_cast<std::uint64_t>(count) * recordSize_))
    return false;
  *moved = count;
  return true;
}

bool RecordFile::WriteWithin(std::uint64_t record, std::uint32_t offset, const void* bytes, std::uint32_t n) {
  if (!IsOpen()) return Fail("write", EBADF);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  if (offset > recordSize_ || n > recordSize_ - offset || record > kLimit / recordSize_) return Fail("write", EINVAL);
  if (!FlushBuffer()) return false;
  if (!created_) wroteInPlace_ = true;
  const std::uint64_t at = record * recordSize_ + offset;
  const auto* src = static_cast<const std::uint8_t*>(bytes);
  if (!WriteAt(src, n, at)) {
    windowLength_ = 0;  // part of it may have reached the file
    return false;
  }
  // The read window keeps what was written.
  const std::uint64_t windowEnd = windowStart_ + windowLength_;
  const std::uint64_t lo = std::max(at, windowStart_), hi = std::min(at + n, windowEnd);
  if (buffer_ && lo < hi) std::memcpy(buffer_.get() + (lo - windowStart_), src + (lo - at), hi - lo);
  size_ = std::max(size_, at + n);
  return true;
}

bool RecordFile::Sync() {
  if (!FlushForSync()) return false;
  const int error = SyncFlushed();
  return error == 0 || Fail("sync", error);
}

bool SyncTogether(const std::vector<RecordFile*>& files) {
  for (RecordFile* file : files)
    if (!file->FlushForSync()) return false;
  // Made at once, the flushes share the journal's commits and the drive's.
  std::vector<int> errors(files.size(), 0);
  Together(files.size(), [&files, &errors](std::size_t i) { errors[i] = files[i]->SyncFlushed(); });
  for (std::size_t i = 0; i < files.size(); ++i)
    if (errors[i] != 0) return files[i]->Fail("sync", errors[i]);
  return true;
}

bool RecordFile::FlushForSync() {
  if (!IsOpen()) return Fail("sync", EBADF);
  return FlushBuffer();
}

int RecordFile::SyncFlushed() {
  if (PlannedToFail("sync", path_) || ::fsync(fd_) != 0) return errno;
  wroteInPlace_ = false;  // on the disk: the close needn't flush again
  return 0;
}

bool RecordFile::Close() {
  if (!IsOpen()) return Fail("close", EBADF);
  record_.reset();
  bool ok = FlushBuffer();
  if (ok && wroteInPlace_ && (PlannedToFail("sync", path_) || ::fsync(fd_) != 0)) ok = Fail("sync", errno);
  // The descriptor goes whatever the close says, as the system's close lets it go.
  const bool planned = PlannedToFail("close", path_);
  const int error = errno;
  if ((::close(fd_) != 0 || planned) && ok) ok = Fail("close", planned ? error : errno);
  Detach();
  return ok;
}

void RecordFile::Detach() {
  fd_ = -1;
  if (prevOpen_) prevOpen_->nextOpen_ = nextOpen_;
  else openFiles = nextOpen_;
  if (nextOpen_) nextOpen_->prevOpen_ = prevOpen_;
  nextOpen_ = prevOpen_ = nullptr;
  windowLength_ = 0;
  GiveBackBuffer(std::move(buffer_), bufferIsNew_);
}

bool RecordFile::Rest() {
  if (!IsOpen()) return Fail("flush", EBADF);
  const bool ok = FlushBuffer();
  windowLength_ = 0;
  if (ok) GiveBackBuffer(std::move(buffer_), bufferIsNew_);
  return ok;
}

bool RecordFile::SyncAndCloseBehind(std::uint32_t mode) {
  if (!IsOpen()) return Fail("sync", EBADF);
  if (!FlushBuffer()) return false;
  // What the last write left, for the checks before its mode and before the
  // backups go; a size other than the one written means another writer.
  FileIdentity now;
  if (!HeldIdentity(fd_, &now)) return Fail("stat", errno);
  if (now.size != size_ || !SameIdentity(written_, now)) return WrittenByAnother();
  dos::SyncAndCloseBehind(fd_, place_, mode, written_);
  Detach();
  return true;
}

bool RecordFile::Unchanged() const {
  FileIdentity held, named;
  return IsOpen() && HeldIdentity(fd_, &held) && NamedIdentity(place_, &named) && SameIdentity(identity_, held) &&
         SameIdentity(identity_, named);
}

bool RecordFile::TakeRenamedIdentity() {
  FileIdentity now;
  if (!IsOpen() || !HeldIdentity(fd_, &now) || !SameAcrossRename(identity_, now)) return false;
  identity_ = now;
  return true;
}

void RecordFile::VerifyBehind() { dos::VerifyBehind(fd_, place_, identity_); }

bool RecordFile::SoleName() const {
  struct stat st;
  if (!IsOpen() || !StartedPrivileged() || ::fstat(fd_, &st) != 0 || st.st_nlink <= 1) return true;
  // Rewritten in place, it would change what its other names stand for.
  ReportCause("change", path_, "the file has " + std::to_string(st.st_nlink - 1) +
                                   (st.st_nlink == 2 ? " other name" : " other names") + " (hard links)");
  return SetError("open", path_, EMLINK);
}

void RecordFile::CloseBehind() {
  if (!IsOpen()) return;
  dos::CloseBehind(fd_, path_);
  Detach();
}

std::uint64_t RecordFile::AllocatedBytes() const {
  struct stat st;
  if (!IsOpen() || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void RecordFile::Salvage() {
  if (!IsOpen()) return;
  FlushBuffer();
  if (wroteInPlace_ && !PlannedToFail("sync", path_)) ::fsync(fd_);
}

void FollowRename(const Place& from, const Place& to) {
  for (RecordFile* f = openFiles; f != nullptr; f = f->nextOpen_) {
    if (f->place_.directory != from.directory || f->place_.name != from.name) continue;
    f->place_ = to;
    f->path_ = to.host;
  }
}

void SalvageOpenFiles() {
  // Flushes and deletes under way are let finish; a failure among them
  // changes nothing more.
  WaitBehind();
  SalvageOpenFilesNow();
}

void SalvageOpenFilesNow() {
  for (RecordFile* f = openFiles; f != nullptr; f = f->nextOpen_) f->Salvage();
}

}  // namespace dos
