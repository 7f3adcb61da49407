// What the platform's files share inside the layer: failure records, name
// matching and host path helpers. Not for the programs.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "dos_files.h"

namespace dos {

FileIdentity IdentityOf(const struct stat& st);

// What a file system keeps and tells, as the checks need it.
struct FileSystemKind {
  std::string name;  // the mount's type ("ext4", "fuse.mergerfs"), when known
  bool fuse = false;
  bool network = false;
  bool fat = false;
  bool lateAllocation = false;  // counts written and freed blocks at its commit (btrfs)
  bool copyOnWrite = false;     // a write in place takes new blocks (btrfs)
  bool freeSpaceUnknown = false;  // statfs says f_blocks 0, or more free than that
  std::int64_t timeResolution = 1;  // nanoseconds
  bool keepsTimesAcrossRename = true;  // the modification time; the change time never is
  // Attributes a name or a handle shows may be cached, and are read with
  // AT_STATX_FORCE_SYNC before a file is called changed.
  bool attributesCached() const { return fuse || network; }
};
// The kind of the file system of an open file, remembered by device.
FileSystemKind KindOf(int fd);
FileSystemKind KindOf(int fd, std::uint64_t device);
// The identity of a file just opened (st its fstat), past any cache; the
// kind of its file system is remembered for the checks that follow.
FileIdentity OpenedIdentity(int fd, const struct stat& st);
// A failed chmod of a file on a file system that keeps no permission bits
// (FAT): the file is as open to others as the file system lets it be.
bool KeepsNoModes(int fd, int error);
// The kind of a device a file was opened on; the defaults when none was.
FileSystemKind KindOfDevice(std::uint64_t device);
// The identity of an open file, and of what a name leads to (as StatNamed),
// past any cache of attributes.
bool HeldIdentity(int fd, FileIdentity* id);
bool NamedIdentity(const std::string& path, FileIdentity* id);
// After this program renamed it: the same file, its times as the file
// system keeps them across a rename.
bool SameAcrossRename(const FileIdentity& seen, const FileIdentity& now);
// What a board file's name leads to: the entry, or a link's target (a link
// inside the drive is used as the file it names).
bool StatNamed(const std::string& path, struct stat* st);

// Records a failure for LastError and errno; always false.
bool SetError(const char* operation, const std::string& path, int error);

char UpperAscii(char c);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool IsDirectory(const std::string& path);
// An entry of a directory as listed: its name and its d_type.
struct ListedEntry {
  std::string name;
  unsigned char type;
};
// Every entry of an open directory but "." and "..", in the order read:
// 0, or the error that stopped the listing.
int ReadEntries(DIR* dir, std::vector<ListedEntry>* entries);
// The entries of a directory that a look for a name in other case has just
// listed in full (start-up looks through the main directory more than
// once), when it is this directory (an fstat of it); once, then forgotten.
bool TakeLastScan(const struct stat& directory, std::vector<ListedEntry>* entries);
bool Exists(const std::string& path);
std::string ParentDirectory(const std::string& path);
// The host path with the last name as the program spells it, unlooked-for:
// right when an entry of exactly that name exists.
bool ResolveAsNamed(std::string_view dosPath, std::string* hostPath);
// The host directory that stands for a drive, or false when it is unmapped.
bool DriveRoot(char letter, std::string* root);
// ResolveDosPath saying nothing on standard error and keeping nothing of
// the drive's mapping, so the run's first real use of it still reports.
bool ResolveQuietly(std::string_view dosPath, bool forCreate, std::string* hostPath);
// A DOS path as a diagnostic names it when its drive is unmapped: that drive
// has had its one line already.
bool OnUnmappedDrive(const std::string& path);
// Whether a file's host path, every link in it resolved, lies outside the
// root of the DOS path's drive (the current directory for a path without a
// drive); *target is where it leads, empty when the path or the root can't
// be resolved (then false: the open that follows fails its own way).
bool OutsideDrive(std::string_view dosPath, const std::string& hostPath, std::string* target);
// The same for a directory, remembered: a run opens many files in one.
bool DirectoryOutsideDrive(std::string_view dosPath, const std::string& directory, std::string* target);

// An open or a lock is a wait that is not a console call: an end signal
// (SIGTERM, SIGQUIT) that comes while the main thread is in one ends the
// program at once, what open files buffer written and the terminal
// restored. Only the system call itself goes between the two. interrupted:
// the call failed with EINTR, so a break pressed meanwhile ends it too.
void EnterOutsideWait();
void LeaveOutsideWait(bool interrupted);
// ::open as such a wait.
int OpenWaiting(const char* path, int flags, unsigned mode = 0);
// SalvageOpenFiles without waiting for the work behind, for a signal handler
// that ends the program while the main thread waits in a system call.
void SalvageOpenFilesNow();

// One line on standard error for a failing open, create, rename or delete:
// the host path and the cause. A holder of -1 is another process whose pid
// the lock does not tell; 0 is none known.
// Work behind for a descriptor: the file given its mode, flushed and closed;
// the file and its name checked against what it was; the file closed.
void SyncAndCloseBehind(int fd, const std::string& hostPath, std::uint32_t mode);
void VerifyBehind(int fd, const std::string& hostPath, const FileIdentity& identity);
void CloseBehind(int fd, const std::string& hostPath);

void ReportFailure(const char* operation, const std::string& hostPath, int error);
// The same with the cause in words.
void ReportCause(const char* operation, const std::string& hostPath, const std::string& cause);
// What a file of this st_mode is when it is not a regular file ("a FIFO, not
// a regular file").
std::string NotRegularCause(unsigned mode);
void ReportHeld(const char* operation, const std::string& hostPath, int holder);

// Other processes that have a file of (device, inode) open.
struct Holder {
  std::size_t file = 0;  // position in the list asked for
  int pid = 0;
  std::string command;
};
std::vector<Holder> ScanHolders(const std::vector<FileIdentity>& files);

// work(i) for every i below n, on a few threads at once (fewer when no more
// can be had); returns when all are done.
template <typename Work>
void Together(std::size_t n, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto share = [&work, &next, n] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  constexpr std::size_t kThreads = 8;
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < kThreads && t < n; ++t) {
    try {
      helpers.emplace_back(share);
    } catch (const std::system_error&) {
      break;
    }
  }
  share();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace dos
