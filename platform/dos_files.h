// DOS file services on the host: drive letters mapped to directories, names
// matched without regard to case, record files with DOS sharing modes, and
// the process-level operations (rename, delete, free space).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace dos {

struct HeldDirectory;
// Where a board file's entry is (host_paths.h).
struct Place {
  HeldDirectory* directory = nullptr;
  std::string name;
  std::string host;
};

// DOS open modes the programs use.
constexpr std::uint8_t kOpenCompatibility = 0x02;  // read/write, compatibility
constexpr std::uint8_t kOpenDenyAll = 0x12;        // read/write, deny all others

// What the last failed operation was, for diagnostics and tests.
struct IoError {
  const char* operation = "";
  std::string path;
  int error = 0;      // errno
  std::string cause;  // in words, where the system's message would not say it
  bool said = false;  // a line on standard error has named it
};
const IoError& LastError();
// The last failure on standard error, one line: the program's name, the
// operation, the host path and the cause; nothing when a line said it
// already. A fatal error calls it before its own text.
void ReportLastFailure();

// What a file was when it was opened: a later open that finds other values
// met a file that changed in between.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

// Owner, group, permission bits and name spelling of a file, for the one
// created in its place.
struct FileAttributes {
  std::uint32_t owner = 0, group = 0, mode = 0;
  std::string name;  // the entry's own spelling
};

// Drive mapping. Before the first file of a drive is opened, the program names
// its configuration file (a host path, as typed) and the main directory read
// from it, so the drive's root can be inferred when no TALDOR_DRIVE_X is set.
void InferDriveRoot(std::string_view configHostPath, std::string_view mainDirectory);

// Host path of a DOS path ("C:\BBS\USERS.DAT", or relative to the current
// directory without a drive). Components resolve to the entry of exactly that
// name, else to one equal ignoring ASCII case; the last one may be missing
// when forCreate. Returns false (as a missing file) when it can't resolve.
bool ResolveDosPath(std::string_view dosPath, bool forCreate, std::string* hostPath);

// The host path of a DOS path for a diagnostic; the DOS path when it can't
// be resolved.
std::string HostPathFor(std::string_view dosPath);

// Host path of the command line's configuration argument: used whole, mapped
// like a DOS path only when written with a drive letter.
std::string ConfigArgumentPath(std::string_view argument);

// A file of fixed-size records, buffered in user space. Reads and writes move
// whole records and are checked; positioning past the end is allowed and the
// read that follows fails. Files opened in place are written through at once;
// created files buffer their writes until the buffer fills, a seek, or close.
class RecordFile {
 public:
  RecordFile();
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens an existing file for reading and writing with a DOS open mode.
  bool Open(std::string_view dosPath, std::uint32_t recordSize, std::uint8_t openMode);
  // The same for a host path (the configuration argument).
  bool OpenHost(const std::string& hostPath, std::uint32_t recordSize, std::uint8_t openMode);
  // Creates a file, replacing one of the same name; takes no lock.
  bool Create(std::string_view dosPath, std::uint32_t recordSize);
  // Creates a file in place of one moved aside: exclusively, never through a
  // symbolic link, with the model's spelling, owner, group and permission
  // bits, and locked deny-all from its creation.
  bool CreateLike(std::string_view dosPath, std::uint32_t recordSize, const FileAttributes& model);
  // Opens deny-all, as Open does, also a file that a pack cut off before it
  // was complete left with no permission bits; such a file keeps none.
  bool OpenUnfinished(std::string_view dosPath, std::uint32_t recordSize);

  bool IsOpen() const { return fd_ >= 0; }
  std::uint64_t SizeBytes() const { return size_; }
  std::uint64_t RecordCount() const { return size_ / recordSize_; }
  std::uint64_t Position() const { return pos_ / recordSize_; }  // record number
  bool Eof() const { return pos_ >= size_; }
  const FileIdentity& Identity() const { return identity_; }
  bool ReadAttributes(FileAttributes* attributes) const;
  // Sets the file's permission bits (a kept new file gets those of the file
  // it replaces once it is complete).
  bool GiveMode(std::uint32_t mode);
  const std::string& HostPath() const { return path_; }

  bool Seek(std::uint64_t record);
  // One whole record, as Read, but in place: *record points at it until the
  // next operation on the file.
  bool ReadView(const std::uint8_t** record);
  // As many ReadView calls in one: *count (at least 1) whole records in
  // place from the position on, as many as the read window holds; the
  // position moves past them. They stay valid until the next operation.
  bool ReadViews(const std::uint8_t** records, std::uint64_t* count);
  // One whole record; fails at or past the end and on a partial record.
  bool Read(void* record);
  // Up to count whole records; *moved tells how many came. Fails only on an
  // I/O error.
  bool ReadBlock(void* buffer, std::uint32_t count, std::uint32_t* moved);
  bool Write(const void* record);
  bool WriteBlock(const void* buffer, std::uint32_t count, std::uint32_t* moved);
  // Bytes of one record, n of them from offset within it, written to the
  // file at once (what is buffered goes first) and checked; the position
  // stays. The rest of the record is not written, so what another program
  // wrote there since it was read is kept.
  bool WriteWithin(std::uint64_t record, std::uint32_t offset, const void* bytes, std::uint32_t n);
  // Lets the writes of a file opened in place collect in the buffer as well,
  // adjacent ones joined; a failure then shows at a later operation, so the
  // caller checks Sync before it closes.
  void BufferWrites() { bufferWrites_ = true; }
  // The file will be read from start to end: reads come in whole buffers
  // from the first one, not in a window that starts small.
  void ReadThrough() { readThrough_ = true; }
  // Only single records at scattered places will be read: each read takes
  // just the bytes asked for, not a window around them.
  void ReadScattered() { readScattered_ = true; }
  // Writes what is buffered and flushes the file to the disk.
  bool Sync();
  // Writes what is buffered, flushes a file rewritten in place, and closes.
  bool Close();
  // Writes what is buffered, best effort (on the way out after a failure).
  void Salvage();
  // Writes what is buffered and gives the buffer back while the file stays
  // open and locked, so a run can hold many files.
  bool ReleaseBuffer();
  // Writes what is buffered, then hands the file over to the work behind
  // (below): given the permission bits mode, flushed to the disk and closed
  // there, locked until then. The object is closed at once.
  bool SyncAndCloseBehind(std::uint32_t mode);
  // The file and the entry of its name (followed through this program's
  // renames) are still what the open saw: device, inode, size, modification
  // and change time.
  bool Unchanged() const;
  // Run as root: false, after a line on standard error, when the file has
  // other names (hard links); a file rewritten in place would change what
  // they stand for. True otherwise.
  bool SoleName() const;
  // After this program renamed it: what the open saw but the change time,
  // which the rename set; false when anything else differs.
  bool TakeRenamedIdentity();
  // The check of Unchanged, done by the work behind in its turn; the file
  // is not to be used meanwhile.
  void VerifyBehind();
  // Closed by the work behind in its turn, locked until then; the object is
  // closed at once.
  void CloseBehind();
  // Bytes the file takes on the drive now, what the system holds to write
  // counted; 0 when it can't be told.
  std::uint64_t AllocatedBytes() const;

 private:
  bool OpenResolved(const Place& place, std::uint32_t recordSize, std::uint8_t openMode,
                    std::string_view dosPath = {});
  // A board file just opened (fd, st) that this run may use; else closed,
  // after its line on standard error. With fd -1, a file whose open was
  // refused: false when it is refused for this reason as well.
  bool Admissible(int fd, const struct stat& st, const std::vector<std::uint32_t>& linkOwners);
  void Attach(int fd, bool created, const FileIdentity& identity);
  bool WriteAt(const std::uint8_t* src, std::uint64_t n, std::uint64_t at);
  bool FlushBuffer();
  // Created files: starts the disk writing what was written up to here.
  void StartWriteback(std::uint64_t writtenTo);
  bool ReadBytes(std::uint8_t* dst, std::uint64_t n, std::uint64_t* got);
  bool WriteBytes(const std::uint8_t* src, std::uint64_t n);
  bool Fail(const char* operation, int error);
  bool WrittenByAnother();  // a new file changed by another process: said, and failed
  bool FailPastEnd();  // a read of a record the file holds not at all or in part
  bool Lock(std::uint8_t openMode);
  // Off the list of open files, its buffer given back: the descriptor is gone.
  void Detach();
  bool EnsureBuffer();
  friend bool SyncTogether(const std::vector<RecordFile*>& files);
  bool FlushForSync();
  int SyncFlushed();  // fsync alone, on any thread: 0 or the error

  int fd_ = -1;
  Place place_;       // its entry, in a directory held for the run
  std::string path_;  // its host path, for what is said about it
  std::uint32_t recordSize_ = 1;
  FileIdentity identity_;
  FileIdentity written_;  // a created file after this program's last write
  std::unique_ptr<std::uint8_t[]> record_;  // ReadView's record without a mapping
  bool created_ = false;
  bool bufferIsNew_ = false;  // the buffer is a new file's, of its own size
  bool bufferWrites_ = false;  // else written through at once
  bool readThrough_ = false;
  bool readScattered_ = false;
  bool wroteInPlace_ = false;
  std::uint64_t pos_ = 0;    // byte position
  std::uint64_t size_ = 0;   // file size including buffered bytes
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t windowStart_ = 0;  // file offset of buffer_[0]
  std::uint64_t windowLength_ = 0; // valid bytes in buffer_
  std::uint64_t windowSize_ = 0;   // bytes the last refill asked for
  std::uint64_t bytesRead_ = 0;    // read from the file since it was opened
  std::uint64_t writebackFrom_ = 0;  // first byte not yet sent to disk
  std::uint64_t dirtyLow_ = 0, dirtyHigh_ = 0;  // buffered, unwritten bytes
  RecordFile* nextOpen_ = nullptr;
  RecordFile* prevOpen_ = nullptr;
  friend void SalvageOpenFiles();
  friend void SalvageOpenFilesNow();
  friend void FollowRename(const Place& from, const Place& to);
};

// Writes whatever open record files still buffer, after the work behind is
// done (used on every way out).
void SalvageOpenFiles();

// Work behind: flushes and deletes done on a second thread while the program
// goes on. Steps are gathered (RecordFile's ...Behind and the two below),
// then started together and done in their order; a failure stops the rest
// of its group (below), and is named on standard error by WaitBehind. One
// batch runs at a time.
void SyncDirectoryBehind(std::string_view dosPath);
// One look at the other processes for the batch's held originals and new
// files (a holder stops the batch, "held"), and each new file's name checked
// to lead still to what was written ("written"); before its deletes.
void LookForHoldersBehind();
void DeleteBehind(std::string_view dosPath);
// The steps gathered from here on belong to group (a conference's number; 0
// is the batch as a whole, as steps are until a group is named): a failure
// of a group's step stops the later steps of that group alone, one of the
// batch's own stops every later step.
void GroupBehind(int group);
// After WaitBehind: the first failure that stopped group, if any.
const IoError* FailureOfGroupBehind(int group);
// Starts the gathered steps, after the batch before them is done; false as
// WaitBehind when that one failed.
bool StartBehind();
// Waits for the batch started last; false, with LastError its first failure,
// when it failed.
bool WaitBehind();

// A text file for appending lines (the session log). It is written only
// when it is a regular file; a symbolic link in its place is followed only
// when it belongs to the user the program runs as. Anything else is refused
// at once, never waited on, with one line on standard error.
class TextFile {
 public:
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  bool OpenAppend(std::string_view dosPath);  // fails when missing
  // Empties an existing file; fails at once after OpenAppend refused it.
  bool Create(std::string_view dosPath);
  bool IsOpen() const { return fd_ >= 0; }
  // False, after a line on standard error, when the open file is one of the
  // files of a directory under another name, or the host file named (the
  // log must not write into the board or its configuration); true when it
  // is none of them or the directory can't be read. listed, when given, gets
  // the names the directory held, when it was read through.
  bool IsNoneOf(std::string_view dosDirectory, const std::string& hostFile,
                std::vector<std::string>* listed = nullptr);
  // Writes the bytes followed by CR LF, checked.
  bool WriteLine(std::string_view bytes);
  bool Close();

 private:
  bool OpenChecked(const Place& place, bool create);
  int fd_ = -1;
  bool refused_ = false;
  bool throughLink_ = false;  // opened through a symbolic link
  std::string path_;
};

// Renames a file; never replaces an existing one (matched ignoring case). A
// record file of this program that has it open follows it to its new name.
bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath);
// The same, the new name's directory listed just before (ListDirectory): an
// entry there that equals the new name ignoring case stops the rename.
bool RenameFile(std::string_view fromDosPath, std::string_view toDosPath, const std::vector<std::string>& entries);
bool DeleteFile(std::string_view dosPath);
// True when the file exists (any entry equal to its name ignoring case).
bool FileExists(std::string_view dosPath);
// The names of the entries of a directory ("C:\\TALDOR\\"), as spelt; false
// when it can't be read.
bool ListDirectory(std::string_view dosDirectory, std::vector<std::string>* names);
// Whether two names lead to one file (a link), on the same device and inode.
bool SameFile(std::string_view firstDosPath, std::string_view secondDosPath);
// How many entries of its directory equal the path's last name ignoring
// case; -1 when the directory can't be read.
int NamesIgnoringCase(std::string_view dosPath);
// Whether two names are the only two names of one regular file (neither a
// symbolic link): what a rename made as a link and an unlink leaves when it
// is cut off between the two.
bool OnlyTwoNamesOfOneFile(std::string_view firstDosPath, std::string_view secondDosPath);
// The permission bits of the file a name leads to; false when it can't be told.
bool ModeOf(std::string_view dosPath, std::uint32_t* mode);
// A file moved, under its own name, into a directory of the same directory
// (created with mode 0700 when missing), both directories synced after.
enum class SetAsideOutcome { kMoved, kNameTaken, kNotADirectory, kFailed };
SetAsideOutcome SetAside(std::string_view dosPath, std::string_view directoryName);
// Whether this process can give a new file the model's owner and group;
// else false, with the reason.
bool CanGiveOwnership(const FileAttributes& model, std::string* reason);
// Bytes a file of this size takes on the drive: whole blocks.
std::uint64_t SizeInBlocks(char driveLetter, std::uint64_t bytes);

// Other processes that have one of these open files open too, each named on
// standard error with the file; returns the positions in files of those held.
// With firstGroup, one look at the processes serves two groups of files:
// when one of the first firstGroup files is held, only those are named.
// Sync of each of the files (what they buffer written, each flushed to the
// disk), made together so that their flushes share the work of the drive;
// false when any fails, LastError then the first failure in their order.
bool SyncTogether(const std::vector<RecordFile*>& files);

std::vector<std::size_t> FindOtherHolders(const std::vector<const RecordFile*>& files,
                                          std::size_t firstGroup = SIZE_MAX);

// Opens what of standard input, output and error is closed on /dev/null, so
// that no file the program opens becomes the screen.
void GuardStandardDescriptors();
// As many open files as the system lets this process have.
void RaiseOpenFileLimit();
// Flushes the directory that holds a file, so renames and deletes in it last.
bool SyncDirectoryOf(std::string_view dosPath);
// Free bytes on a drive (letter A-Z), -1 when it can't be queried or its
// file system can't say (f_blocks 0).
std::int64_t DiskFreeBytes(char driveLetter);
// The same once the file system has counted what was written and deleted
// (btrfs does at its commit, which this makes); for a reading after writes.
std::int64_t SettledFreeBytes(char driveLetter);

// Whether two readings of a file's identity are one unchanged file, its
// times compared to the file system's resolution (FAT: 2 s).
bool SameIdentity(const FileIdentity& seen, const FileIdentity& now);
// What the file system of a directory ("C:\\TALDOR\\") lets the checks see.
struct DriveTraits {
  std::string fileSystem;      // the mount's type, when known
  bool othersUnseen = false;   // FUSE or network: users through another path or host
  bool network = false;
  bool freeSpaceUnknown = false;
  bool copyOnWrite = false;    // writes in place take new blocks (btrfs)
  std::int64_t reservedBytes = 0;  // kept back from new files (mergerfs's minfreespace)
};
DriveTraits TraitsOfDirectory(std::string_view dosDirectory);
// One line on standard error when the directory lies on a FUSE or network
// file system: processes that use it through another path or host can't
// be seen by the look for other holders.
void SayWhatCantBeSeen(std::string_view program, std::string_view dosDirectory);
// One line when the file system keeps free space back from new files
// (mergerfs's minfreespace), which the free space read leaves out.
void SayWhatIsKeptBack(std::string_view program, std::string_view dosDirectory);

}  // namespace dos
