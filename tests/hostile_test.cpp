// The programs run, often as root, on a board that a less trusted user can
// write: nothing is written outside the drive or into the board through the
// log, nothing in a file's place is waited on, a signal ends a wait, a file
// system or a size limit that refuses a write fails the run, and standard
// error says why in one line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BoardDrive;
using testing_support::Original;
using testing_support::Packed;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TerminalSession;
using testing_support::Text;
using testing_support::WriteFile;

const std::string kMolvarinFaults = MOLVARIN_FAULTS_PATH;
constexpr uid_t kOtherUser = 41011;

// Conferences 1 and 2 of 1100 messages (the count rule of 1000 packs both),
// ten of twelve users killed and referenced, so that Sellwick rewrites too.
struct Board : BoardDrive {
  explicit Board(std::size_t textBytes = 20) : BoardDrive(91) {
    board.conferences.resize(3);
    for (int c = 1; c <= 2; ++c) {
      boardgen::Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = "Conference " + std::to_string(c);
      for (int r = 0; r < 1100; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(1 + r);
        m.firstUserRef = static_cast<std::uint16_t>(r % 12);
        m.text = Text(c, r, textBytes + static_cast<std::size_t>(r % 40));
        conference.messages.push_back(m);
      }
    }
    board.conferenceCount = 2;
    board.users.resize(12);
    for (int u = 0; u < 12; ++u) {
      boardgen::User& user = board.users[static_cast<std::size_t>(u)];
      user.name = "User " + std::to_string(u);
      user.killedMark = (u >= 1 && u <= 10) ? 1 : 0;
      user.lastRead[1] = user.lastRead[2] = 5;
    }
    board.fileDir.resize(20);
    for (std::size_t i = 0; i < board.fileDir.size(); ++i)
      board.fileDir[i].firstUserRef = static_cast<std::uint16_t>(i % 12);
  }
  RunResult Sellwick() const {
    RunOptions options;
    options.arguments = {ConfigPath().string()};
    options.workingDirectory = run;
    options.environment = Environment();
    return RunProgram(testing_support::SellwickPath(), options);
  }
  fs::path LogPath() const { return run / "MOLVARIN.LOG"; }
  // Moves a file of the main directory to `place`, leaving in its stead a
  // symbolic link that says `target`.
  void MoveBehindLink(const std::string& name, const fs::path& place, const fs::path& target) const {
    fs::create_directories(place.parent_path());
    fs::rename(Main() / name, place);
    fs::create_symlink(target, Main() / name);
  }
  // Every regular file of the drive, by its place.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(drive))
      if (fs::is_regular_file(fs::symlink_status(entry.path())))
        files[fs::relative(entry.path(), drive).string()] = ReadFile(entry.path());
    return files;
  }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kLogRefused = screens::molvarin::ErrorScreen(3, screens::molvarin::kError3Lines);

// ------------------------------------------------------------ the log

struct LogCase {
  const char* what;
  bool asOtherUser;  // the link belongs to another user (needs root)
  // Sets the log up on the board; returns the file it leads to, if any.
  fs::path (*setUp)(const Board& b);
  bool followed;         // the session goes into the target
  const char* cause;     // on standard error, after the log's path
};

fs::path OutsideTarget(const Board& b) {
  const fs::path target = b.temp.path() / "elsewhere.txt";
  WriteFile(target, "not a log\n");
  fs::create_symlink(target, b.LogPath());
  return target;
}
fs::path DanglingTarget(const Board& b) {
  const fs::path target = b.temp.path() / "made-by-the-run.txt";
  fs::create_symlink(target, b.LogPath());
  return target;
}
fs::path UsersTarget(const Board& b) {
  fs::create_symlink(b.Users(), b.LogPath());
  return b.Users();
}
fs::path UsersHardLink(const Board& b) {
  fs::create_hard_link(b.Users(), b.LogPath());
  return b.Users();
}

// The log a plain file, and a board file a link to it: writing the log
// would write into the board.
fs::path BoardFileLinkedToTheLog(const Board& b) {
  WriteFile(b.LogPath(), "an earlier session\r\n");
  fs::remove(b.Main() / "FILDIR");
  fs::create_symlink(b.LogPath(), b.Main() / "FILDIR");
  return b.LogPath();
}

void CheckLogCase(const LogCase& c) {
  SCOPED_TRACE(c.what);
  Board b;
  b.Write();
  const fs::path target = c.setUp(b);
  if (c.asOtherUser) {
    ASSERT_EQ(::lchown(b.LogPath().c_str(), kOtherUser, kOtherUser), 0);
  }
  const bool existed = fs::exists(target);
  const std::string before = existed ? ReadFile(target) : "";
  const auto files = b.Files();
  RunResult r = b.Run({"1000"});
  if (c.followed) {
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_TRUE(ReadFile(target).starts_with(before));
    EXPECT_TRUE(Has(ReadFile(target), "ENDING SESSION OK"));
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
  EXPECT_TRUE(r.output.ends_with(kLogRefused)) << r.output;
  EXPECT_EQ(fs::exists(target), existed);
  if (existed) {
    EXPECT_EQ(ReadFile(target), before);
  }
  EXPECT_TRUE(b.Files() == files);  // nothing of the board changed either
  EXPECT_TRUE(Has(r.errors, "MOLVARIN.LOG: " + std::string(c.cause))) << r.errors;
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
}

TEST(HostileLog, ALinkOfAnotherUserIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  const std::string other = "a symbolic link that belongs to user " + std::to_string(kOtherUser);
  const LogCase cases[] = {
      {"to a file outside the board", true, OutsideTarget, false, other.c_str()},
      {"dangling", true, DanglingTarget, false, other.c_str()},
      {"to USERS.DAT", true, UsersTarget, false, other.c_str()},
  };
  for (const LogCase& c : cases) CheckLogCase(c);
}

TEST(HostileLog, OwnLinksAreFollowedUnlessTheyLeadIntoTheBoard) {
  const LogCase cases[] = {
      {"own link to a file outside the board", false, OutsideTarget, true, ""},
      {"own dangling link: the file is made", false, DanglingTarget, true, ""},
      {"own link to USERS.DAT", false, UsersTarget, false, "it is the board's file "},
      {"a hard link to USERS.DAT", false, UsersHardLink, false, "it is the board's file "},
      {"FILDIR a link to the log", false, BoardFileLinkedToTheLog, false, "it is the board's file "},
  };
  for (const LogCase& c : cases) CheckLogCase(c);
  {
    SCOPED_TRACE("a hard link to a configuration file outside the main directory");
    Board b;
    b.Write();
    const fs::path config = b.temp.path() / "elsewhere" / "TALDOR.CFG";
    fs::create_directories(config.parent_path());
    fs::copy_file(b.ConfigPath(), config);
    fs::create_hard_link(config, b.LogPath());
    const std::string before = ReadFile(config);
    RunOptions options = b.MolvarinOptions({"1000"}, "Y");
    options.arguments[0] = config.string();
    RunResult r = RunProgram(testing_support::MolvarinPath(), options);
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(r.output.ends_with(kLogRefused)) << r.output;
    EXPECT_EQ(ReadFile(config), before);
    EXPECT_TRUE(Has(r.errors, "MOLVARIN.LOG: it is the board's file " + config.string())) << r.errors;
  }
}

// A FIFO nobody reads would hold the open for ever, one somebody reads would
// take the session; a directory can't be the log either.
TEST(HostileLog, AFifoOrADirectoryIsRefusedAtOnce) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind == 0 ? "FIFO, no reader" : kind == 1 ? "FIFO with a reader" : "directory");
    Board b;
    b.Write();
    int reader = -1;
    if (kind == 2) {
      fs::create_directory(b.LogPath());
    } else {
      ASSERT_EQ(::mkfifo(b.LogPath().c_str(), 0666), 0);
      if (kind == 1) reader = ::open(b.LogPath().c_str(), O_RDONLY | O_NONBLOCK);
    }
    RunResult r = b.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(r.output.ends_with(kLogRefused)) << r.output;
    const std::string cause = kind == 2 ? "a directory, not a regular file" : "a FIFO, not a regular file";
    EXPECT_TRUE(Has(r.errors, "MOLVARIN.LOG: " + cause)) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    if (reader >= 0) {
      char byte;
      EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was sent into it
      ::close(reader);
    }
  }
}

// ------------------------------------------------------------ board files

TEST(HostileBoard, AFileThatLinksOutsideTheDriveIsRefusedByBothPrograms) {
  for (const char* name : {"MESSAGE.01", "MTEXT.02"}) {
    SCOPED_TRACE(name);
    Board b;
    b.Write();
    const fs::path outside = b.temp.path() / "outside" / name;
    b.MoveBehindLink(name, outside, outside);
    const std::string bytes = ReadFile(outside);
    const auto files = b.Files();
    const std::string said = (b.Main() / name).string() + ": a symbolic link to " +
                             fs::canonical(outside).string() + " outside the drive";
    RunResult pack = b.Run({"1000"});
    EXPECT_EQ(pack.exitCode, 1) << pack.output;
    EXPECT_TRUE(Has(pack.errors, said)) << pack.errors;
    if (std::string(name).starts_with("MESSAGE")) {  // Sellwick rewrites no text file
      RunResult sweep = b.Sellwick();
      EXPECT_EQ(sweep.exitCode, 1) << sweep.output;
      EXPECT_TRUE(Has(sweep.errors, said)) << sweep.errors;
    }
    EXPECT_EQ(ReadFile(outside), bytes);
    EXPECT_TRUE(b.Files() == files);
    EXPECT_TRUE(fs::is_symlink(b.Main() / name));
  }
}

// The main directory itself reached through a link that leaves the drive.
TEST(HostileBoard, AMainDirectoryThatLinksOutsideTheDriveIsRefused) {
  Board b;
  b.Write();
  const fs::path outside = b.temp.path() / "outside" / "TALDOR";
  fs::create_directories(outside.parent_path());
  fs::rename(b.Main(), outside);
  fs::create_directory_symlink(outside, b.Main());
  // The configuration beside the run, so that only the variable maps the drive.
  fs::copy_file(outside / "TALDOR.CFG", b.run / "TALDOR.CFG");
  const std::string users = ReadFile(outside / "USERS.DAT");
  const std::string headers = ReadFile(outside / "MESSAGE.01");
  for (const std::string& program : {testing_support::MolvarinPath(), testing_support::SellwickPath()}) {
    SCOPED_TRACE(program);
    RunOptions options = b.MolvarinOptions({"1000"}, "Y");
    options.arguments = {(b.run / "TALDOR.CFG").string()};
    if (program == testing_support::MolvarinPath()) options.arguments.push_back("1000");
    RunResult r = RunProgram(program, options);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(Has(r.errors, "symbolic link to " + fs::canonical(outside).string() + ", outside the drive"))
        << r.errors;
  }
  EXPECT_EQ(ReadFile(outside / "USERS.DAT"), users);
  EXPECT_EQ(ReadFile(outside / "MESSAGE.01"), headers);
  EXPECT_FALSE(fs::exists(outside / "PACK_MI.01"));
}

TEST(HostileBoard, AFileThatLinksInsideTheDriveKeepsWorking) {
  {
    SCOPED_TRACE("molvarin: the link is packed into a new file, its target left alone");
    Board b;
    b.Write();
    const fs::path store = b.drive / "STORE" / "MTEXT.01";
    b.MoveBehindLink("MTEXT.01", store, "../STORE/MTEXT.01");
    RunResult r = b.Run({"1000"});
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_FALSE(fs::is_symlink(b.File("MTEXT.", 1)));
    EXPECT_EQ(ReadFile(b.File("MTEXT.", 1)), Packed(Original(b.board, 1), 100).texts());
    EXPECT_EQ(ReadFile(store), Original(b.board, 1).texts());
  }
  {
    SCOPED_TRACE("sellwick: written through the link");
    Board b;
    b.Write();
    const fs::path store = b.drive / "STORE" / "MESSAGE.01";
    b.MoveBehindLink("MESSAGE.01", store, store);
    RunResult r = b.Sellwick();
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_TRUE(fs::is_symlink(b.File("MESSAGE.", 1)));
    // No header names a killed user (1 to 10) any more; the others keep theirs.
    const std::string headers = ReadFile(store);
    ASSERT_EQ(headers.size(), 1100u * boardgen::kHeaderSize);
    for (std::size_t m = 0; m < 1100; ++m) {
      const std::uint16_t first = testing_support::U16(headers, m * boardgen::kHeaderSize + 4);
      const std::uint16_t had = static_cast<std::uint16_t>(m % 12);
      EXPECT_EQ(first, had >= 1 && had <= 10 ? 0 : had) << m;
    }
  }
}

TEST(HostileBoard, AFifoInABoardFilesPlaceIsRefusedAtOnce) {
  Board b;
  b.Write();
  fs::remove(b.File("MINDEX.", 1));
  ASSERT_EQ(::mkfifo(b.File("MINDEX.", 1).c_str(), 0666), 0);
  fs::remove(boardgen::FileDirPath(b.board, b.drive));
  ASSERT_EQ(::mkfifo(boardgen::FileDirPath(b.board, b.drive).c_str(), 0666), 0);
  const auto files = b.Files();
  RunResult pack = b.Run({"1000"});
  EXPECT_EQ(pack.exitCode, 1) << pack.output;
  EXPECT_TRUE(Has(pack.errors, b.File("MINDEX.", 1).string() + ": a FIFO, not a regular file")) << pack.errors;
  RunResult sweep = b.Sellwick();
  EXPECT_EQ(sweep.exitCode, 1) << sweep.output;
  EXPECT_TRUE(Has(sweep.errors, boardgen::FileDirPath(b.board, b.drive).string() + ": a FIFO, not a regular file"))
      << sweep.errors;
  EXPECT_TRUE(b.Files() == files);
}

// A lease that another process holds on a board file would hold an open of
// it until the lease is given up or the system breaks it (45 seconds): the
// open is refused at once instead.
TEST(HostileBoard, AFileUnderAnotherProcesssLeaseIsRefusedAtOnce) {
  Board b;
  b.Write();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::signal(SIGIO, SIG_IGN);  // told of the break, it keeps the lease
    const int fd = ::open(b.File("MINDEX.", 1).c_str(), O_RDONLY);
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (ok == 'y') {
    RunResult pack = b.Run({"1000"});
    EXPECT_EQ(pack.exitCode, 1) << pack.output;
    EXPECT_TRUE(Has(pack.errors, "MINDEX.01: held by another process")) << pack.errors;
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (ok != 'y') GTEST_SKIP() << "this file system takes no leases";
}

// A drive mounted read-only is named as such, not as a missing permission.
TEST(HostileBoard, AReadOnlyFileSystemIsSaidAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  Board b;
  fs::create_directories(b.drive);
  if (::mount("tmpfs", b.drive.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{b.drive.string()};
  b.Write();
  // The configuration beside the run, so the first file met is a board file.
  fs::copy_file(b.ConfigPath(), b.run / "TALDOR.CFG");
  ASSERT_EQ(::mount("tmpfs", b.drive.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16m"), 0) << std::strerror(errno);
  RunOptions options = b.MolvarinOptions({"1000"}, "Y");
  options.arguments[0] = (b.run / "TALDOR.CFG").string();
  RunResult pack = RunProgram(testing_support::MolvarinPath(), options);
  EXPECT_EQ(pack.exitCode, 1) << pack.output;
  EXPECT_TRUE(Has(pack.errors, "MINDEX.01: read-only file system")) << pack.errors;
  options.arguments.pop_back();
  RunResult sweep = RunProgram(testing_support::SellwickPath(), options);
  EXPECT_EQ(sweep.exitCode, 1) << sweep.output;
  EXPECT_TRUE(Has(sweep.errors, "USERS.DAT: read-only file system")) << sweep.errors;
}

// An unmapped drive is said once, with the variable to set, and nothing else.
TEST(HostileBoard, AnUnmappedDriveGivesOneLine) {
  Board b;
  b.Write();
  fs::copy_file(b.ConfigPath(), b.run / "TALDOR.CFG");
  for (const std::string& program : {testing_support::MolvarinPath(), testing_support::SellwickPath()}) {
    SCOPED_TRACE(program);
    RunOptions options;
    options.arguments = {(b.run / "TALDOR.CFG").string()};
    if (program == testing_support::MolvarinPath()) options.arguments.push_back("1000");
    options.input = "Y";
    options.workingDirectory = b.run;
    options.unset = {"TALDOR_DRIVE_C"};
    RunResult r = RunProgram(program, options);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(Has(r.errors, "set TALDOR_DRIVE_C")) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  }
}

// ------------------------------------------------------------ writes that fall short

// A file-size limit that cuts the last write of a conference's new text file
// short: the rest must still be written or the run fail, never a cut file
// with "ENDING SESSION OK".
TEST(HostileLimits, AWriteCutShortByAFileSizeLimitFailsThePack) {
  Board b(100);
  b.Write();
  const std::size_t packedTexts = Packed(Original(b.board, 1), 100).texts().size();
  const std::size_t limitBlocks = (packedTexts - 1) / 512;  // ulimit -f counts 512-byte blocks
  // Every other file the run writes stays below the limit.
  ASSERT_GT(limitBlocks * 512, Packed(Original(b.board, 1), 100).headers().size());
  ASSERT_GT(limitBlocks * 512, fs::file_size(b.Users()));
  ASSERT_LT(packedTexts, 256u * 1024) << "one write of the whole file";
  RunOptions options = b.MolvarinOptions({"1000"}, "Y");
  options.arguments.insert(options.arguments.begin(),
                           {"-c", "ulimit -f " + std::to_string(limitBlocks) + " && exec \"$0\" \"$@\"",
                            testing_support::MolvarinPath()});
  RunResult r = RunProgram("/bin/sh", options);
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(Has(b.Log(), "ENDING SESSION OK")) << b.Log();
  const faults::State state = faults::Classify(b.Main(), 1, Original(b.board, 1), Packed(Original(b.board, 1), 100));
  EXPECT_NE(state, faults::State::kBroken);
  EXPECT_NE(state, faults::State::kPacked);
}

// ------------------------------------------------------------ signals

// An open that never ends (a hung drive, played by the fault plan) is ended
// by SIGTERM, as a console call would be, with the terminal as it was.
TEST(HostileSignals, AnEndSignalEndsAnOpenThatWaits) {
  Board b;
  b.Write();
  RunOptions options = b.MolvarinOptions({"1000"}, "");
  options.environment["TALDOR_FAULTS"] = "open:MINDEX.01:1:WAIT";
  TerminalSession session(kMolvarinFaults, options);
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.WaitFor("Molvarin session started"));
  session.Signal(SIGTERM);
  RunResult r = session.Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r.output;
  const termios now = session.Settings();
  EXPECT_EQ(now.c_lflag, session.initialSettings().c_lflag);
  EXPECT_FALSE(fs::exists(b.Main() / "PACK_MI.01"));
}

// A script's background job has SIGINT ignored; the terminal's Ctrl-C must
// not end it.
TEST(HostileSignals, SigintIgnoredAtStartStaysIgnored) {
  Board b;
  b.Write();
  RunOptions options = b.MolvarinOptions({"1000"}, "");
  options.arguments.insert(options.arguments.begin(),
                           {"-c", "trap '' INT && exec \"$0\" \"$@\"", testing_support::MolvarinPath()});
  TerminalSession session("/bin/sh", options);
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.WaitFor("Continue [Y/N]: "));
  session.Signal(SIGINT);
  session.Send("N");
  RunResult r = session.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Has(b.Log(), "Message packing aborted")) << b.Log();
}

}  // namespace

// ------------------------------------------------------------ run as root on a board of another user

namespace owner {

constexpr uid_t kBoardUser = 41021;
constexpr gid_t kBoardGroup = 41022;
constexpr uid_t kThirdUser = 41031;
const std::string kSellwickFaults = SELLWICK_FAULTS_PATH;

std::string WhyNotRoot() { return ::geteuid() == 0 ? "" : "needs root to hand the board to another user"; }

// Every entry below a directory, the directory itself included: owner,
// group, mode, inode and bytes (a link: its target).
std::map<std::string, std::string> Tree(const fs::path& top) {
  std::map<std::string, std::string> tree;
  auto note = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " ";
    if (S_ISREG(st.st_mode)) what += ReadFile(p);
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(p).string();
    tree[p.string()] = what;
  };
  note(top);
  for (const auto& entry : fs::recursive_directory_iterator(top)) note(entry.path());
  return tree;
}

void GiveTo(const fs::path& top, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// A link made by the board's user.
void UsersLink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), kBoardUser, kBoardGroup), 0);
}

// The board of Board above, its main directory C:\BBS\TALDOR\, handed to the
// board's user; beside the drive a canary: copies of the board's files in a
// directory of root's and in one of the board's user.
struct OwnedBoard : Board {
  fs::path canary = temp.path() / "canary";
  OwnedBoard() { board.mainDirectory = "C:\\BBS\\TALDOR\\"; }
  void Write() {
    Board::Write();
    for (const char* who : {"root", "user"}) {
      fs::create_directories(canary / who);
      fs::copy(Main(), canary / who / "TALDOR", fs::copy_options::recursive);
      fs::create_directories(canary / who / "sub");
      fs::copy_file(Main() / "MESSAGE.01", canary / who / "sub" / "M1");
    }
    GiveTo(canary / "user", kBoardUser, kBoardGroup);
    GiveTo(drive, kBoardUser, kBoardGroup);
  }
  fs::path Bbs() const { return drive / "BBS"; }
  RunOptions Options(const std::string& program) const {
    RunOptions options = MolvarinOptions({"1000"}, "Y");
    if (program != testing_support::MolvarinPath()) options.arguments.pop_back();
    return options;
  }
};

// What the board's user swaps at the stop: the main directory for a link to
// a directory of root's outside the drive, a directory on the way for a link
// to one of its own outside the drive, the directory that an in-drive link's
// target is in (MESSAGE.01 -> sub/M1) for a link to root's, or a file the run
// made for a link to the user's copy outside.
enum class Swap { kMain, kOnTheWay, kLinkTarget, kFile };

const char* SwapCalled(Swap swap) {
  switch (swap) {
    case Swap::kMain: return "the main directory";
    case Swap::kOnTheWay: return "a directory on the way";
    case Swap::kLinkTarget: return "a link's target";
    case Swap::kFile: return "the file itself";
  }
  return "";
}

// Where the board really is after the swap.
struct RealBoard {
  fs::path main;
  fs::path headers1;  // conference 1's message file before the pack
};

RealBoard DoSwap(const OwnedBoard& b, Swap swap) {
  switch (swap) {
    case Swap::kMain:
      fs::rename(b.Main(), b.Bbs() / "TALDOR.real");
      UsersLink(b.canary / "root" / "TALDOR", b.Main());
      return {b.Bbs() / "TALDOR.real", b.Bbs() / "TALDOR.real" / "MESSAGE.01"};
    case Swap::kOnTheWay:
      fs::rename(b.Bbs(), b.drive / "BBS.real");
      UsersLink(b.canary / "user", b.Bbs());
      return {b.drive / "BBS.real" / "TALDOR", b.drive / "BBS.real" / "TALDOR" / "MESSAGE.01"};
    case Swap::kLinkTarget:
      fs::rename(b.Main() / "sub", b.Main() / "sub.real");
      UsersLink(b.canary / "root" / "sub", b.Main() / "sub");
      return {b.Main(), b.Main() / "sub.real" / "M1"};
    case Swap::kFile:
      fs::rename(b.Main() / "MINDEX.01", b.Main() / "MINDEX.01.real");
      UsersLink(b.canary / "user" / "TALDOR" / "MINDEX.01", b.Main() / "MINDEX.01");
      return {b.Main(), b.Main() / "MESSAGE.01"};
  }
  return {b.Main(), b.Main() / "MESSAGE.01"};
}

enum class Run { kPack, kRecovery, kSweep };

// How a row ends: finished on the real board (error 0), stopped with its
// fatal error and, on standard error, this line (DRIVE and CANARY stand for
// those directories) among so many, or a recovery declined with the real
// board as it was.
struct Outcome {
  int error = 0;
  const char* said = "";
  int lines = 1;
  bool declined = false;
};

// The files of a directory, by name: mode and bytes.
std::map<std::string, std::string> FilesIn(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files[entry.path().filename().string()] = std::to_string(st.st_mode) + " " + ReadFile(entry.path());
  }
  return files;
}

std::string Placed(std::string text, const OwnedBoard& b) {
  for (const auto& [name, path] :
       {std::pair{std::string("DRIVE"), b.drive}, std::pair{std::string("CANARY"), b.canary}})
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + path.string().size()))
      text.replace(at, name.size(), path.string());
  return text;
}

struct Row {
  std::string what;
  Run run;
  std::string stop;  // the fault plan's STOP
  Swap swap;
  Outcome outcome;
  const char* keys = "Y";
};

// The sweep cleared every reference to users 1 to 10 in MESSAGE.01.
bool Swept(const std::string& headers) {
  if (headers.size() != 1100u * boardgen::kHeaderSize) return false;
  for (std::size_t m = 0; m < 1100; ++m) {
    const std::uint16_t had = static_cast<std::uint16_t>(m % 12);
    if (testing_support::U16(headers, m * boardgen::kHeaderSize + 4) != (had >= 1 && had <= 10 ? 0 : had))
      return false;
  }
  return true;
}

// Its real, effective, saved and file system user ids, the same of its
// group ids, and its supplementary groups, as /proc tells them.
std::string Credentials(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, uids, gids, groups;
  auto rest = [](const std::string& l) {
    std::istringstream in(l.substr(l.find(':') + 1));
    std::string word, joined;
    while (in >> word) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  };
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) uids = rest(line);
    if (line.starts_with("Gid:")) gids = rest(line);
    if (line.starts_with("Groups:")) groups = rest(line);
  }
  return uids + "|" + gids + "|" + groups;
}
std::string Credentials(uid_t uid, gid_t gid) {
  const std::string u = std::to_string(uid), g = std::to_string(gid);
  return u + " " + u + " " + u + " " + u + "|" + g + " " + g + " " + g + " " + g + "|" + g;
}

void CheckRow(const Row& row) {
  SCOPED_TRACE(row.what);
  OwnedBoard b;
  b.Write();
  if (row.swap == Swap::kLinkTarget) {
    fs::create_directory(b.Main() / "sub");
    fs::rename(b.Main() / "MESSAGE.01", b.Main() / "sub" / "M1");
    GiveTo(b.Main() / "sub", kBoardUser, kBoardGroup);
    UsersLink("sub/M1", b.Main() / "MESSAGE.01");
  }
  std::vector<std::string> arguments = b.Arguments({"1000"});
  std::string program = kMolvarinFaults;
  if (row.run == Run::kRecovery) {
    // Conference 1 and 2 written whole, none of them given its mode.
    RunOptions kill = b.Options(testing_support::MolvarinPath());
    kill.environment["TALDOR_FAULTS"] = "chmod:MINDEX.01:1:KILL";
    ASSERT_EQ(RunProgram(kMolvarinFaults, kill).signal, SIGKILL);
    arguments = {"--recover", b.ConfigPath().string()};
  } else if (row.run == Run::kSweep) {
    program = kSellwickFaults;
    arguments.pop_back();
  }
  const auto canary = Tree(b.canary);
  const auto board = FilesIn(b.Main());
  std::map<std::string, std::string> environment = b.Environment();
  environment["TALDOR_FAULTS"] = row.stop + ":STOP";
  const fs::path errors = b.temp.path() / "errors";
  faults::Background run(program, arguments, environment, b.run, errors);
  run.Send(row.keys);
  ASSERT_TRUE(run.WaitStopped()) << run.output << ReadFile(errors);
  // Past the configuration the run is the board's owner, for good: its
  // user and group ids all four of them, its groups the owner's alone.
  const bool started = row.stop.starts_with("open:TALDOR.CFG");
  EXPECT_EQ(Credentials(run.pid()), started ? "0 0 0 0|0 0 0 0|" : Credentials(kBoardUser, kBoardGroup))
      << "at the stop";
  const RealBoard real = DoSwap(b, row.swap);
  run.Continue();
  run.CloseInput();
  // A run that does not end is ended, and the row fails.
  if (!run.WaitStopped(std::chrono::seconds(60)) && !run.ended()) run.Kill();
  const RunResult r = run.Wait();
  ASSERT_EQ(r.signal, 0) << r.output << ReadFile(errors);
  const std::string said = ReadFile(errors);
  EXPECT_TRUE(Tree(b.canary) == canary) << said;
  if (row.outcome.declined) {
    EXPECT_EQ(r.exitCode, 2) << r.output << said;
    EXPECT_TRUE(Has(r.output, "RECOVERY NOT COMPLETE: declined, 2 conferences still part way through a pack"))
        << r.output;
    EXPECT_TRUE(FilesIn(real.main) == board);
    EXPECT_EQ(said, "");
    return;
  }
  if (row.outcome.error != 0) {
    EXPECT_EQ(r.exitCode, 1) << r.output << said;
    EXPECT_TRUE(Has(r.output, "Error #" + std::to_string(row.outcome.error) + "!")) << r.output;
    EXPECT_TRUE(Has(said, Placed(row.outcome.said, b))) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), row.outcome.lines) << said;
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.output << said;
  if (row.run == Run::kSweep) {
    EXPECT_TRUE(Swept(ReadFile(real.headers1)));
    return;
  }
  for (int c = 1; c <= 2; ++c) {
    const std::string e = boardgen::ConferenceExtension(c);
    const testing_support::ConferenceBytes packed = Packed(Original(b.board, c), 100);
    EXPECT_EQ(ReadFile(real.main / ("MESSAGE." + e)), packed.headers()) << c;
    EXPECT_EQ(ReadFile(real.main / ("MTEXT." + e)), packed.texts()) << c;
    for (const char* backup : {"PACK_MI.", "PACK_ME.", "PACK_MT."}) EXPECT_FALSE(fs::exists(real.main / (backup + e)));
    struct stat st {};
    ASSERT_EQ(::lstat((real.main / ("MTEXT." + e)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBoardUser);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// Every step a row may stop at, and how the run ends with each swap there.
struct Step {
  Run run;
  const char* what;
  const char* stop;
  Outcome main, onTheWay, linkTarget;
};

}  // namespace owner

// The main directory, a directory on the way to it or a link's target
// swapped by the board's user at each step: nothing outside the drive
// changes, and the run either finishes on the board it began with or stops
// with its error and a line that says why.
TEST(HostileOwner, ASwapAtAnyStepChangesNothingOutsideTheDrive) {
  if (const std::string why = owner::WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  using owner::Outcome;
  using owner::Run;
  using owner::Swap;
  const Outcome done;
  // Swapped before the run holds the main directory, or before it first
  // looks through the directory a link's target is in.
  const Outcome listMain{2, "cannot list DRIVE/BBS/TALDOR: its directory leads through a symbolic link to "
                            "CANARY/root/TALDOR, outside the drive"};
  const Outcome listOnTheWay{2, "cannot list DRIVE/BBS/TALDOR: its directory leads through a symbolic link to "
                                "CANARY/user, outside the drive"};
  const Outcome openLink{4, "cannot open DRIVE/BBS/TALDOR/MESSAGE.01: a symbolic link to CANARY/root/sub outside "
                            "the drive"};
  const Outcome recoverLink{2, "cannot open DRIVE/BBS/TALDOR/PACK_ME.01: a symbolic link to CANARY/root/sub "
                               "outside the drive"};
  const Outcome sweepMain{3, listMain.said}, sweepOnTheWay{3, listOnTheWay.said}, sweepLink{6, openLink.said};
  const owner::Step steps[] = {
      {Run::kPack, "before the configuration is read", "open:TALDOR.CFG:1", listMain, listOnTheWay, openLink},
      {Run::kPack, "before the analysis opens an index", "open:MINDEX.01:1", done, done, openLink},
      {Run::kPack, "before the check opens a message file", "open:MESSAGE.01:1", done, done, openLink},
      {Run::kPack, "before the check opens the user file", "open:USERS.DAT:1", done, done, done},
      {Run::kPack, "before a conference's first rename", "rename:MINDEX.01:1", done, done, done},
      {Run::kPack, "before a conference's last rename", "rename:MTEXT.01:1", done, done, done},
      {Run::kPack, "before a create", "create:MINDEX.01:1", done, done, done},
      {Run::kPack, "before the next conference's renames", "rename:MINDEX.02:1", done, done, done},
      {Run::kPack, "before the last create", "create:MTEXT.02:1", done, done, done},
      {Run::kPack, "before a mode change", "chmod:MINDEX.01:1", done, done, done},
      {Run::kPack, "before the last mode change", "chmod:MTEXT.02:1", done, done, done},
      {Run::kPack, "before a backup is checked", "verify:PACK_ME.01:1", done, done, done},
      {Run::kPack, "before the first delete", "delete:PACK_MI.01:1", done, done, done},
      {Run::kPack, "before the last delete", "delete:PACK_MT.02:1", done, done, done},
      {Run::kPack, "before the users' update", "write:USERS.DAT:1", done, done, done},
      {Run::kRecovery, "before the configuration is read", "open:TALDOR.CFG:1", listMain, listOnTheWay, recoverLink},
      {Run::kRecovery, "as a new file's mode is lent", "chmod:MINDEX.01:1", done, done, done},
      {Run::kRecovery, "before a backup's open", "open:PACK_ME.01:1", done, done, done},
      {Run::kRecovery, "as a lent mode is taken back", "chmod:MESSAGE.01:2", done, done, done},
      {Run::kRecovery, "before the users' update", "write:USERS.DAT:1", done, done, done},
      {Run::kRecovery, "before a final mode is given", "chmod:MTEXT.01:3", done, done, done},
      {Run::kRecovery, "before the first delete", "delete:PACK_MI.01:1", done, done, done},
      {Run::kRecovery, "before the last delete", "delete:PACK_ME.02:1", done, done, done},
      {Run::kSweep, "before the configuration is read", "open:TALDOR.CFG:1", sweepMain, sweepOnTheWay, sweepLink},
      {Run::kSweep, "before the user file's open", "open:USERS.DAT:1", done, done, sweepLink},
      {Run::kSweep, "before the file directory's first open", "open:FILDIR:1", done, done, sweepLink},
      {Run::kSweep, "before a message file's open", "open:MESSAGE.01:1", done, done, sweepLink},
      {Run::kSweep, "before the file directory's open to change it", "open:FILDIR:2", done, done, done},
      {Run::kSweep, "before a message file's first write", "write:MESSAGE.01:1", done, done, done},
      {Run::kSweep, "before the file directory's first write", "write:FILDIR:1", done, done, done},
  };
  const char* runs[] = {"pack", "recovery", "sweep"};
  std::vector<owner::Row> rows;
  for (const owner::Step& step : steps) {
    for (const auto& [swap, outcome] : {std::pair{Swap::kMain, step.main}, std::pair{Swap::kOnTheWay, step.onTheWay},
                                        std::pair{Swap::kLinkTarget, step.linkTarget}}) {
      const std::string what = std::string(runs[static_cast<int>(step.run)]) + ": " + owner::SwapCalled(swap) +
                               " swapped " + step.what + " (" + step.stop + ")";
      rows.push_back({what, step.run, step.stop, swap, outcome});
    }
  }
  // The files the run makes or holds, swapped themselves.
  rows.push_back({"pack: a conference file swapped before its rename", Run::kPack, "rename:MINDEX.01:1", Swap::kFile,
                  {4, "DRIVE/BBS/TALDOR/PACK_MI.01 changed while it was packed; nothing of it was deleted", 3}});
  const Outcome lentToLink{2, "cannot open DRIVE/BBS/TALDOR/MINDEX.01: a symbolic link to "
                              "CANARY/user/TALDOR/MINDEX.01 outside the drive"};
  rows.push_back({"recovery: a new file swapped as its mode is lent", Run::kRecovery, "chmod:MINDEX.01:1",
                  Swap::kFile, lentToLink});
  // The board's user may move its own new file aside: the run goes on with
  // the file it made.
  rows.push_back({"pack: a new file swapped before its mode is given", Run::kPack, "chmod:MINDEX.01:1", Swap::kFile,
                  done});
  rows.push_back({"recovery: a new file swapped as its lent mode is taken back", Run::kRecovery, "chmod:MINDEX.01:2",
                  Swap::kFile, done});
  // The mode is lent before the question: declined, the run still changes
  // nothing but the board's own files, and leaves those as they were.
  rows.push_back({"recovery declined: a new file swapped as its mode is lent", Run::kRecovery, "chmod:MINDEX.01:1",
                  Swap::kFile, lentToLink, "N"});
  const Outcome declined{0, "", 0, true};
  for (Swap swap : {Swap::kMain, Swap::kOnTheWay})
    rows.push_back({std::string("recovery declined: ") + owner::SwapCalled(swap) +
                        " swapped as a new file's mode is lent",
                    Run::kRecovery, "chmod:MINDEX.01:1", swap, declined, "N"});
  for (const owner::Row& row : rows) owner::CheckRow(row);
}

// A configuration names a main directory elsewhere on the host, with
// TALDOR_DRIVE_C unset: the drive is inferred neither past the directories of
// the configuration file's owner (one the board's user can edit) nor at the
// host's root (one of root's), so neither program touches the other board.
TEST(HostileOwner, AConfigurationCantMoveTheRunElsewhere) {
  if (const std::string why = owner::WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    bool usersConfiguration;  // else root's, in root's directories up to /
    const char* said;
  };
  const Case cases[] = {
      {"the board's user's configuration", true, "does not belong to the configuration file's owner"},
      {"root's configuration", false, "the search above the configuration file reached /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board elsewhere;
    elsewhere.drive = elsewhere.temp.path() / "host";
    elsewhere.board.mainDirectory = "C:\\SRV\\ELSEWHERE\\";
    elsewhere.Write();
    fs::path config;
    if (c.usersConfiguration) {
      // Beside the other board, in the user's home; that home is in root's.
      const fs::path home = elsewhere.drive / "home" / "user" / "bbs";
      fs::create_directories(home);
      config = home / "TALDOR.CFG";
      fs::copy_file(elsewhere.ConfigPath(), config);
      owner::GiveTo(elsewhere.drive / "home" / "user", owner::kBoardUser, owner::kBoardGroup);
    } else {
      // The other board named from the host's root, by a configuration whose
      // directories are root's all the way up.
      const fs::path real = fs::canonical(elsewhere.drive);
      for (fs::path p = real; p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0) GTEST_SKIP() << p << " is not root's";
      }
      boardgen::Board named = elsewhere.board;
      named.mainDirectory = "C:" + real.relative_path().string() + "/SRV/ELSEWHERE/";
      std::replace(named.mainDirectory.begin(), named.mainDirectory.end(), '/', '\\');
      ASSERT_LE(named.mainDirectory.size(), 60u) << named.mainDirectory;
      const std::vector<std::uint8_t> bytes = boardgen::EncodeConfigFile(named);
      fs::create_directories(elsewhere.temp.path() / "config");
      config = elsewhere.temp.path() / "config" / "TALDOR.CFG";
      WriteFile(config, std::string(bytes.begin(), bytes.end()));
    }
    const auto before = owner::Tree(elsewhere.drive / "SRV");
    for (const std::string& program : {testing_support::MolvarinPath(), testing_support::SellwickPath()}) {
      SCOPED_TRACE(program);
      RunOptions options = elsewhere.MolvarinOptions({"1000"}, "Y");
      options.arguments[0] = config.string();
      if (program != testing_support::MolvarinPath()) options.arguments.pop_back();
      options.unset = {"TALDOR_DRIVE_C"};
      options.environment.clear();
      RunResult r = RunProgram(program, options);
      EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
      EXPECT_TRUE(Has(r.errors, c.said)) << r.errors;
      EXPECT_TRUE(Has(r.errors, "set TALDOR_DRIVE_C")) << r.errors;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    }
    EXPECT_TRUE(owner::Tree(elsewhere.drive / "SRV") == before);
  }
}

// A link of the board's user to a file of root's inside the drive: root's
// file is not the user's to change, so it is refused, naming both.
TEST(HostileOwner, ALinkToAFileOfAnotherOwnerIsNotFollowedAsRoot) {
  if (const std::string why = owner::WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* link;
    const char* target;  // as the link says it, from the main directory
    bool moved;          // the linked file moved there and given to root, else the target is the configuration
    bool sellwick;
  };
  const Case cases[] = {
      {"MESSAGE.00", "TALDOR.CFG", false, true},
      {"USERS.DAT", "../ROOTUSERS", true, false},
      {"FILDIR", "sub/ROOTFILDIR", true, true},
      {"MTEXT.01", "TALDOR.CFG", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    owner::OwnedBoard b;
    b.Write();
    const fs::path target = b.Main() / c.target;
    if (c.moved) {
      fs::create_directories(target.parent_path());
      fs::rename(b.Main() / c.link, target);
    } else {
      fs::remove(b.Main() / c.link);
    }
    ASSERT_EQ(::lchown(target.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    owner::UsersLink(c.target, b.Main() / c.link);
    const auto before = owner::Tree(b.drive);
    const std::string program = c.sellwick ? testing_support::SellwickPath() : testing_support::MolvarinPath();
    RunResult r = RunProgram(program, b.Options(program));
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(Has(r.errors, std::string(c.link) + ": a symbolic link of user " +
                                  std::to_string(owner::kBoardUser) + " to a file of user root (0)"))
        << r.errors;
    EXPECT_TRUE(owner::Tree(b.drive) == before);
  }
}

// Run as root, the programs look for holders as the board's owner: a
// process of that user (a node of the emulator it runs) that has a board
// file open is seen, and the run refuses before any change, naming it.
TEST(HostileOwner, AProcessOfTheBoardsUserHoldingAFileIsSeenAsRoot) {
  if (const std::string why = owner::WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* file;
    bool sellwick;
  };
  for (const Case& c : {Case{"MESSAGE.01", false}, Case{"USERS.DAT", false}, Case{"MESSAGE.01", true},
                        Case{"FILDIR", true}}) {
    SCOPED_TRACE(std::string(c.file) + (c.sellwick ? ", sellwick" : ", molvarin"));
    owner::OwnedBoard b;
    b.Write();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t node = ::fork();
    ASSERT_GE(node, 0);
    if (node == 0) {
      // Opened on the way in (the test's directories above the drive are
      // root's), then the board's user's, as a process that user starts is:
      // open to that user's looks.
      const gid_t group = owner::kBoardGroup;
      const int fd = ::open((b.Main() / c.file).c_str(), O_RDONLY);
      const bool user = ::setgroups(1, &group) == 0 && ::setresgid(group, group, group) == 0 &&
                        ::setresuid(owner::kBoardUser, owner::kBoardUser, owner::kBoardUser) == 0 &&
                        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
      const char said = fd >= 0 && user ? 'y' : 'n';
      if (::write(ready[1], &said, 1) != 1) ::_exit(1);
      // Held until the test ends it, and no longer than a test may take.
      ::alarm(120);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 'n';
    const bool heard = ::read(ready[0], &said, 1) == 1;
    ::close(ready[0]);
    const auto before = owner::Tree(b.drive);
    RunResult r;
    if (heard && said == 'y') {
      const std::string program = c.sellwick ? testing_support::SellwickPath() : testing_support::MolvarinPath();
      r = RunProgram(program, b.Options(program));
    }
    ::kill(node, SIGKILL);
    ::waitpid(node, nullptr, 0);
    ASSERT_EQ(said, 'y') << "the node could not open the file as the board's user";
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(Has(r.errors, std::string(c.file) + ": held by process " + std::to_string(node))) << r.errors;
    EXPECT_TRUE(owner::Tree(b.drive) == before);
  }
}

// Two names of one file: what either program did through one name it
// would do to the other, so both refuse before any change, naming them.
// Every pair of the files each program may change.
TEST(HostileBoard, TwoBoardFilesThatAreOneFileAreRefused) {
  struct Case {
    std::string first;
    std::string second;  // made a second name of first
    bool sellwick;
  };
  std::vector<Case> cases;
  const std::vector<std::string> packed = {"MINDEX.01", "MESSAGE.01", "MTEXT.01", "MINDEX.02",
                                           "MESSAGE.02", "MTEXT.02", "USERS.DAT"};
  const std::vector<std::string> swept = {"USERS.DAT", "FILDIR", "MESSAGE.00", "MESSAGE.01", "MESSAGE.02"};
  for (const auto& [names, sellwick] : {std::pair{packed, false}, std::pair{swept, true}})
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t j = i + 1; j < names.size(); ++j) cases.push_back({names[i], names[j], sellwick});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second + (c.sellwick ? ", sellwick" : ", molvarin"));
    Board b;
    b.Write();
    fs::remove(b.Main() / c.second);
    fs::create_hard_link(b.Main() / c.first, b.Main() / c.second);
    const auto files = b.Files();
    RunResult r = c.sellwick ? b.Sellwick() : b.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(Has(r.errors, " are one file")) << r.errors;
    EXPECT_TRUE(Has(r.errors, c.first) && Has(r.errors, c.second)) << r.errors;
    EXPECT_FALSE(Has(r.errors, "held by")) << r.errors;
    EXPECT_TRUE(b.Files() == files);
  }
}

// Run as root, a file rewritten in place that has a name elsewhere, and a
// board file of a third user, are refused before any change.
TEST(HostileOwner, AHardLinkedFileOrAThirdUsersFileIsRefusedAsRoot) {
  if (const std::string why = owner::WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* file;
    bool thirdUser;  // else a second name outside the drive
    bool sellwick;
    const char* cause;
    mode_t mode = 0;  // the third user's file's: the board's user may write it or not
  };
  const std::string third = "it belongs to user " + std::to_string(owner::kThirdUser) +
                            ", not to the board's owner, user " + std::to_string(owner::kBoardUser);
  const Case cases[] = {
      {"USERS.DAT", false, false, "the file has 1 other name (hard links)"},
      {"MESSAGE.01", false, true, "the file has 1 other name (hard links)"},
      {"FILDIR", false, true, "the file has 1 other name (hard links)"},
      {"MESSAGE.02", true, false, third.c_str(), 0644},
      {"MESSAGE.02", true, true, third.c_str(), 0666},
      {"MTEXT.01", true, false, third.c_str(), 0666},
      {"USERS.DAT", true, false, third.c_str(), 0664},
      {"FILDIR", true, true, third.c_str(), 0664},
      {"USERS.DAT", true, true, third.c_str(), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.sellwick ? ", sellwick" : ", molvarin"));
    owner::OwnedBoard b;
    b.Write();
    if (c.thirdUser) {
      ASSERT_EQ(::chown((b.Main() / c.file).c_str(), owner::kThirdUser, owner::kBoardGroup), 0);
      ASSERT_EQ(::chmod((b.Main() / c.file).c_str(), c.mode), 0);
    } else {
      fs::create_directories(b.temp.path() / "outside");
      fs::create_hard_link(b.Main() / c.file, b.temp.path() / "outside" / c.file);
    }
    const auto before = owner::Tree(b.drive);
    const auto outside = owner::Tree(b.canary);
    const std::string program = c.sellwick ? testing_support::SellwickPath() : testing_support::MolvarinPath();
    RunResult r = RunProgram(program, b.Options(program));
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    EXPECT_TRUE(Has(r.errors, std::string(c.file) + ": " + c.cause)) << r.errors;
    EXPECT_TRUE(owner::Tree(b.drive) == before);
    EXPECT_TRUE(owner::Tree(b.canary) == outside);
  }
}
