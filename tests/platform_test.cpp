// The DOS services on the host: drives, names, record files, locks, console text.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console.h"
#include "dos_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// These tests drive the DOS file layer and console text conversion against real host files. Many
// of them build a Drive in a temporary directory, point TALDOR_DRIVE_C at its root through a
// ScopedEnv, call InferDriveRoot, and then pass DOS paths whose results are compared with the
// host's names and bytes. The ScopedEnv is declared after the Drive, so the variable is put back
// before the Drive is destroyed. Where a lock, a resource limit or a diagnostic must belong to
// another process, the test forks and learns the outcome through a pipe or the exit status.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive this object; string literals do. The
  // old value is copied before setenv, because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old, hadOld_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadOld_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one set to an empty string, so the destructor can unset
  // the first and restore the second.
  bool hadOld_ = false;
};

// A drive root with C:\Bbs\Msgs\ in mixed case on the host.
struct Drive {
  // Must stay declared before root, whose initializer calls temp.path(); members are initialized
  // in declaration order.
  TempDir temp;
  // One level below the temporary directory, which leaves room beside the drive for files that
  // must lie outside it, such as outside.txt and the symbolic link.
  fs::path root = temp.path() / "drive";
  Drive() {
    fs::create_directories(root / "Bbs" / "msgs");
    WriteFile(root / "Bbs" / "taldor.cfg", "config");
    WriteFile(root / "Bbs" / "msgs" / "Message.05", std::string(130, 'm'));
  }
};

TEST(DrivePaths, VariableMapsTheDriveAndNamesMatchIgnoringCase) {
  Drive drive;
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  std::string host;
  ASSERT_TRUE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MESSAGE.05", false, &host));
  EXPECT_EQ(host, (drive.root / "Bbs" / "msgs" / "Message.05").string());
  // Forward slashes, a lower-case drive letter, "." and ".." must all reduce to the same host
  // file: Msgs/../MSGS goes down, up and down again.
  ASSERT_TRUE(dos::ResolveDosPath("c:/bbs/./Msgs/../MSGS/message.05", false, &host));
  EXPECT_EQ(host, (drive.root / "Bbs" / "msgs" / "Message.05").string());
  // With false as the second argument a missing file is a failure; with true the same kind of name
  // resolves, so that it can be created.
  EXPECT_FALSE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MESSAGE.06", false, &host));
  // A new file takes the program's spelling, unless an entry equal ignoring case exists.
  ASSERT_TRUE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MTEXT.05", true, &host));
  EXPECT_EQ(host, (drive.root / "Bbs" / "msgs" / "MTEXT.05").string());
  ASSERT_TRUE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MESSAGE.05", true, &host));
  EXPECT_EQ(host, (drive.root / "Bbs" / "msgs" / "Message.05").string());
}

TEST(DrivePaths, DotDotNeverClimbsAboveTheDriveRoot) {
  Drive drive;
  WriteFile(drive.temp.path() / "outside.txt", "secret");
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  std::string host;
  // The ".." at the root is dropped, so this asks for C:\outside.txt, which the drive lacks,
  // although the file does exist one level above the root.
  EXPECT_FALSE(dos::ResolveDosPath("C:\\..\\outside.txt", false, &host));
  ASSERT_TRUE(dos::ResolveDosPath("C:\\..\\..\\BBS\\TALDOR.CFG", false, &host));
  EXPECT_EQ(host, (drive.root / "Bbs" / "taldor.cfg").string());
}

// Worked through: the configuration lies in drive/Bbs, which has no BBS\MSGS below it, but its
// parent drive does, so drive becomes the root of C:. The variable is unset first so that the root
// can only come from this search.
TEST(DrivePaths, RootInferredFromTheConfigurationFilesPlace) {
  Drive drive;
  ::unsetenv("TALDOR_DRIVE_C");
  // The nearest ancestor of the configuration's directory under which the
  // main directory exists is the drive's root.
  dos::InferDriveRoot((drive.root / "Bbs" / "taldor.cfg").string(), "C:\\BBS\\MSGS\\");
  std::string host;
  ASSERT_TRUE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MESSAGE.05", false, &host));
  EXPECT_EQ(fs::canonical(host), fs::canonical(drive.root / "Bbs" / "msgs" / "Message.05"));
  // Through a symbolic link to the configuration's directory as well.
  fs::create_directory_symlink(drive.root / "Bbs", drive.temp.path() / "link");
  // Climbing by the link's own path would go from link to the temporary directory, and neither has
  // BBS\MSGS below it. The root is found only by following the link to drive/Bbs.
  dos::InferDriveRoot((drive.temp.path() / "link" / "taldor.cfg").string(), "C:\\BBS\\MSGS\\");
  ASSERT_TRUE(dos::ResolveDosPath("C:\\BBS\\MSGS\\MESSAGE.05", false, &host));
  EXPECT_EQ(fs::canonical(host), fs::canonical(drive.root / "Bbs" / "msgs" / "Message.05"));
}

TEST(DrivePaths, UnmappedDriveFailsAsAMissingFileAndSaysWhichVariable) {
  // Run in a child so the one-time diagnostic goes to a pipe we read.
  Drive drive;
  int errors[2];
  ASSERT_EQ(::pipe(errors), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errors[1], 2);
    ::unsetenv("TALDOR_DRIVE_Q");
    // No ancestor of the configuration has a NOWHERE directory, so Q: stays without a root.
    dos::InferDriveRoot((drive.root / "Bbs" / "taldor.cfg").string(), "Q:\\NOWHERE\\");
    std::string host;
    bool first = dos::ResolveDosPath("Q:\\NOWHERE\\USERS.DAT", false, &host);
    // The second lookup is there for the newline count below: a diagnostic printed per file would
    // give two lines.
    bool second = dos::ResolveDosPath("Q:\\NOWHERE\\FILDIR", false, &host);
    ::_exit(!first && !second && dos::LastError().error == ENOENT ? 0 : 3);
  }
  ::close(errors[1]);
  std::string text;
  char buffer[512];
  // The parent has closed its copy of the write end, so read returns 0 once the child has exited,
  // and the loop ends.
  ssize_t n;
  while ((n = ::read(errors[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("TALDOR_DRIVE_Q"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // once, not per file
}

TEST(RecordFiles, CountsEndOfFileAndPartialRecords) {
  Drive drive;
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  // 6250 bytes are 100 records of 62 and 50 bytes over.
  std::string bytes(6250, '\0');
  // Each record starts 62 * 13 = 806 further on in the pattern, 38 modulo 256, so no two of the
  // 100 records are alike and reading the wrong one shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  WriteFile(drive.root / "Bbs" / "MESSAGE.01", bytes);
  dos::RecordFile file;
  ASSERT_TRUE(file.Open("C:\\BBS\\MESSAGE.01", 62, dos::kOpenDenyAll));
  EXPECT_EQ(file.RecordCount(), 100u);
  unsigned char record[62];
  ASSERT_TRUE(file.Seek(99));
  ASSERT_TRUE(file.Read(record));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 62), bytes.substr(99 * 62, 62));
  EXPECT_FALSE(file.Eof());          // the partial record is not yet the end
  EXPECT_FALSE(file.Read(record));   // and it can't be read
  ASSERT_TRUE(file.Seek(500));       // positioning past the end is allowed
  EXPECT_TRUE(file.Eof());
  EXPECT_FALSE(file.Read(record));
  ASSERT_TRUE(file.Seek(2));
  ASSERT_TRUE(file.Read(record));
  EXPECT_EQ(file.Position(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 62), bytes.substr(2 * 62, 62));
  std::uint32_t moved = 0;
  unsigned char block[62 * 200];
  // Record 3 is next, so 100 - 3 = 97 whole records remain. Asking for 200 still succeeds, and the
  // count tells how many came.
  ASSERT_TRUE(file.ReadBlock(block, 200, &moved));
  EXPECT_EQ(moved, 97u);  // whole records only
  ASSERT_TRUE(file.Close());
}

TEST(RecordFiles, RecordsInPlaceRunOnAcrossReadsAndStopAtAPartialOne) {
  Drive drive;
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  // Several reads' worth, records lying across their ends, a partial one last.
  std::string bytes(62 * 12000 + 30, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 62);
  WriteFile(drive.root / "Bbs" / "MESSAGE.02", bytes);
  dos::RecordFile file;
  ASSERT_TRUE(file.Open("C:\\BBS\\MESSAGE.02", 62, dos::kOpenDenyAll));
  ASSERT_TRUE(file.Seek(2));
  std::string seen;
  int calls = 0;
  // 12000 whole records less the 2 skipped by the seek.
  while (seen.size() < 62 * 11998) {
    const std::uint8_t* records = nullptr;
    std::uint64_t count = 0;
    ASSERT_TRUE(file.ReadViews(&records, &count));
    // A success with no records would keep this loop running for ever.
    ASSERT_GE(count, 1u);
    seen.append(reinterpret_cast<const char*>(records), count * 62);
    EXPECT_EQ(file.Position(), 2 + seen.size() / 62);
    ++calls;
  }
  EXPECT_EQ(seen, bytes.substr(2 * 62, 62 * 11998));
  // Fewer than 200 calls for 11998 records means more than 60 records a call on average.
  EXPECT_LT(calls, 200);  // whole windows at a time, not record by record
  EXPECT_FALSE(file.Eof());
  const std::uint8_t* records = nullptr;
  std::uint64_t count = 0;
  EXPECT_FALSE(file.ReadViews(&records, &count));  // the partial record
  // Single records read alone give the same bytes.
  dos::RecordFile scattered;
  ASSERT_TRUE(file.Close());
  ASSERT_TRUE(scattered.Open("C:\\BBS\\MESSAGE.02", 62, dos::kOpenDenyAll));
  scattered.ReadScattered();
  unsigned char record[62];
  // First, last whole record, then backwards twice, so no read follows on from the one before.
  for (std::uint64_t r : {0u, 11999u, 266u, 5u}) {
    ASSERT_TRUE(scattered.Seek(r));
    ASSERT_TRUE(scattered.Read(record));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 62), bytes.substr(r * 62, 62)) << r;
  }
  ASSERT_TRUE(scattered.Close());
}

TEST(RecordFiles, WritesInPlaceAndCreatedFilesKeepEveryByte) {
  Drive drive;
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  std::string expected;
  {
    dos::RecordFile out;
    ASSERT_TRUE(out.Create("C:\\BBS\\NEW.DAT", 62));
    for (int r = 0; r < 20000; ++r) {  // several buffers' worth
      std::string record(62, static_cast<char>('A' + r % 26));
      // The letter repeats after 26 records and this byte after 256, so the pair repeats only
      // after 3328; a buffer written twice or out of place shows.
      record[0] = static_cast<char>(r);
      ASSERT_TRUE(out.Write(record.data()));
      expected += record;
    }
    std::string big(300000, 'z');  // a write larger than the buffer
    std::uint32_t moved = 0;
    dos::RecordFile* p = &out;
    ASSERT_TRUE(p->Seek(out.RecordCount()));
    // 300000 / 62 is 4838 whole records, 299956 bytes; the last 44 bytes of big are not written,
    // which is why expected grows by moved * 62.
    ASSERT_TRUE(out.WriteBlock(big.data(), static_cast<std::uint32_t>(big.size() / 62), &moved));
    expected += big.substr(0, moved * 62);
    // Checked before the close, so the size must include bytes that may still be buffered.
    EXPECT_EQ(out.SizeBytes(), expected.size());
    ASSERT_TRUE(out.Close());
  }
  EXPECT_EQ(ReadFile(drive.root / "Bbs" / "NEW.DAT"), expected);
  {
    dos::RecordFile inPlace;
    ASSERT_TRUE(inPlace.Open("c:\\bbs\\new.dat", 62, dos::kOpenCompatibility));
    unsigned char record[62];
    for (std::uint64_t r = 0; r < inPlace.RecordCount(); ++r) {
      ASSERT_TRUE(inPlace.Read(record));
      if (r % 1000 == 7) {
        record[1] = '#';
        // Read has moved on to r + 1. Stepping back to r makes the write replace the same record,
        // and leaves the position at r + 1 for the next turn.
        ASSERT_TRUE(inPlace.Seek(r));
        ASSERT_TRUE(inPlace.Write(record));
        expected[r * 62 + 1] = '#';
      }
    }
    EXPECT_TRUE(inPlace.Eof());
    ASSERT_TRUE(inPlace.Seek(7));
    ASSERT_TRUE(inPlace.Read(record));
    EXPECT_EQ(record[1], '#');  // the read buffer sees its own writes
    ASSERT_TRUE(inPlace.Close());
  }
  EXPECT_EQ(ReadFile(drive.root / "Bbs" / "NEW.DAT"), expected);
}

// A write the file system refuses part way (here a file-size limit that is
// lifted again) is not tried again by a later flush or the close: the
// records it did not reach keep their old bytes.
TEST(RecordFiles, AFailedWriteIsDroppedNotWrittenAgainAtTheClose) {
  Drive drive;
  const fs::path path = drive.root / "Bbs" / "USERS.DAT";
  WriteFile(path, std::string(1000, 'o'));
  // The limit and the ignored signal are process-wide, so they are set in a child. Its exit codes
  // 2, 3 and 4 tell which step went wrong.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TALDOR_DRIVE_C", drive.root.c_str(), 1);
    dos::InferDriveRoot("", "");
    dos::RecordFile file;
    if (!file.Open("C:\\BBS\\USERS.DAT", 100, dos::kOpenDenyAll)) ::_exit(2);
    // Keeps all ten records in memory, so that the file is first written by Sync, under the
    // lowered limit.
    file.BufferWrites();
    const std::string record(100, 'n');
    for (int r = 0; r < 10; ++r)
      if (!file.Write(record.data())) ::_exit(3);  // joined in the buffer
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {}, lowered {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    lowered = limit;
    // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
    // hard one. SIGXFSZ is ignored above because it would otherwise end the child instead of
    // letting the write fail with EFBIG.
    lowered.rlim_cur = 400;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    const bool synced = file.Sync();
    // Taken at once, before later calls such as Close can replace it.
    const int error = dos::LastError().error;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    file.Close();
    ::_exit(!synced && error == EFBIG ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The first 400 bytes fitted under the limit. A close that tried again with the limit lifted
  // would have turned the other 600 into 'n' as well.
  EXPECT_EQ(ReadFile(path), std::string(400, 'n') + std::string(600, 'o'));
}

TEST(RecordFiles, ReadOnlyFileCannotBeOpenedForWriting) {
  Drive drive;
  fs::path file = drive.root / "Bbs" / "taldor.cfg";
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  dos::RecordFile f;
  EXPECT_FALSE(f.OpenHost(file.string(), 1, dos::kOpenCompatibility));
  EXPECT_FALSE(f.OpenHost(file.string(), 1, dos::kOpenDenyAll));
}

TEST(RecordFiles, SharingModesAgainstAnotherProcessesLocks) {
  Drive drive;
  fs::path file = drive.root / "Bbs" / "taldor.cfg";
  dos::RecordFile f;
  using testing_support::LockHolder;
  {
    LockHolder reader(file, LockHolder::kShared);
    ASSERT_TRUE(reader.held());
    EXPECT_FALSE(f.OpenHost(file.string(), 1, dos::kOpenDenyAll));       // deny-all refused
    EXPECT_TRUE(f.OpenHost(file.string(), 1, dos::kOpenCompatibility));  // compatibility shares
    f.Close();
  }
  {
    LockHolder writer(file, LockHolder::kExclusive);
    ASSERT_TRUE(writer.held());
    EXPECT_FALSE(f.OpenHost(file.string(), 1, dos::kOpenCompatibility));
    EXPECT_FALSE(f.OpenHost(file.string(), 1, dos::kOpenDenyAll));
  }
  ASSERT_TRUE(f.OpenHost(file.string(), 1, dos::kOpenDenyAll));
  // POSIX record locks alone could not give this, as locks held by one process don't conflict with
  // each other.
  dos::RecordFile second;  // a deny-all holder keeps out even this process's next open
  EXPECT_FALSE(second.OpenHost(file.string(), 1, dos::kOpenCompatibility));
}

// What the emulators leave on a file a running board holds: a compatibility
// open is refused by a deny-write mark past 4 GiB, shared with a plain reader,
// and a deny-all open by any of them.
TEST(RecordFiles, EmulatorShareMarksPastFourGiB) {
  struct Case {
    const char* what;
    int command;  // F_SETLK (POSIX, DOSBox-X) or F_OFD_SETLK (dosemu2)
    short type;
    // As fcntl has it, a length of 0 runs to the end of the file however far it grows.
    off_t start, length;
    bool compatibility;  // a compatibility open succeeds
  };
  // Widened to off_t before the shift, which would overflow an int.
  constexpr off_t k4G = off_t{1} << 32;
  // The whole-file lock also covers the bytes from 2^32 on, yet a compatibility open must succeed
  // beside it. Finding those bytes locked is therefore not enough to refuse; the lock's own range
  // matters.
  const Case cases[] = {{"POSIX read lock on 2^32 (deny-write)", F_SETLK, F_RDLCK, k4G, 1, false},
                        {"POSIX write lock on 2^32 (deny-all)", F_SETLK, F_WRLCK, k4G, 1, false},
                        {"OFD read lock on 2^32+3", F_OFD_SETLK, F_RDLCK, k4G + 3, 1, false},
                        {"OFD read lock over the whole file", F_OFD_SETLK, F_RDLCK, 0, 0, true},
                        {"POSIX read lock on 2^32+6", F_SETLK, F_RDLCK, k4G + 6, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drive drive;
    const std::filesystem::path file = drive.root / "Bbs" / "taldor.cfg";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A separate process, because a POSIX lock never conflicts with its own owner.
    const pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open(file.c_str(), O_RDWR);
      // Zeroed throughout, as F_OFD_SETLK requires l_pid to be 0.
      struct flock lock {};
      lock.l_type = c.type;
      lock.l_whence = SEEK_SET;
      lock.l_start = c.start;
      lock.l_len = c.length;
      char ok = (fd >= 0 && ::fcntl(fd, c.command, &lock) == 0) ? 'y' : 'n';
      // Sent only after the lock was tried, so the parent's opens can't run ahead of it.
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    char ok = 'n';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, 'y');
    dos::RecordFile f;
    EXPECT_EQ(f.OpenHost(file.string(), 1, dos::kOpenCompatibility), c.compatibility);
    // Closed before g opens, so that a refusal of g comes from the holder's lock and not from f.
    f.Close();
    dos::RecordFile g;
    EXPECT_FALSE(g.OpenHost(file.string(), 1, dos::kOpenDenyAll));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

TEST(FileOperations, RenameNeverReplacesAndDeleteRemoves) {
  Drive drive;
  ScopedEnv env("TALDOR_DRIVE_C", drive.root.string());
  dos::InferDriveRoot("", "");
  // Lower case on the host, so the rename to PACK_ME.05 must see the clash although the spelling
  // differs.
  WriteFile(drive.root / "Bbs" / "msgs" / "pack_me.05", "old backup");
  EXPECT_FALSE(dos::RenameFile("C:\\BBS\\MSGS\\MESSAGE.05", "C:\\BBS\\MSGS\\PACK_ME.05"));
  EXPECT_EQ(ReadFile(drive.root / "Bbs" / "msgs" / "Message.05"), std::string(130, 'm'));
  EXPECT_EQ(ReadFile(drive.root / "Bbs" / "msgs" / "pack_me.05"), "old backup");
  EXPECT_FALSE(dos::RenameFile("C:\\BBS\\MSGS\\MISSING.05", "C:\\BBS\\MSGS\\OTHER.05"));
  ASSERT_TRUE(dos::DeleteFile("C:\\BBS\\MSGS\\PACK_ME.05"));
  EXPECT_FALSE(fs::exists(drive.root / "Bbs" / "msgs" / "pack_me.05"));
  // Given a listing, the rename goes by it: a name listed in other case stops it.
  EXPECT_FALSE(dos::RenameFile("C:\\BBS\\MSGS\\MESSAGE.05", "C:\\BBS\\MSGS\\PACK_ME.05",
                               {"Message.05", "pack_me.05"}));
  // pack_me.05 was deleted above, so only the listing can have stopped this rename.
  EXPECT_TRUE(fs::exists(drive.root / "Bbs" / "msgs" / "Message.05"));
  ASSERT_TRUE(dos::RenameFile("C:\\BBS\\MSGS\\MESSAGE.05", "C:\\BBS\\MSGS\\PACK_ME.05", {"Message.05"}));
  ASSERT_TRUE(dos::RenameFile("C:\\BBS\\MSGS\\PACK_ME.05", "C:\\BBS\\MSGS\\MESSAGE.05"));
  ASSERT_TRUE(dos::RenameFile("C:\\BBS\\MSGS\\MESSAGE.05", "C:\\BBS\\MSGS\\PACK_ME.05"));
  EXPECT_EQ(ReadFile(drive.root / "Bbs" / "msgs" / "PACK_ME.05"), std::string(130, 'm'));
  EXPECT_FALSE(dos::DeleteFile("C:\\BBS\\MSGS\\MESSAGE.05"));
  EXPECT_TRUE(dos::SyncDirectoryOf("C:\\BBS\\MSGS\\PACK_ME.05"));
  EXPECT_GT(dos::DiskFreeBytes('C'), 0);
  // -1 keeps an unmapped drive apart from a full disk, which has 0 bytes free.
  EXPECT_EQ(dos::DiskFreeBytes('Y'), -1);
}

TEST(Console, CodePage865BecomesTheSameUtf8AsTheSystemConverter) {
  std::string high;
  // Counted in an int, since an 8-bit counter could never pass 0xFF and end the loop.
  for (int c = 0x80; c <= 0xFF; ++c) high.push_back(static_cast<char>(c));
  std::string ours;
  dos::AppendUtf8("Plain ASCII\b" + high, &ours);
  iconv_t cd = ::iconv_open("UTF-8", "CP865");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP865 converter on this system";
  std::string in = "Plain ASCII\b" + high;
  // Four bytes is the longest UTF-8 sequence, so the output can't run out of room.
  std::string out(in.size() * 4, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  ASSERT_NE(::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
  ::iconv_close(cd);
  // iconv counts outLeft down as it writes, so the difference is the length really produced.
  out.resize(out.size() - outLeft);
  EXPECT_EQ(ours, out);
}

}  // namespace
