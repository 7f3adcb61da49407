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
#include "record_buffers.h"

namespace dos {
namespace {

RecordFile* openFiles = nullptr;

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
  InParallel(files.size(), [&files, &errors](std::size_t i) { errors[i] = files[i]->SyncFlushed(); });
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
