#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

thread_local IoError lastError;  // each thread its own

struct DriveState {
  std::string configDirectory;  // host directory of the configuration file
  std::string mainDirectory;    // DOS path from the configuration
  std::map<char, std::string> roots;
  std::map<char, bool> reported;
};
DriveState drives;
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

// The last directory looked through in full, for one more look right after.
struct Scan {
  FileIdentity directory;
  std::vector<ListedEntry> entries;
};
Scan lastScan;

// The entry of a directory that is this name, exactly or ignoring case.
bool FindEntry(const std::string& directory, const std::string& name, std::string* found) {
  std::string exact = directory + "/" + name;
  if (Exists(exact)) {
    *found = exact;
    return true;
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  struct stat st;
  const bool whole = ReadEntries(dir, &lastScan.entries) == 0 && ::fstat(::dirfd(dir), &st) == 0;
  ::closedir(dir);
  lastScan.directory = whole ? IdentityOf(st) : FileIdentity{};
  for (const ListedEntry& entry : lastScan.entries) {
    if (!EqualIgnoringCase(entry.name, name)) continue;
    *found = directory + "/" + entry.name;
    if (!whole) lastScan = Scan{};
    return true;
  }
  if (!whole) lastScan = Scan{};
  return false;
}

// Directories already found, by parent and name: a run opens hundreds of
// files in one directory, and each would look its way down again.
std::map<std::string, std::string> directoryCache;
// Drive roots with every link resolved, by letter ('\0' the current directory).
std::map<char, std::string> realRoots;
// Directories found outside or inside their drive, and where they lead.
std::map<std::string, std::pair<bool, std::string>> directoriesChecked;

bool Walk(const std::string& root, const std::vector<std::string>& parts, bool forCreate,
          std::string* hostPath, bool lastAsNamed = false) {
  std::string current = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::string next;
    if (last && lastAsNamed) {
      next = current + "/" + parts[i];
    } else if (!last) {
      const std::string key = current + '\0' + parts[i];
      auto cached = directoryCache.find(key);
      if (cached != directoryCache.end()) {
        next = cached->second;
      } else {
        if (!FindEntry(current.empty() ? "/" : current, parts[i], &next)) return false;
        directoryCache[key] = next;
      }
    } else if (!FindEntry(current.empty() ? "/" : current, parts[i], &next)) {
      if (!forCreate) return false;
      next = current + "/" + parts[i];
    }
    current = next;
  }
  *hostPath = current.empty() ? "/" : current;
  return true;
}

std::string RealDirectory(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string result(real);
  std::free(real);
  return result;
}

// The host directory that stands for a drive, or false when it is unmapped.
}  // namespace

bool SetError(const char* operation, const std::string& path, int error) {
  lastError.operation = operation;
  lastError.path = path;
  lastError.error = error;
  errno = error;
  return false;
}

const IoError& LastError() { return lastError; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ParentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Rule 2: the nearest ancestor of the configuration file's directory under
// which the main directory exists.
std::string InferredRoot(char letter) {
  if (drives.configDirectory.empty() || !HasDrive(drives.mainDirectory) ||
      UpperAscii(drives.mainDirectory[0]) != letter)
    return "";
  std::vector<std::string> parts = Components(drives.mainDirectory.substr(2));
  std::string ancestor = RealDirectory(drives.configDirectory);
  for (;;) {
    std::string probe;
    if (Walk(ancestor == "/" ? "" : ancestor, parts, false, &probe) && IsDirectory(probe)) return ancestor;
    if (ancestor == "/" || ancestor.empty()) return "";
    ancestor = ParentDirectory(ancestor);
  }
}

// A board's main directory: its user file is there.
bool HoldsBoard(const std::string& root) {
  std::vector<std::string> parts = Components(drives.mainDirectory.substr(2));
  parts.push_back("USERS.DAT");
  std::string probe;
  return Walk(root == "/" ? "" : root, parts, false, &probe);
}

}  // namespace

bool DriveRoot(char letter, std::string* root) {
  letter = UpperAscii(letter);
  auto known = drives.roots.find(letter);
  if (known != drives.roots.end()) {
    *root = known->second;
    return !root->empty();
  }
  const std::string variable = std::string("TALDOR_DRIVE_") + letter;
  const char* mapped = std::getenv(variable.c_str());
  std::string result;
  if (mapped != nullptr && *mapped != '\0') {
    result = mapped;
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    const std::string inferred = InferredRoot(letter);
    if (!IsDirectory(result)) {
      if (quiet) return false;
      Diagnostic(std::string(program_invocation_short_name) + ": " + variable + " names " + result +
                 ", which is not an existing directory");
      drives.reported[letter] = true;
      result.clear();
    } else if (!inferred.empty() && RealDirectory(inferred) != RealDirectory(result) &&
               HoldsBoard(inferred)) {
      if (quiet) return false;
      // A variable left from another board must not make a run change that one.
      Diagnostic(std::string(program_invocation_short_name) + ": " + variable + " names " + result +
                 ", but the configuration file lies on the board whose drive " +
                 letter + ": is " + inferred + "; set " + variable + " to that directory or unset it");
      drives.reported[letter] = true;
      result.clear();
    }
  } else {
    result = InferredRoot(letter);
  }
  // A quiet look keeps only a mapping found: an unmapped drive is still to
  // be said by the first real use.
  if (quiet && result.empty()) return false;
  drives.roots[letter] = result;
  *root = result;
  return !result.empty();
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

void InferDriveRoot(std::string_view configHostPath, std::string_view mainDirectory) {
  drives.configDirectory = ParentDirectory(std::string(configHostPath));
  drives.mainDirectory = std::string(mainDirectory);
  drives.roots.clear();
  directoryCache.clear();
  realRoots.clear();
  directoriesChecked.clear();
}

namespace {

bool Resolve(std::string_view dosPath, bool forCreate, std::string* hostPath, bool lastAsNamed) {
  std::string path(dosPath);
  if (!HasDrive(dosPath)) {
    std::vector<std::string> parts = Components(dosPath);
    bool absolute = !dosPath.empty() && (dosPath[0] == '\\' || dosPath[0] == '/');
    if (absolute) return SetError("resolve", path, ENOENT);  // no drive to stand on
    if (!Walk(".", parts, forCreate, hostPath, lastAsNamed)) return SetError("resolve", path, ENOENT);
    return true;
  }
  char letter = UpperAscii(dosPath[0]);
  std::string root;
  if (!DriveRoot(letter, &root)) {
    if (!quiet && !drives.reported[letter]) {
      drives.reported[letter] = true;
      Diagnostic(std::string(program_invocation_short_name) + ": drive " + letter +
                 ": is not mapped to a directory; set TALDOR_DRIVE_" +
                 letter + " to the directory that stands for it");
    }
    return SetError("resolve", path, ENOENT);
  }
  if (!Walk(root == "/" ? "" : root, Components(dosPath.substr(2)), forCreate, hostPath, lastAsNamed))
    return SetError("resolve", path, ENOENT);
  return true;
}

}  // namespace

bool ResolveDosPath(std::string_view dosPath, bool forCreate, std::string* hostPath) {
  return Resolve(dosPath, forCreate, hostPath, false);
}

bool ResolveQuietly(std::string_view dosPath, bool forCreate, std::string* hostPath) {
  quiet = true;
  const bool ok = Resolve(dosPath, forCreate, hostPath, false);
  quiet = false;
  return ok;
}

bool ResolveAsNamed(std::string_view dosPath, std::string* hostPath) {
  return Resolve(dosPath, false, hostPath, true);
}

bool OnUnmappedDrive(const std::string& path) {
  if (!HasDrive(path)) return false;
  auto known = drives.roots.find(UpperAscii(path[0]));
  return known != drives.roots.end() && known->second.empty();
}

bool OutsideDrive(std::string_view dosPath, const std::string& hostPath, std::string* target) {
  target->clear();
  const char letter = HasDrive(dosPath) ? UpperAscii(dosPath[0]) : '\0';
  auto known = realRoots.find(letter);
  if (known == realRoots.end()) {
    // A drive without a root to compare with: its opens fail their own way.
    std::string root = ".";
    if (letter != '\0' && !DriveRoot(letter, &root)) return false;
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return false;
    known = realRoots.emplace(letter, real).first;
    std::free(real);
  }
  char* real = ::realpath(hostPath.c_str(), nullptr);
  if (real == nullptr) return false;  // what the open meets tells
  *target = real;
  std::free(real);
  const std::string& root = known->second;
  if (root == "/") return false;
  return !(*target == root || (target->size() > root.size() && target->compare(0, root.size(), root) == 0 &&
                               (*target)[root.size()] == '/'));
}

bool DirectoryOutsideDrive(std::string_view dosPath, const std::string& directory, std::string* target) {
  auto known = directoriesChecked.find(directory);
  if (known == directoriesChecked.end()) {
    std::string where;
    const bool outside = OutsideDrive(dosPath, directory, &where);
    known = directoriesChecked.emplace(directory, std::make_pair(outside, where)).first;
  }
  *target = known->second.second;
  return known->second.first;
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
