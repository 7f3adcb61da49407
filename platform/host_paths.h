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
  // Free bytes below which no new file is made (mergerfs's minfreespace).
  std::int64_t reservedBytes = 0;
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
// The identity of an open file, and of what a name leads to (as StatPlace),
// past any cache of attributes.
bool HeldIdentity(int fd, FileIdentity* id);
bool NamedIdentity(const Place& place, FileIdentity* id);
// After this program renamed it: the same file, its times as the file
// system keeps them across a rename.
bool SameAcrossRename(const FileIdentity& seen, const FileIdentity& now);

// A directory held open for the run (the drive's root, the main directory
// and those on the way): board paths are looked up from these descriptors,
// never again through a host path.
struct HeldDirectory {
  int fd = -1;
  std::string host;                // its path, for what is said about it
  HeldDirectory* parent = nullptr;  // toward the drive's root; none at the root
  char drive = '\0';
};

// Place (dos_files.h): a held directory and the entry's name in it, and its
// host path for diagnostics and the fault plan. Without a directory, name is
// a host path (the configuration argument).

// Looks up a DOS path as ResolveDosPath does, from the held directories.
bool Locate(std::string_view dosPath, bool forCreate, Place* place);
// The last name as the program spells it, unlooked-for: right when an entry
// of exactly that name exists.
bool LocateAsNamed(std::string_view dosPath, Place* place);
// LocateAsNamed saying nothing on standard error and keeping nothing of the
// drive's mapping, so the run's first real use of it still reports.
bool ResolveQuietly(std::string_view dosPath, Place* place);
// openat of the entry, never following a link on the way; a link in its
// place is followed beneath the drive's root, one component at a time, and
// the owners of the links followed are given. -1 with errno ELOOP and
// LastOutside() set when the link leads outside the drive.
int OpenPlace(const Place& place, int flags, unsigned mode = 0, std::vector<std::uint32_t>* linkOwners = nullptr);
// What the entry's name leads to: the entry, or a link's target beneath the
// drive's root (a link inside the drive is used as the file it names).
// reached, when given, gets the entry that was stat'ed.
bool StatPlace(const Place& place, struct stat* st, Place* reached = nullptr);
// One line on standard error for a DOS path that Locate could not look up
// (LastError says why): a missing file, a directory through a link outside
// the drive or of the wrong owner.
void ReportUnlocated(const char* operation, std::string_view dosPath);
// Where the last link that left its drive led, as resolved for a message;
// empty when a look met no such link.
const std::string& LastOutside();
// Every entry of a held directory, read through a description of its own;
// st, when given, gets the directory's own stat. 0 or the error.
struct ListedEntry;
int ListHeld(const HeldDirectory* directory, std::vector<ListedEntry>* entries, struct stat* st = nullptr);
// The held root of a drive, nullptr when it is unmapped.
HeldDirectory* DriveRootDirectory(char letter);
// The configuration file as opened: its owner bounds the drive's inference.
void NoteConfigurationOwner(const std::string& hostPath, std::uint32_t owner);
std::string RealPathOf(const std::string& path);

// Who the run acts as. Started as root on a board whose main directory
// belongs to another user, the run gives up root for that user (groups,
// gid, uid, for good) once the main directory is opened.
bool StartedPrivileged();
void ActAsOwnerOf(int mainDirectory);
// False, after one line on standard error, when the run could not become
// the board's owner: it then touches no board file.
bool BoardAccessAllowed();
// The board's owner (the main directory's), when the run started as root.
bool BoardOwner(std::uint32_t* owner);
// "user NAME (N)", or "user N" without an entry in the user database.
std::string UserCalled(std::uint32_t uid);

// Records a failure for LastError and errno; always false.
bool SetError(const char* operation, const std::string& path, int error);
// The same, with its cause in words.
bool SetErrorCause(const char* operation, const std::string& path, int error, const std::string& cause);
// A line on standard error named the failure of hostPath: the one recorded
// last, or, when its path is this one, the one recorded next.
void NoteCauseSaid(const std::string& hostPath);
// Any line on standard error: the failure recorded last needs none of its own.
void NoteLineSaid();

char UpperAscii(char c);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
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
std::string ParentDirectory(const std::string& path);
// The host directory that stands for a drive, or false when it is unmapped.
bool DriveRoot(char letter, std::string* root);
// A DOS path as a diagnostic names it when its drive is unmapped: that drive
// has had its one line already.
bool OnUnmappedDrive(const std::string& path);

// An open or a lock is a wait that is not a console call: an end signal
// (SIGTERM, SIGQUIT) that comes while the main thread is in one ends the
// program at once, what open files buffer written and the terminal
// restored. Only the system call itself goes between the two. interrupted:
// the call failed with EINTR, so a break pressed meanwhile ends it too.
void EnterOutsideWait();
void LeaveOutsideWait(bool interrupted);
// ::openat as such a wait.
int OpenAtWaiting(int directory, const char* name, int flags, unsigned mode = 0);
// SalvageOpenFiles without waiting for the work behind, for a signal handler
// that ends the program while the main thread waits in a system call.
void SalvageOpenFilesNow();

// One line on standard error for a failing open, create, rename or delete:
// the host path and the cause. A holder of -1 is another process whose pid
// the lock does not tell; 0 is none known.
// Work behind for a descriptor: the file given its mode, flushed and closed;
// the file and its name checked against what it was; the file closed.
// written: the file as this program's last write left it.
void SyncAndCloseBehind(int fd, const Place& place, std::uint32_t mode, const FileIdentity& written);
void VerifyBehind(int fd, const Place& place, const FileIdentity& identity);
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
  // A process whose open files can't be looked at (another user's, seen by
  // one who isn't root) and that looks like it serves the board: its
  // command line names a mapped drive's directory, or it is a DOS emulator.
  // It counts as a holder of the first file; unseenWhy says why, and what
  // the look met.
  std::string unseenWhy;
};
// roots: the host directories of the drives mapped (MappedDriveRoots), for
// the processes that can't be looked into.
std::vector<Holder> ScanHolders(const std::vector<FileIdentity>& files, const std::vector<std::string>& roots);
// The same line as ReportHeld for a holder found by ScanHolders.
void ReportHolder(const char* operation, const std::string& hostPath, const Holder& holder);
// The host directories of the drives mapped so far.
std::vector<std::string> MappedDriveRoots();

// work(i) for every i below n, on a few threads at once (fewer when no more
// can be had); returns when all are done.
template <typename Work>
void InParallel(std::size_t n, const Work& work) {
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
