// Drive letters mapped to host directories, held open as descriptors for the
// run: every board path is looked up from them, one component at a time,
// never through a host path string that another process could change.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

thread_local IoError lastError;  // each thread its own
// A diagnostic usually comes right before the failure it explains is recorded.
thread_local std::string causeSaidFor;
thread_local std::string lastOutside;  // where the last link that left its drive led

// How many symbolic links one look may follow, as the kernel allows.
constexpr int kMostLinks = 40;

struct DriveState {
  std::string configDirectory;  // host directory of the configuration file
  std::string configName;       // its name there
  std::string mainDirectory;    // DOS path from the configuration
  bool configOwnerKnown = false;
  uid_t configOwner = 0;
  std::map<char, HeldDirectory*> roots;  // nullptr: unmapped
  std::map<char, bool> reported;
  // Why a drive could not be inferred, for its one line.
  std::map<char, std::string> unmappedWhy;
  // Directories opened so far, by the directory they are in and their name.
  std::map<std::pair<const HeldDirectory*, std::string>, HeldDirectory*> subdirectories;
  std::deque<HeldDirectory> held;  // never moved: steps behind keep pointers
};
DriveState drives;
// The work behind follows a link while the program's thread looks up more:
// the directories held and their index are shared.
std::mutex heldLock;
// A look that must not be the first one the operator hears of: nothing said,
// nothing remembered.
bool quiet = false;

bool HasDrive(std::string_view dosPath) {
  return dosPath.size() >= 2 && dosPath[1] == ':' &&
         ((dosPath[0] >= 'A' && dosPath[0] <= 'Z') || (dosPath[0] >= 'a' && dosPath[0] <= 'z'));
}

// Components of a DOS path after any drive, with "." dropped and ".." never
// climbing above the start.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  auto finish = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path) {
    if (c == '\\' || c == '/') finish();
    else part.push_back(c);
  }
  finish();
  return parts;
}

// The components of a link's target as written, "." dropped.
std::vector<std::string> LinkComponents(const std::string& target) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : target + "/") {
    if (c != '/') {
      part.push_back(c);
      continue;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  }
  return parts;
}

// The last directory looked through in full, for one more look right after.
struct Scan {
  FileIdentity directory;
  std::vector<ListedEntry> entries;
};
Scan lastScan;

HeldDirectory* Keep(int fd, std::string host, HeldDirectory* parent, char drive) {
  const std::lock_guard<std::mutex> hold(heldLock);
  drives.held.push_back(HeldDirectory{fd, std::move(host), parent, drive});
  return &drives.held.back();
}

void CloseHeld() {
  const std::lock_guard<std::mutex> hold(heldLock);
  for (HeldDirectory& d : drives.held)
    if (d.fd >= 0) ::close(d.fd);
  drives.held.clear();
  drives.subdirectories.clear();
}

// The entry of a directory that is this name, exactly or ignoring case.
bool FindEntry(const HeldDirectory* directory, const std::string& name, std::string* found) {
  struct stat st;
  if (::fstatat(directory->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *found = name;
    return true;
  }
  std::vector<ListedEntry> entries;
  const int error = ListHeld(directory, &entries, &st);
  const bool whole = error == 0;
  lastScan.entries = std::move(entries);
  lastScan.directory = whole ? IdentityOf(st) : FileIdentity{};
  for (const ListedEntry& entry : lastScan.entries) {
    if (!EqualIgnoringCase(entry.name, name)) continue;
    *found = entry.name;
    if (!whole) lastScan = Scan{};
    return true;
  }
  if (!whole) lastScan = Scan{};
  return false;
}

// The target of a link as the programs may follow it: beneath the drive's
// root, each step taken with O_NOFOLLOW. *directory and *name become an
// entry that is no link (or is missing); false, errno ELOOP and lastOutside
// set, when the link leads outside its drive or the links go round. Each
// link's owner is added to owners.
bool FollowBeneath(HeldDirectory** directory, std::string* name, std::vector<uid_t>* owners, int* hops);

HeldDirectory* RootOf(const HeldDirectory* directory) {
  const HeldDirectory* d = directory;
  while (d->parent != nullptr) d = d->parent;
  return const_cast<HeldDirectory*>(d);
}

// A subdirectory of a held directory, opened once for the run; a link in its
// place is followed beneath the drive's root.
HeldDirectory* Subdirectory(HeldDirectory* directory, const std::string& name, std::vector<uid_t>* owners, int* hops) {
  if (name == "..") {
    if (directory->parent == nullptr) {
      lastOutside = RealPathOf(directory->host + "/..");
      errno = ELOOP;
      return nullptr;
    }
    return directory->parent;
  }
  const auto key = std::make_pair(static_cast<const HeldDirectory*>(directory), name);
  {
    const std::lock_guard<std::mutex> hold(heldLock);
    auto known = drives.subdirectories.find(key);
    if (known != drives.subdirectories.end()) return known->second;
  }
  HeldDirectory* in = directory;
  std::string entry = name;
  std::vector<uid_t> linkOwners;
  for (;;) {
    const int fd = ::openat(in->fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (StartedPrivileged() && !linkOwners.empty() && ::fstat(fd, &st) == 0) {
        for (uid_t owner : linkOwners) {
          if (owner == st.st_uid) continue;
          ::close(fd);
          lastOutside = "";
          errno = EPERM;
          return nullptr;
        }
      }
      if (owners != nullptr) owners->insert(owners->end(), linkOwners.begin(), linkOwners.end());
      HeldDirectory* opened = Keep(fd, directory->host + "/" + name, in, directory->drive);
      const std::lock_guard<std::mutex> hold(heldLock);
      // The first one made, when two threads looked at once.
      return drives.subdirectories.emplace(key, opened).first->second;
    }
    struct stat st;
    if ((errno != ELOOP && errno != ENOTDIR) || ::fstatat(in->fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return nullptr;
    }
    if (!FollowBeneath(&in, &entry, &linkOwners, hops)) return nullptr;
  }
}

bool FollowBeneath(HeldDirectory** directory, std::string* name, std::vector<uid_t>* owners, int* hops) {
  for (;;) {
    struct stat st;
    if (::fstatat((*directory)->fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return true;
    if (++*hops > kMostLinks) {
      lastOutside = "";
      errno = ELOOP;
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::readlinkat((*directory)->fd, name->c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return true;  // replaced meanwhile: what the open meets tells
    const std::string target(buffer, static_cast<std::size_t>(n));
    owners->push_back(st.st_uid);
    const std::string linkHost = (*directory)->host + "/" + *name;
    HeldDirectory* at = *directory;
    std::vector<std::string> parts = LinkComponents(target);
    if (!target.empty() && target[0] == '/') {
      // A host path: inside the drive only when it names the drive's root
      // as the drive was given or as it resolves.
      HeldDirectory* root = RootOf(at);
      std::vector<std::string> rest;
      bool inside = false;
      for (const std::string& rootName : {root->host, RealPathOf(root->host)}) {
        const std::vector<std::string> prefix = LinkComponents(rootName);
        if (rootName.empty() || prefix.size() > parts.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < prefix.size(); ++i) same = prefix[i] == parts[i];
        if (!same) continue;
        rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()), parts.end());
        inside = true;
        break;
      }
      if (!inside) {
        lastOutside = RealPathOf(linkHost);
        if (lastOutside.empty()) lastOutside = target;
        errno = ELOOP;
        return false;
      }
      at = root;
      parts = rest;
    }
    if (parts.empty()) parts.push_back(".");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      HeldDirectory* next = Subdirectory(at, parts[i], owners, hops);
      if (next == nullptr) {
        if (errno == ELOOP && lastOutside.empty()) lastOutside = RealPathOf(linkHost);
        return false;
      }
      at = next;
    }
    const std::string& last = parts.back();
    if (last == "..") {
      if (at->parent == nullptr) {
        lastOutside = RealPathOf(linkHost);
        errno = ELOOP;
        return false;
      }
      at = at->parent;
      *name = ".";
    } else {
      *name = last;
    }
    *directory = at;
  }
}

// The drive's directory named by a variable, or found above the
// configuration: kept for the run.
HeldDirectory* HoldRoot(int fd, const std::string& host, char letter) { return Keep(fd, host, nullptr, letter); }

// Whether the main directory's path, looked up from this directory, is a
// directory (with its user file, when asked); a probe that keeps nothing.
bool Probe(int from, const std::vector<std::string>& parts, const char* file) {
  int fd = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  HeldDirectory probe{fd, "", nullptr, '\0'};
  bool ok = true;
  for (const std::string& part : parts) {
    std::string found;
    const Scan kept = lastScan;
    ok = FindEntry(&probe, part, &found);
    lastScan = kept;
    if (!ok) break;
    const int next = ::openat(probe.fd, found.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(probe.fd);
    probe.fd = next;
    if (next < 0) return false;
  }
  if (ok && file != nullptr) {
    std::string found;
    const Scan kept = lastScan;
    ok = FindEntry(&probe, file, &found);
    lastScan = kept;
  }
  ::close(probe.fd);
  return ok;
}

}  // namespace

bool SetError(const char* operation, const std::string& path, int error) {
  // Passed on by a caller, the same failure stays said.
  const bool again = lastError.said && lastError.error == error && lastError.path == path;
  const bool named = !path.empty() && causeSaidFor.starts_with(path);
  causeSaidFor.clear();
  lastError.operation = operation;
  lastError.path = path;
  lastError.error = error;
  lastError.said = again || named;
  if (!again) lastError.cause.clear();
  errno = error;
  return false;
}

const IoError& LastError() { return lastError; }

const std::string& LastOutside() { return lastOutside; }
bool SetErrorCause(const char* operation, const std::string& path, int error, const std::string& cause) {
  SetError(operation, path, error);
  lastError.cause = cause;
  return false;
}

void NoteCauseSaid(const std::string& hostPath) {
  lastError.said = true;
  causeSaidFor = hostPath;
}

void NoteLineSaid() { lastError.said = true; }

void ReportLastFailure() {
  const IoError& e = lastError;
  // A path that led nowhere is said by the operation that needed it.
  if (e.said || e.error == 0 || std::string_view(e.operation) == "resolve") return;
  const std::string_view operation = e.operation;
  const char* words = operation == "chmod" ? "set the mode of" : operation == "flush" ? "write" : e.operation;
  if (!e.cause.empty()) ReportCause(words, e.path, e.cause);
  else ReportFailure(words, e.path, e.error);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

std::string ParentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RealPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string result(real);
  std::free(real);
  return result;
}

int ListHeld(const HeldDirectory* directory, std::vector<ListedEntry>* entries, struct stat* st) {
  entries->clear();
  // A description of its own: the held one keeps no reading position.
  const int fd = ::openat(directory->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int error = ReadEntries(dir, entries);
  if (error == 0 && st != nullptr && ::fstat(::dirfd(dir), st) != 0) error = errno;
  ::closedir(dir);
  return error;
}

namespace {

// Rule 2: the nearest ancestor of the configuration file's directory under
// which the main directory exists, through directories of the
// configuration's owner only, never the host's root.
HeldDirectory* InferredRoot(char letter, std::string* why) {
  if (drives.configDirectory.empty() || !HasDrive(drives.mainDirectory) ||
      UpperAscii(drives.mainDirectory[0]) != letter)
    return nullptr;
  const std::vector<std::string> parts = Components(drives.mainDirectory.substr(2));
  std::string host = RealPathOf(drives.configDirectory);
  int fd = ::open(drives.configDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || host.empty()) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  struct stat hostRoot, st;
  if (::stat("/", &hostRoot) != 0) hostRoot = {};
  if (!drives.configOwnerKnown) {
    drives.configOwnerKnown = ::fstatat(fd, drives.configName.c_str(), &st, 0) == 0;
    drives.configOwner = st.st_uid;
    if (!drives.configOwnerKnown) {
      ::close(fd);
      return nullptr;
    }
  }
  for (;;) {
    if (::fstat(fd, &st) != 0) break;
    if (st.st_dev == hostRoot.st_dev && st.st_ino == hostRoot.st_ino) {
      *why = "the search above the configuration file reached " + std::string("/");
      break;
    }
    if (st.st_uid != drives.configOwner) {
      *why = "the search above the configuration file stopped at " + host +
             ", which does not belong to the configuration file's owner";
      break;
    }
    if (Probe(fd, parts, nullptr)) return HoldRoot(fd, host, letter);
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    if (fd < 0) return nullptr;
    host = ParentDirectory(host);
  }
  ::close(fd);
  return nullptr;
}

std::string DirectoryOf(const char* variable) {
  std::string result = variable;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace

HeldDirectory* DriveRootDirectory(char letter) {
  letter = UpperAscii(letter);
  auto known = drives.roots.find(letter);
  if (known != drives.roots.end()) return known->second;
  const std::string variable = std::string("TALDOR_DRIVE_") + letter;
  const char* mapped = std::getenv(variable.c_str());
  HeldDirectory* result = nullptr;
  std::string why;
  if (mapped != nullptr && *mapped != '\0') {
    const std::string named = DirectoryOf(mapped);
    const int fd = ::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (quiet) return nullptr;
      Diagnostic(std::string(program_invocation_short_name) + ": " + variable + " names " + named + ", which is not an existing directory");
      drives.reported[letter] = true;
    } else {
      result = HoldRoot(fd, named, letter);
      std::string ignored;
      HeldDirectory* inferred = InferredRoot(letter, &ignored);
      struct stat a, b;
      std::vector<std::string> parts = Components(drives.mainDirectory.size() > 2 ? drives.mainDirectory.substr(2) : "");
      if (inferred != nullptr && ::fstat(inferred->fd, &a) == 0 && ::fstat(fd, &b) == 0 &&
          (a.st_dev != b.st_dev || a.st_ino != b.st_ino) && Probe(inferred->fd, parts, "USERS.DAT")) {
        if (quiet) return nullptr;
        // A variable left from another board must not make a run change that one.
        Diagnostic(std::string(program_invocation_short_name) + ": " + variable + " names " + named + ", but the configuration file lies on the board whose drive " +
                   letter + ": is " + inferred->host + "; set " + variable + " to that directory or unset it");
        drives.reported[letter] = true;
        result = nullptr;
      }
    }
  } else {
    result = InferredRoot(letter, &why);
  }
  // A quiet look keeps only a mapping found: an unmapped drive is still to
  // be said by the first real use.
  if (quiet && result == nullptr) return nullptr;
  drives.roots[letter] = result;
  if (result == nullptr) drives.unmappedWhy[letter] = why;
  return result;
}

std::vector<std::string> MappedDriveRoots() {
  std::vector<std::string> roots;
  for (const auto& [letter, held] : drives.roots)
    if (held != nullptr) roots.push_back(held->host);
  return roots;
}

bool DriveRoot(char letter, std::string* root) {
  const HeldDirectory* held = DriveRootDirectory(letter);
  if (held == nullptr) return false;
  *root = held->host;
  return true;
}

int ReadEntries(DIR* dir, std::vector<ListedEntry>* entries) {
  entries->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries->push_back({entry->d_name, entry->d_type});
  }
  return errno;
}

bool TakeLastScan(const struct stat& directory, std::vector<ListedEntry>* entries) {
  const bool same = lastScan.directory.inode != 0 && lastScan.directory == IdentityOf(directory);
  if (same) *entries = std::move(lastScan.entries);
  lastScan = Scan{};
  return same;
}

namespace {
// The owner of the configuration file as it was opened and read.
std::string notedConfig;
uid_t notedOwner = 0;
}  // namespace

void NoteConfigurationOwner(const std::string& hostPath, std::uint32_t owner) {
  notedConfig = hostPath;
  notedOwner = owner;
}

void InferDriveRoot(std::string_view configHostPath, std::string_view mainDirectory) {
  const std::string config(configHostPath);
  CloseHeld();
  drives = DriveState{};
  lastScan = Scan{};
  drives.configOwnerKnown = !config.empty() && config == notedConfig;
  drives.configOwner = notedOwner;
  drives.configDirectory = config.empty() ? "" : ParentDirectory(config);
  drives.configName = config.substr(config.find_last_of('/') + 1);
  drives.mainDirectory = std::string(mainDirectory);
  // Run as root on a board of another user: the main directory, opened
  // here, tells whom the run acts as from now on.
  if (!StartedPrivileged() || !HasDrive(mainDirectory)) return;
  Place main;
  if (!ResolveQuietly(std::string(mainDirectory) + "\\X", &main)) return;
  ActAsOwnerOf(main.directory->fd);
}

namespace {

bool Resolve(std::string_view dosPath, bool forCreate, Place* place, bool lastAsNamed);

// Run as root, whom the run acts as is decided by the main directory before
// any board path is used: one made later by someone else is not root's.
bool OwnerDecided(std::string_view dosPath, bool forCreate, Place* place, bool lastAsNamed) {
  static bool deciding = false;
  std::uint32_t owner = 0;
  if (deciding || !StartedPrivileged() || !HasDrive(dosPath) || drives.mainDirectory.empty() || BoardOwner(&owner))
    return true;
  deciding = true;
  // A line already said for the failure recorded next stays said.
  const std::string said = causeSaidFor;
  Place main;
  const bool found = ResolveQuietly(drives.mainDirectory + "\\X", &main);
  if (found) ActAsOwnerOf(main.directory->fd);
  // Not there: looked up all the same for what it says (missing, or a link
  // out of the drive), and never used as root.
  if (!found && Resolve(dosPath, forCreate, place, lastAsNamed)) SetError("resolve", std::string(dosPath), ENOENT);
  if (!found) causeSaidFor = said;
  deciding = false;
  return found;
}

bool Resolve(std::string_view dosPath, bool forCreate, Place* place, bool lastAsNamed) {
  const std::string path(dosPath);
  lastOutside.clear();
  if (!OwnerDecided(dosPath, forCreate, place, lastAsNamed)) return false;
  if (!BoardAccessAllowed()) return SetError("resolve", path, EPERM);
  HeldDirectory* at = nullptr;
  std::vector<std::string> parts;
  if (!HasDrive(dosPath)) {
    bool absolute = !dosPath.empty() && (dosPath[0] == '\\' || dosPath[0] == '/');
    if (absolute) return SetError("resolve", path, ENOENT);  // no drive to stand on
    auto known = drives.roots.find('\0');
    if (known == drives.roots.end()) {
      const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      known = drives.roots.emplace('\0', fd < 0 ? nullptr : HoldRoot(fd, ".", '\0')).first;
    }
    at = known->second;
    if (at == nullptr) return SetError("resolve", path, ENOENT);
    parts = Components(dosPath);
  } else {
    const char letter = UpperAscii(dosPath[0]);
    at = DriveRootDirectory(letter);
    if (at == nullptr) {
      if (!quiet && !drives.reported[letter]) {
        drives.reported[letter] = true;
        const std::string& why = drives.unmappedWhy[letter];
        Diagnostic(std::string(program_invocation_short_name) + ": drive " + letter + ": is not mapped to a directory" + (why.empty() ? "" : " (" + why + ")") +
                   "; set TALDOR_DRIVE_" + letter + " to the directory that stands for it");
      }
      return SetError("resolve", path, ENOENT);
    }
    parts = Components(dosPath.substr(2));
  }
  if (parts.empty()) {
    *place = Place{at, ".", at->host};
    return true;
  }
  int hops = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string found;
    if (!FindEntry(at, parts[i], &found)) return SetError("resolve", path, ENOENT);
    HeldDirectory* next = Subdirectory(at, found, nullptr, &hops);
    if (next == nullptr) return SetError("resolve", path, errno == ELOOP ? ELOOP : errno == EPERM ? EPERM : ENOENT);
    at = next;
  }
  std::string name = parts.back();
  if (!lastAsNamed) {
    std::string found;
    if (FindEntry(at, parts.back(), &found)) name = found;
    else if (!forCreate) return SetError("resolve", path, ENOENT);
  }
  *place = Place{at, name, at->host + "/" + name};
  return true;
}

}  // namespace

bool Locate(std::string_view dosPath, bool forCreate, Place* place) {
  return Resolve(dosPath, forCreate, place, false);
}

bool LocateAsNamed(std::string_view dosPath, Place* place) { return Resolve(dosPath, false, place, true); }

bool ResolveQuietly(std::string_view dosPath, Place* place) {
  // Also inside another look, which stays as quiet as it was.
  const bool was = quiet;
  quiet = true;
  const bool ok = Resolve(dosPath, false, place, true);
  quiet = was;
  return ok;
}

bool ResolveDosPath(std::string_view dosPath, bool forCreate, std::string* hostPath) {
  Place place;
  if (!Resolve(dosPath, forCreate, &place, false)) return false;
  *hostPath = place.host;
  return true;
}

bool OnUnmappedDrive(const std::string& path) {
  if (!HasDrive(path)) return false;
  auto known = drives.roots.find(UpperAscii(path[0]));
  return known != drives.roots.end() && known->second == nullptr;
}

int OpenPlace(const Place& place, int flags, unsigned mode, std::vector<std::uint32_t>* linkOwners) {
  lastOutside.clear();
  const int dirFd = place.directory == nullptr ? AT_FDCWD : place.directory->fd;
  int fd = OpenAtWaiting(dirFd, place.name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP || place.directory == nullptr) return fd;
  HeldDirectory* at = place.directory;
  std::string name = place.name;
  int hops = 0;
  std::vector<uid_t> owners;
  for (;;) {
    if (!FollowBeneath(&at, &name, &owners, &hops)) return -1;
    fd = OpenAtWaiting(at->fd, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != ELOOP) break;
  }
  const int error = errno;
  if (linkOwners != nullptr) linkOwners->assign(owners.begin(), owners.end());
  errno = error;
  return fd;
}

bool StatPlace(const Place& place, struct stat* st, Place* reached) {
  if (reached != nullptr) *reached = place;
  const int dirFd = place.directory == nullptr ? AT_FDCWD : place.directory->fd;
  if (::fstatat(dirFd, place.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st->st_mode)) return true;
  if (place.directory == nullptr) return ::fstatat(dirFd, place.name.c_str(), st, 0) == 0;
  HeldDirectory* at = place.directory;
  std::string name = place.name;
  int hops = 0;
  std::vector<uid_t> owners;
  if (!FollowBeneath(&at, &name, &owners, &hops) || ::fstatat(at->fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (reached != nullptr) *reached = Place{at, name, at->host + "/" + name};
  return true;
}

void ReportUnlocated(const char* operation, std::string_view dosPath) {
  const int error = LastError().error;
  const std::string outside = lastOutside;
  const std::string host = HostPathFor(dosPath);
  if (error == ELOOP && !outside.empty()) {
    ReportCause(operation, host, "its directory leads through a symbolic link to " + outside + ", outside the drive");
  } else if (error == EPERM && BoardAccessAllowed()) {
    ReportCause(operation, host,
                "its directory is reached through a symbolic link that does not belong to the directory's owner");
  } else if (error != EPERM) {
    ReportFailure(operation, host, error == ELOOP ? ELOOP : ENOENT);
  }
  lastError.error = error;
}

std::string HostPathFor(std::string_view dosPath) {
  std::string host;
  if (ResolveDosPath(dosPath, true, &host)) return host;
  std::string root;
  if (HasDrive(dosPath) && drives.roots.count(UpperAscii(dosPath[0])) && DriveRoot(dosPath[0], &root)) {
    for (const std::string& part : Components(dosPath.substr(2))) root += "/" + part;
    return root;
  }
  return std::string(dosPath);
}

std::string ConfigArgumentPath(std::string_view argument) {
  if (HasDrive(argument)) {
    std::string host;
    if (ResolveDosPath(argument, false, &host)) return host;
  }
  return std::string(argument);
}

}  // namespace dos
