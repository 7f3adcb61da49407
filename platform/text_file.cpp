#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {

TextFile::~TextFile() {
  if (IsOpen()) Close();
}

// The log is opened where the program is started, a place that others may
// write: what is there is used only when it is plainly the log.
bool TextFile::OpenChecked(const Place& place, bool create) {
  const std::string& host = place.host;
  const int at = place.directory->fd;
  const char* name = place.name.c_str();
  const char* operation = create ? "create" : "open";
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  throughLink_ = false;
  int fd = OpenAtWaiting(at, name, flags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link is followed only when this user made it, so that
    // nobody else can send the session into a file of their choosing; a
    // dangling one of another user is not created either.
    struct stat link;
    if (::fstatat(at, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return SetError(operation, host, errno);
    if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
      refused_ = true;
      ReportCause(operation, host,
                  "a symbolic link that belongs to user " + std::to_string(link.st_uid) +
                      ", not to the user this program runs as");
      return SetError(operation, host, ELOOP);
    }
    fd = OpenAtWaiting(at, name, flags, 0666);
    throughLink_ = true;
    struct stat again;
    if (fd >= 0 && (::fstatat(at, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != link.st_ino ||
                    again.st_dev != link.st_dev || again.st_uid != link.st_uid)) {
      ::close(fd);
      refused_ = true;
      ReportCause(operation, host, "replaced while it was opened");
      return SetError(operation, host, ELOOP);
    }
  }
  if (fd < 0) {
    const int error = errno;
    // A FIFO that nobody reads, a directory: never the log.
    struct stat st;
    if ((error == ENXIO || error == EISDIR || error == EWOULDBLOCK) && ::fstatat(at, name, &st, 0) == 0 &&
        !S_ISREG(st.st_mode)) {
      refused_ = true;
      ReportCause(operation, host, NotRegularCause(st.st_mode));
      return SetError(operation, host, error);
    }
    if (create) ReportFailure(operation, host, error);  // the open's failure leads to the create
    return SetError(operation, host, error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return SetError(operation, host, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refused_ = true;
    ReportCause(operation, host, NotRegularCause(st.st_mode));
    return SetError(operation, host, EACCES);
  }
  // Written as any file from here on.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0 || (create && ::ftruncate(fd, 0) != 0)) {
    const int error = errno;
    ::close(fd);
    ReportFailure(operation, host, error);
    return SetError(operation, host, error);
  }
  fd_ = fd;
  return true;
}

bool TextFile::OpenAppend(std::string_view dosPath) {
  refused_ = false;
  Place place;
  if (!Locate(dosPath, false, &place)) return false;
  path_ = place.host;
  int planned = 0;
  if (FaultPlanned("logopen", path_, &planned)) return SetError("open", path_, planned);
  return OpenChecked(place, false);
}

bool TextFile::Create(std::string_view dosPath) {
  if (refused_) return false;  // said already
  Place place;
  if (!Locate(dosPath, true, &place)) return false;
  path_ = place.host;
  int planned = 0;
  if (FaultPlanned("logopen", path_, &planned)) return SetError("create", path_, planned);
  return OpenChecked(place, true);
}

bool TextFile::IsNoneOf(std::string_view dosDirectory, const std::string& hostFile, std::vector<std::string>* listed) {
  struct stat self, st;
  if (!IsOpen() || ::fstat(fd_, &self) != 0) return true;
  std::string same;
  if (::stat(hostFile.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino)
    same = hostFile;
  Place place;
  std::string directory;
  DIR* dir = nullptr;
  if (same.empty() && ResolveQuietly(std::string(dosDirectory) + "X", &place)) {
    directory = place.directory->host;
    const int listing = ::openat(place.directory->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr && listing >= 0) ::close(listing);
  }
  // The look for the main directory may have listed it a moment ago.
  std::vector<ListedEntry> entries;
  struct stat directoryStat;
  bool readThrough = false;
  if (dir != nullptr)
    readThrough = (::fstat(::dirfd(dir), &directoryStat) == 0 && TakeLastScan(directoryStat, &entries)) ||
                  ReadEntries(dir, &entries) == 0;
  const std::string ownName = path_.substr(path_.find_last_of('/') + 1);
  for (const ListedEntry& entry : entries) {
    if (EqualIgnoringCase(entry.name, ownName)) continue;
    // A log of one name, opened by it, can only be reached through a link:
    // the board's plain files need no look (a start that opens hundreds of
    // files has no time for one more call each).
    if (!throughLink_ && self.st_nlink == 1 && entry.type != DT_LNK && entry.type != DT_UNKNOWN) continue;
    // Through a link as well: a board file reached by one is still that file.
    if (::fstatat(::dirfd(dir), entry.name.c_str(), &st, 0) == 0 && st.st_dev == self.st_dev &&
        st.st_ino == self.st_ino) {
      same = directory + "/" + entry.name;
      break;
    }
  }
  if (dir != nullptr) ::closedir(dir);
  if (listed != nullptr && readThrough)
    for (ListedEntry& entry : entries) listed->push_back(std::move(entry.name));
  if (same.empty()) return true;
  ReportCause("write", path_, "it is the board's file " + same);
  ::close(fd_);
  fd_ = -1;
  return SetError("write", path_, EACCES);
}

bool TextFile::WriteLine(std::string_view bytes) {
  if (!IsOpen()) return SetError("write", path_, EBADF);
  int planned = 0;
  if (FaultPlanned("logwrite", path_, &planned)) return SetError("write", path_, planned);
  std::string line(bytes);
  line += "\r\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SetError("write", path_, errno);
    }
    if (w == 0) return SetError("write", path_, ENOSPC);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

bool TextFile::Close() {
  if (!IsOpen()) return SetError("close", path_, EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || SetError("close", path_, errno);
}

}  // namespace dos
