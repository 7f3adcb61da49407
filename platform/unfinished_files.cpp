// What recovery needs of a conference that a pack left part way: the new
// files it made before they got their permission bits, and whether two of
// the conference's names are one file.
#include <dirent.h>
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

bool OnlyTwoNamesOfOneFile(std::string_view firstDosPath, std::string_view secondDosPath) {
  Place first, second;
  struct stat a, b;
  return Resolve(firstDosPath, &first) && Resolve(secondDosPath, &second) &&
         ::fstatat(first.directory->fd, first.name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(second.directory->fd, second.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(a.st_mode) &&
         S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == 2;
}

bool ModeOf(std::string_view dosPath, std::uint32_t* mode) {
  Place place;
  struct stat st;
  if (!ResolveQuietly(dosPath, &place) || !StatPlace(place, &st) || !S_ISREG(st.st_mode)) return false;
  *mode = st.st_mode & 07777;
  return true;
}

namespace {

// The entry of a directory (its descriptor, kept) equal to the name ignoring
// case; empty when none. False when it can't be read.
bool EntryNamed(int directory, std::string_view name, std::string* entry) {
  entry->clear();
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  std::vector<ListedEntry> entries;
  const bool read = ReadEntries(dir, &entries) == 0;
  ::closedir(dir);
  for (const ListedEntry& listed : entries)
    if (EqualIgnoringCase(listed.name, name)) *entry = listed.name;
  return read;
}

SetAsideOutcome Failed(const char* operation, const std::string& path, int error) {
  ReportFailure(operation, path, error);
  SetError(operation, path, error);
  return SetAsideOutcome::kFailed;
}

}  // namespace

SetAsideOutcome SetAside(std::string_view dosPath, std::string_view directoryName) {
  Place place;
  if (!Resolve(dosPath, &place)) return Failed("rename", HostPathFor(dosPath), ENOENT);
  const int parent = place.directory->fd;
  const std::string& parentHost = place.directory->host;
  std::string spelling;
  if (!EntryNamed(parent, directoryName, &spelling)) return Failed("list", parentHost, errno);
  const std::string name = spelling.empty() ? std::string(directoryName) : spelling;
  const std::string host = parentHost + "/" + name;
  if (spelling.empty()) {
    // Only its owner may look into what is set aside there.
    if (PlannedToFail("create", host) || ::mkdirat(parent, name.c_str(), 0700) != 0)
      return Failed("create", host, errno);
    if (PlannedToFail("sync", parentHost) || ::fsync(parent) != 0) return Failed("sync", parentHost, errno);
  }
  const int directory = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return SetAsideOutcome::kNotADirectory;
    return Failed("open", host, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{directory};
  std::string twin;
  if (!EntryNamed(directory, place.name, &twin)) return Failed("list", host, errno);
  if (!twin.empty()) return SetAsideOutcome::kNameTaken;
  const std::string to = host + "/" + place.name;
  if (PlannedToFail("rename", place.host)) return Failed("rename", place.host, errno);
  int rc = ::renameat2(parent, place.name.c_str(), directory, place.name.c_str(), RENAME_NOREPLACE);
  // Where the flag is refused: the listing above showed no entry of that name.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
    rc = ::renameat(parent, place.name.c_str(), directory, place.name.c_str());
  if (rc != 0) return Failed("rename", place.host + " to " + to, errno);
  // Its new name lasts before its old one goes for good.
  if (PlannedToFail("sync", host) || ::fsync(directory) != 0) return Failed("sync", host, errno);
  if (PlannedToFail("sync", parentHost) || ::fsync(parent) != 0) return Failed("sync", parentHost, errno);
  return SetAsideOutcome::kMoved;
}

}  // namespace dos
