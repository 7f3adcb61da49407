// sellwick run as a whole program on generated boards. What a run should leave
// in each file is worked out here from the bytes the generator wrote: the
// references decoded and patched at the board's offsets, by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"
#include "screens.h"
#include "terminal_screen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using screens::sellwick::Fatal;
using screens::sellwick::kBoardLine;
using screens::sellwick::kConfigLine;
using screens::sellwick::kDiskLine;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::SellwickPath;
using testing_support::U16;
using testing_support::WriteFile;

constexpr std::size_t kHeader = 62;
constexpr std::size_t kFileDirRecord = 256;
const char kSpecialAccount[] = "*killedstatistics*";

// ------------------------------------------------------------ expected bytes

void Zero16(std::string& b, std::size_t at) { b[at] = b[at + 1] = '\0'; }

// Killed user numbers as the board defines them: a killed mark, and not the
// special account by exactly its name.
using KilledSet = std::vector<bool>;
KilledSet KilledOf(const boardgen::Board& board) {
  KilledSet killed(65536, false);
  for (std::size_t n = 0; n < board.users.size() && n < killed.size(); ++n)
    killed[n] = board.users[n].killedMark != 0 && board.users[n].name != kSpecialAccount;
  return killed;
}
int KilledCount(const boardgen::Board& board) {
  int count = 0;
  for (const auto& user : board.users) count += user.killedMark != 0 && user.name != kSpecialAccount;
  return count;
}

// A MESSAGE file as the sweep must leave it; returns how many headers change.
int PatchMessageFile(std::string& bytes, const KilledSet& killed) {
  int patched = 0;
  for (std::size_t at = 0; at + kHeader <= bytes.size(); at += kHeader) {
    const bool first = killed[U16(bytes, at + 4)];
    const bool second = killed[U16(bytes, at + 6)];
    if (!first && !second) continue;
    if (first) Zero16(bytes, at + 4);
    if (second) Zero16(bytes, at + 6);
    bytes[at + 2] = 2;
    ++patched;
  }
  return patched;
}

// FILDIR as the sweep must leave it, over its first `records` records.
int PatchFileDir(std::string& bytes, std::size_t records, const KilledSet& killed) {
  int patched = 0;
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t at = r * kFileDirRecord;
    const bool first = killed[U16(bytes, at + 125)];
    const bool second = killed[U16(bytes, at + 127)];
    if (!first && !second) continue;
    if (first) {
      Zero16(bytes, at + 125);
      bytes[at + 141] = 0;
    }
    if (second) Zero16(bytes, at + 127);
    ++patched;
  }
  return patched;
}

// ------------------------------------------------------------ expected output

std::string Census(int killed) {
  return "\r\nSellwick v1.2\r\n" + std::string(28, '\xC4') + "\r\n\r\n" + std::string(killed, '.') +
         "\r\n\r\nCan free your system from " + std::to_string(killed) + " killed users\r\n";
}
std::string EarlyStop(int killed) { return Census(killed) + "No need to compress userfile.\r\n\r\n"; }
// The counter redrawn for 1 to n: six backspaces, then the value in a field of six.
std::string Counters(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    std::string value = std::to_string(i);
    out += std::string(6, '\b') + std::string(value.size() < 6 ? 6 - value.size() : 0, ' ') + value;
  }
  return out;
}
const std::string kMessageHeading = "\r\nMessage updates :      0";
std::string FullRun(int killed, int messageUpdates, int fileUpdates) {
  return Census(killed) + kMessageHeading + Counters(messageUpdates) +
         "\r\n\r\nFile updates    :      0" + Counters(fileUpdates) + "\r\n\r\n" +
         "Sellwick OK! All killed users (max 250 at a time) can now be\r\n"
         "removed using \"! PUS\" in Taldor\r\n\r\n";
}

// ------------------------------------------------------------ boards

boardgen::User Live(std::string name) {
  boardgen::User user;
  user.name = std::move(name);
  return user;
}
boardgen::User Killed(std::string name, std::uint8_t mark = 1) {
  boardgen::User user = Live(std::move(name));
  user.killedMark = mark;
  return user;
}
boardgen::Message Header(std::uint16_t first, std::uint16_t second, std::uint8_t status = 0) {
  boardgen::Message message;
  message.firstUserRef = first;
  message.secondUserRef = second;
  message.status = status;
  message.text = {'h', 'i'};
  return message;
}
boardgen::Conference WithHeaders(std::vector<boardgen::Message> headers) {
  boardgen::Conference conference;
  for (std::size_t i = 0; i < headers.size(); ++i) headers[i].number = static_cast<std::uint16_t>(i + 1);
  conference.messages = std::move(headers);
  return conference;
}

using Snapshot = std::map<std::string, std::string>;

// A board on <temp>/drive, run from <temp>/run with drive C mapped to it.
struct Sweep : testing_support::BoardDrive {
  Snapshot before;

  Sweep() : BoardDrive(5) {}
  void Write() {
    ASSERT_TRUE(boardgen::WriteBoard(board, drive));
    before = Files();
  }
  std::string Config() const { return ConfigPath().string(); }
  fs::path MessagePath(int conference) const { return File("MESSAGE.", conference); }
  fs::path FileDirPath() const { return boardgen::FileDirPath(board, drive); }
  RunResult Run(std::vector<std::string> arguments) const {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.workingDirectory = run;
    options.environment = Environment();
    return RunProgram(SellwickPath(), options);
  }
  RunResult Run() const { return Run({Config()}); }
  Snapshot Files() const {
    Snapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(drive)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), drive).string()] = ReadFile(entry.path());
    }
    return files;
  }
  std::string Before(const fs::path& path) const { return before.at(fs::relative(path, drive).string()); }
  // Every file but the named ones holds what the generator wrote.
  void ExpectUnchangedBut(const std::vector<fs::path>& changed) const {
    Snapshot now = Files();
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [name, bytes] : before) {
      bool skip = false;
      for (const auto& path : changed) skip = skip || fs::relative(path, drive).string() == name;
      if (skip) continue;
      EXPECT_TRUE(now.at(name) == bytes) << name << " changed";
    }
  }
};

// Ten killed users (1 to 10) among twelve, for the runs that go on to the passes.
std::vector<boardgen::User> TenKilled() {
  std::vector<boardgen::User> users{Live("Sysop")};
  for (int n = 1; n <= 10; ++n) users.push_back(Killed("Gone " + std::to_string(n)));
  users.push_back(Live("Still Here"));
  return users;
}

// ------------------------------------------------------------ a held run

// Whether the process waits in a write to its standard output.
bool WaitsWritingScreen(pid_t pid) {
  const std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
}

// Runs sellwick with its output on a pipe of one page that nobody reads until
// `held` has been called. Once 2048 bytes are waiting, or the program waits
// to write more than the pipe has room for, it is in the pass of its first
// counter (everything before is shorter) and, with more counter output than
// the pipe holds, it can't leave that pass until the test reads.
RunResult RunHeld(const Sweep& sweep, const std::function<void(pid_t)>& held) {
  RunResult result;
  int out[2];
  if (::pipe(out) != 0) return result;
  EXPECT_GE(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TALDOR_DRIVE_", 0) != 0) envStrings.emplace_back(*e);
  envStrings.push_back("TALDOR_DRIVE_C=" + sweep.drive.string());
  std::vector<char*> env;
  for (auto& s : envStrings) env.push_back(s.data());
  env.push_back(nullptr);
  std::string program = SellwickPath(), config = sweep.Config();
  char* argv[] = {program.data(), config.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(sweep.run.c_str()) != 0) ::_exit(126);
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int waiting = 0, status = 0;
  bool ended = false;
  while (waiting < 2048 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::ioctl(out[0], FIONREAD, &waiting) != 0) break;
    if (waiting > 0 && WaitsWritingScreen(pid)) break;
    if (waiting < 2048 && ::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(waiting >= 2048 || (!ended && WaitsWritingScreen(pid))) << "the run never filled its pipe";
  if (!ended) held(pid);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!ended) ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// ------------------------------------------------------------ command line and start-up

TEST(SweeperStartUp, AnythingButOneArgumentIsErrorTwo) {
  Sweep sweep;
  sweep.board.users = TenKilled();
  sweep.board.conferences = {WithHeaders({Header(1, 2)})};
  sweep.Write();
  const std::string message = "Give drive:\\path\\name to one of your Taldor config files as a parameter";
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {sweep.Config(), sweep.Config()}}) {
    RunResult result = sweep.Run(arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments.size() << " arguments";
    EXPECT_EQ(result.output, Fatal(2, message)) << arguments.size() << " arguments";
  }
  sweep.ExpectUnchangedBut({});
}

TEST(SweeperStartUp, ConfigurationThatCannotBeReadIsErrorOne) {
  struct Case {
    const char* what;
    std::size_t truncateTo;
    bool missing;
  };
  for (const Case& c : {Case{"one byte short", 19933, false}, Case{"a few bytes", 300, false},
                        Case{"missing", 0, true}}) {
    SCOPED_TRACE(c.what);
    Sweep sweep;
    sweep.board.configTruncateTo = c.truncateTo;
    sweep.board.users = TenKilled();
    sweep.board.conferences = {WithHeaders({Header(1, 2)})};
    sweep.Write();
    std::string config = sweep.Config();
    if (c.missing) config += ".NOT";
    RunResult result = sweep.Run({config});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, Fatal(1, kConfigLine));
    sweep.ExpectUnchangedBut({});
  }
}

TEST(SweeperStartUp, MissingUserFileOrFileDirectoryIsErrorThreeBeforeTheBanner) {
  for (bool users : {false, true}) {
    SCOPED_TRACE(users ? "no FILDIR" : "no USERS.DAT");
    Sweep sweep;
    sweep.board.users = TenKilled();
    sweep.board.writeUsers = users;
    sweep.board.writeFileDir = !users;
    sweep.board.fileDir = {{1, 2, 3}};
    sweep.board.conferences = {WithHeaders({Header(1, 2)})};
    sweep.Write();
    RunResult result = sweep.Run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, Fatal(3, kBoardLine));
    sweep.ExpectUnchangedBut({});
  }
}

TEST(SweeperStartUp, HelpOrVersionAloneIsAnsweredAndTouchesNothing) {
  Sweep sweep;
  sweep.board.users = TenKilled();
  sweep.board.conferences = {WithHeaders({Header(1, 2)})};
  sweep.Write();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"--help", {"sellwick CONFIG", "TALDOR_DRIVE_X", "man sellwick"}},
      {"--version", {"sellwick (Sellwick v1.2 for Linux) " + testing_support::ProjectVersion() + "\n"}},
  };
  for (const auto& [argument, shown] : cases) {
    SCOPED_TRACE(argument);
    RunResult result = sweep.Run({argument});
    EXPECT_EQ(result.exitCode, 0);
    for (const std::string& text : shown) EXPECT_NE(result.output.find(text), std::string::npos) << text;
    EXPECT_EQ(result.errors, "");
    // With anything more it is the program's own command line.
    result = sweep.Run({argument, sweep.Config()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, Fatal(2, "Give drive:\\path\\name to one of your Taldor config files as a parameter"));
  }
  sweep.ExpectUnchangedBut({});
}

// Started with its screen closed (or all three standard descriptors), the
// sweeper must not take a board file for one: the files end as a sweep
// leaves them.
TEST(SweeperStartUp, ClosedStandardDescriptorsNeverBecomeABoardFile) {
  Sweep sweep;
  sweep.board.users = TenKilled();
  sweep.board.conferences = {WithHeaders({Header(1, 2), Header(11, 0), Header(3, 3)})};
  sweep.board.fileDir = {{4, 0, 9}, {11, 11, 9}};
  sweep.Write();
  const KilledSet killed = KilledOf(sweep.board);
  std::string messages = sweep.Before(sweep.MessagePath(0));
  std::string fileDir = sweep.Before(sweep.FileDirPath());
  ASSERT_EQ(PatchMessageFile(messages, killed), 2);
  ASSERT_EQ(PatchFileDir(fileDir, 2, killed), 1);
  // With only the screen closed, each file opened takes its number.
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    for (const auto& [name, bytes] : sweep.before) WriteFile(sweep.drive / name, bytes);
    RunOptions options;
    options.arguments = {sweep.Config()};
    options.workingDirectory = sweep.run;
    options.environment = sweep.Environment();
    options.closedDescriptors = closed;
    RunResult result = RunProgram(SellwickPath(), options);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == messages);
    EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
    sweep.ExpectUnchangedBut({sweep.MessagePath(0), sweep.FileDirPath()});
  }
}

// The argument names the file whole, also past the 64 characters of DOS,
// and the drive is found from where the configuration file lies.
TEST(SweeperStartUp, LongConfigurationPathIsUsedWholeAndLocatesTheDrive) {
  Sweep sweep;
  sweep.drive = sweep.temp.path() / "a-directory-name-long-enough-that-the-path-passes-64-characters";
  sweep.board.users = {Killed("Only One")};
  sweep.Write();
  ASSERT_GT(sweep.Config().size(), 64u);
  RunOptions options;
  options.arguments = {sweep.Config()};
  options.workingDirectory = sweep.run;
  options.unset = {"TALDOR_DRIVE_C"};
  RunResult result = RunProgram(SellwickPath(), options);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, EarlyStop(1));
}

// Every file is opened in compatibility mode: a holder of the file deny-all
// keeps the sweeper out, one sharing it does not.
TEST(SweeperStartUp, FilesAreOpenedInCompatibilityMode) {
  struct Case {
    const char* what;
    std::function<fs::path(const Sweep&)> file;
    short lockType;
    int exitCode;
    int error;  // 0: the run completes
  };
  const std::vector<Case> cases = {
      {"USERS.DAT held deny-all", [](const Sweep& s) { return boardgen::UsersPath(s.board, s.drive); },
       F_WRLCK, 1, 3},
      {"FILDIR held deny-all", [](const Sweep& s) { return s.FileDirPath(); }, F_WRLCK, 1, 3},
      {"configuration held deny-all", [](const Sweep& s) { return fs::path(s.Config()); }, F_WRLCK, 1, 1},
      {"USERS.DAT shared", [](const Sweep& s) { return boardgen::UsersPath(s.board, s.drive); }, F_RDLCK,
       0, 0},
      // Shared, but open in another process: the files the sweep rewrites are refused.
      {"FILDIR shared", [](const Sweep& s) { return s.FileDirPath(); }, F_RDLCK, 1, 8},
      {"configuration shared", [](const Sweep& s) { return fs::path(s.Config()); }, F_RDLCK, 0, 0},
      {"MESSAGE.00 shared", [](const Sweep& s) { return s.MessagePath(0); }, F_RDLCK, 1, 6},
      {"MESSAGE.00 held deny-all", [](const Sweep& s) { return s.MessagePath(0); }, F_WRLCK, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sweep sweep;
    sweep.board.users = TenKilled();
    sweep.board.conferences = {WithHeaders({Header(1, 11), Header(11, 11)})};
    sweep.board.fileDir = {{11, 11, 9}};
    sweep.Write();
    int fd = ::open(c.file(sweep).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = c.lockType;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    RunResult result = sweep.Run();
    ::close(fd);
    EXPECT_EQ(result.exitCode, c.exitCode);
    if (c.error == 3) {
      EXPECT_EQ(result.output, Fatal(3, kBoardLine));
    } else if (c.error == 1) {
      EXPECT_EQ(result.output, Fatal(1, kConfigLine));
    } else if (c.error == 6 || c.error == 8) {
      EXPECT_EQ(result.output, Census(10) + kMessageHeading + Fatal(c.error, kDiskLine));
      EXPECT_NE(result.errors.find(std::to_string(::getpid())), std::string::npos) << result.errors;
    } else {
      EXPECT_EQ(result.output, FullRun(10, 1, 0));
    }
    if (c.error != 0) sweep.ExpectUnchangedBut({});
  }
}

// ------------------------------------------------------------ census

TEST(SweeperCensus, CountsKilledUsersAndStopsBelowTen) {
  // Nine ordinary killed users, then the record under test as user 10.
  struct Case {
    const char* what;
    std::vector<boardgen::User> extra;
    std::size_t usersTail;
    int killed;
  };
  const std::vector<Case> cases = {
      {"nine killed", {}, 0, 9},
      {"ten killed", {Killed("Tenth")}, 0, 10},
      {"special account marked killed", {Killed(kSpecialAccount)}, 0, 9},
      {"special account in capitals", {Killed("*KILLEDSTATISTICS*")}, 0, 10},
      {"special account with more after it", {Killed("*killedstatistics* ")}, 0, 10},
      {"special account not marked", {Live(kSpecialAccount)}, 0, 9},
      {"killed mark 0 whatever the name", {Live("Gone 10")}, 0, 9},
      {"any killed mark but 0", {Killed("Tenth", 0xFF)}, 0, 10},
      {"partial last record", {}, 1023, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sweep sweep;
    sweep.board.users = {Live("Sysop")};
    for (int n = 1; n <= 9; ++n) sweep.board.users.push_back(Killed("Gone " + std::to_string(n)));
    for (const auto& user : c.extra) sweep.board.users.push_back(user);
    sweep.board.usersTailBytes = c.usersTail;
    // The record under test referenced from a header and FILDIR: cleared
    // exactly when it was counted as killed.
    sweep.board.conferences = {WithHeaders({Header(10, 0), Header(1, 10), Header(0, 0)})};
    sweep.board.fileDir = {{10, 0, 7}, {0, 10, 7}};
    sweep.Write();
    ASSERT_EQ(KilledCount(sweep.board), c.killed);
    RunResult result = sweep.Run();
    EXPECT_EQ(result.exitCode, 0);
    if (c.killed < 10) {
      EXPECT_EQ(result.output, EarlyStop(c.killed));
      sweep.ExpectUnchangedBut({});
      continue;
    }
    const KilledSet killed = KilledOf(sweep.board);
    std::string messages = sweep.Before(sweep.MessagePath(0));
    std::string fileDir = sweep.Before(sweep.FileDirPath());
    const int messageUpdates = PatchMessageFile(messages, killed);
    const int fileUpdates = PatchFileDir(fileDir, sweep.board.fileDir.size(), killed);
    EXPECT_EQ(result.output, FullRun(c.killed, messageUpdates, fileUpdates));
    EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == messages);
    EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
    sweep.ExpectUnchangedBut({sweep.MessagePath(0), sweep.FileDirPath()});
  }
}

TEST(SweeperCensus, EmptyOrPartialUserFileHasNobodyToFree) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(bytes);
    Sweep sweep;
    sweep.board.usersTailBytes = bytes;
    sweep.Write();
    RunResult result = sweep.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, EarlyStop(0));
    sweep.ExpectUnchangedBut({});
  }
}

// No reference can name a record from 65536 on: such killed users are
// counted, and a reference with the same low 16 bits is left alone.
TEST(SweeperCensus, RecordsPastTheLastUserNumberAreCountedButNeverReferenced) {
  Sweep sweep;
  sweep.board.users.assign(65536, Live("Live"));
  sweep.board.users[7] = Killed("Seven");
  for (int n = 0; n < 9; ++n) sweep.board.users.push_back(Killed("Far " + std::to_string(n)));
  sweep.board.conferences = {WithHeaders({Header(0, 1), Header(2, 7), Header(8, 65535)})};
  sweep.board.fileDir = {{0, 7, 3}, {1, 2, 3}};
  sweep.Write();
  const KilledSet killed = KilledOf(sweep.board);
  std::string messages = sweep.Before(sweep.MessagePath(0));
  std::string fileDir = sweep.Before(sweep.FileDirPath());
  ASSERT_EQ(PatchMessageFile(messages, killed), 1);
  ASSERT_EQ(PatchFileDir(fileDir, 2, killed), 1);
  RunResult result = sweep.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, FullRun(10, 1, 1));
  EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == messages);
  EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
}

// ------------------------------------------------------------ the passes

// Ten killed users, user 0 among them, the special account marked killed
// (user 4) and a killed user named like it in capitals (user 6).
boardgen::Board PassesBoard(std::uint16_t conferenceCount) {
  boardgen::Board board;
  board.seed = 23;
  board.conferenceCount = conferenceCount;
  board.users = {Killed("Zero"),     Live("One"),     Killed("Two"),         Killed("Three"),
                 Killed(kSpecialAccount), Killed("Five"), Killed("*KILLEDSTATISTICS*"),
                 Killed("Seven"),    Killed("Eight"), Killed("Nine"),        Killed("Ten"),
                 Killed("Eleven"),   Live("Twelve"),  Live(kSpecialAccount)};
  board.usersTailBytes = 300;
  const std::vector<boardgen::Message> mixed = {
      Header(1, 1, 7),         // live: not written
      Header(0, 1, 0),         // a reference of 0 names the killed user 0
      Header(2, 3, 5),         // both killed: written once, counted once
      Header(1, 5, 2),         // only the second
      Header(4, 4, 0),         // the special account is live
      Header(60000, 65535, 1), // past the user file: live
      Header(6, 12, 9),        // the capitals name is killed
      Header(13, 14, 2),       // live, status already 2
  };
  board.conferences.resize(5);
  board.conferences[0] = WithHeaders(mixed);
  board.conferences[1] = WithHeaders({});  // an empty message file
  board.conferences[2] = WithHeaders({Header(7, 8), Header(1, 12), Header(9, 0)});
  board.conferences[2].messageTailBytes = 61;  // never read
  board.conferences[3] = WithHeaders(mixed);
  board.conferences[3].layout = boardgen::TextLayout::Reversed;
  board.conferences[4] = WithHeaders(mixed);  // beyond the count
  board.fileDir = {
      {1, 2, 9},      // only the second: firstUserMark stays
      {0, 1, 5},      // the first: its mark goes with it
      {3, 5, 7},      // both
      {1, 1, 3},      // live
      {4, 60000, 1},  // special account and past the end: live
      {12, 11, 0},
  };
  board.fileDirTailBytes = 100;
  return board;
}

TEST(SweeperPasses, ClearsEveryReferenceToAKilledUserInConferencesUpToTheCount) {
  for (std::uint16_t conferenceCount : {std::uint16_t{0}, std::uint16_t{3}}) {
    SCOPED_TRACE(conferenceCount);
    Sweep sweep;
    sweep.board = PassesBoard(conferenceCount);
    sweep.Write();
    const KilledSet killed = KilledOf(sweep.board);
    int messageUpdates = 0;
    std::vector<fs::path> changed{sweep.FileDirPath()};
    std::map<int, std::string> expected;
    for (int c = 0; c <= conferenceCount; ++c) {
      expected[c] = sweep.Before(sweep.MessagePath(c));
      messageUpdates += PatchMessageFile(expected[c], killed);
      changed.push_back(sweep.MessagePath(c));
    }
    std::string fileDir = sweep.Before(sweep.FileDirPath());
    const int fileUpdates = PatchFileDir(fileDir, sweep.board.fileDir.size(), killed);

    RunResult result = sweep.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, FullRun(KilledCount(sweep.board), messageUpdates, fileUpdates));
    for (const auto& [c, bytes] : expected)
      EXPECT_TRUE(ReadFile(sweep.MessagePath(c)) == bytes) << "MESSAGE." << c;
    EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
    sweep.ExpectUnchangedBut(changed);

    // User 0 is killed, so the references set to 0 are found again next time.
    const int zeroMessages = [&] {
      int n = 0;
      for (auto& [c, bytes] : expected) n += PatchMessageFile(bytes, killed);
      return n;
    }();
    const int zeroFiles = PatchFileDir(fileDir, sweep.board.fileDir.size(), killed);
    RunResult again = sweep.Run();
    EXPECT_EQ(again.output, FullRun(KilledCount(sweep.board), zeroMessages, zeroFiles));
    for (const auto& [c, bytes] : expected)
      EXPECT_TRUE(ReadFile(sweep.MessagePath(c)) == bytes) << "MESSAGE." << c << " again";
  }
}

// Checked before the first write: no conference is swept.
TEST(SweeperPasses, MissingMessageFileInRangeIsErrorSixBeforeAnyWrite) {
  Sweep sweep;
  sweep.board = PassesBoard(4);
  sweep.board.conferences[3].writeFiles = false;
  sweep.Write();
  // The conferences before it hold references the sweep would clear.
  const KilledSet killed = KilledOf(sweep.board);
  int updates = 0;
  for (int c = 0; c <= 2; ++c) {
    std::string swept = sweep.Before(sweep.MessagePath(c));
    updates += PatchMessageFile(swept, killed);
  }
  ASSERT_GT(updates, 0);
  RunResult result = sweep.Run();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, Census(KilledCount(sweep.board)) + kMessageHeading + Fatal(6, kDiskLine));
  sweep.ExpectUnchangedBut({});
  EXPECT_NE(result.errors.find("MESSAGE.03: missing"), std::string::npos) << result.errors;
}

// FILDIR is swept over the records counted before the census: records added
// during the run are left alone, and records that went away fail the read.
TEST(SweeperPasses, FileDirectoryIsSweptOverTheCountTakenBeforeTheCensus) {
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grown during the run" : "shrunk during the run");
    Sweep sweep;
    sweep.board.users = TenKilled();
    // Enough rewritten headers that the counters overflow the held pipe.
    sweep.board.conferences = {WithHeaders(std::vector<boardgen::Message>(3000, Header(5, 1)))};
    for (int r = 0; r < 6; ++r) sweep.board.fileDir.push_back({static_cast<std::uint16_t>(r), 11, 4});
    sweep.Write();
    const KilledSet killed = KilledOf(sweep.board);
    std::string messages = sweep.Before(sweep.MessagePath(0));
    const int messageUpdates = PatchMessageFile(messages, killed);
    const std::string original = sweep.Before(sweep.FileDirPath());
    const std::string added = original.substr(0, 2 * kFileDirRecord);  // killed refs too

    RunResult result = RunHeld(sweep, [&](pid_t) {
      WriteFile(sweep.FileDirPath(), grow ? original + added : original.substr(0, 4 * kFileDirRecord));
    });
    EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == messages);
    if (grow) {
      std::string fileDir = original;
      const int fileUpdates = PatchFileDir(fileDir, 6, killed);
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.output, FullRun(10, messageUpdates, fileUpdates));
      EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir + added);
    } else {
      std::string fileDir = original.substr(0, 4 * kFileDirRecord);
      const int fileUpdates = PatchFileDir(fileDir, 4, killed);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.output, Census(10) + kMessageHeading + Counters(messageUpdates) +
                                   "\r\n\r\nFile updates    :      0" + Counters(fileUpdates) +
                                   Fatal(8, kDiskLine));
      EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
    }
  }
}

// A counter past six digits is written in full after its six backspaces.
TEST(SweeperPasses, SevenDigitCounterIsWrittenInFull) {
  Sweep sweep;
  sweep.board.users = TenKilled();
  sweep.board.conferences = {WithHeaders({})};
  sweep.board.conferences[0].writeFiles = false;
  sweep.Write();
  constexpr std::size_t kRecords = 1000001;
  std::string header(kHeader, 'x');
  header[4] = 3;  // user 3, killed
  header[5] = 0;
  std::string messages;
  messages.reserve(kRecords * kHeader);
  for (std::size_t r = 0; r < kRecords; ++r) messages += header;
  WriteFile(sweep.MessagePath(0), messages);
  const KilledSet killed = KilledOf(sweep.board);
  ASSERT_EQ(PatchMessageFile(messages, killed), static_cast<int>(kRecords));

  RunResult result = sweep.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.output == FullRun(10, static_cast<int>(kRecords), 0));
  const std::string tail = "\b\b\b\b\b\b999999\b\b\b\b\b\b1000000\b\b\b\b\b\b1000001\r\n";
  EXPECT_NE(result.output.find(tail), std::string::npos);
  EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == messages);
}

// Another program writes other fields of records that the sweep has read
// and is about to rewrite (the bytes around a header's status and
// references, a file-directory record's bytes between its references and
// its mark and after the mark): only the bytes the sweep changes are
// written, so those writes are kept.
TEST(SweeperPasses, AWriteToAnotherFieldOfARecordBetweenItsReadAndItsRewriteIsKept) {
  struct Case {
    const char* what;
    bool fileDir;
    std::vector<std::size_t> bytes;  // offsets within the record, written by the other program
  };
  const Case cases[] = {
      {"a header", false, {0, 3, 8, 39, 61}},
      {"a file-directory record", true, {0, 124, 129, 140, 142}},
  };
  constexpr std::size_t kRecords = 3000, kTouched = 2900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sweep sweep;
    sweep.board.users = TenKilled();
    // Enough rewritten records that the counters overflow the held pipe in
    // the pass the case is about.
    if (c.fileDir) {
      sweep.board.conferences = {WithHeaders({})};
      sweep.board.fileDir.assign(kRecords, {3, 9, 7});
    } else {
      sweep.board.conferences = {WithHeaders(std::vector<boardgen::Message>(kRecords, Header(5, 6, 1)))};
    }
    sweep.Write();
    const KilledSet killed = KilledOf(sweep.board);
    const fs::path file = c.fileDir ? sweep.FileDirPath() : sweep.MessagePath(0);
    const std::size_t size = c.fileDir ? kFileDirRecord : kHeader;
    std::string expected = sweep.Before(file);
    if (c.fileDir) PatchFileDir(expected, kRecords, killed);
    else PatchMessageFile(expected, killed);
    for (std::size_t at : c.bytes) expected[kTouched * size + at] = static_cast<char>(0xA5);

    RunResult result = RunHeld(sweep, [&](pid_t) {
      const int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const char byte = static_cast<char>(0xA5);
      for (std::size_t at : c.bytes)
        EXPECT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(kTouched * size + at)), 1);
      ::close(fd);
    });
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, FullRun(10, c.fileDir ? 0 : static_cast<int>(kRecords), c.fileDir ? static_cast<int>(kRecords) : 0));
    const std::string now = ReadFile(file);
    ASSERT_EQ(now.size(), expected.size());
    for (std::size_t at : c.bytes)
      EXPECT_EQ(now[kTouched * size + at], static_cast<char>(0xA5)) << "byte " << at << " of record " << kTouched;
    EXPECT_TRUE(now == expected);
  }
}

// ------------------------------------------------------------ breaking off

TEST(SweeperBreak, CtrlCWhileRewritingEndsWith255AndKeepsWhatWasWritten) {
  Sweep sweep;
  sweep.board.users = TenKilled();
  // Far more counter output than the held pipe takes.
  constexpr int kHeaders = 30000;
  sweep.board.conferences = {WithHeaders(std::vector<boardgen::Message>(kHeaders, Header(2, 0, 1)))};
  sweep.board.fileDir = {{2, 2, 1}};
  sweep.Write();
  const KilledSet killed = KilledOf(sweep.board);

  // Held in its message pass by the full pipe, it meets the break there.
  RunResult result = RunHeld(sweep, [](pid_t pid) { ::kill(pid, SIGINT); });
  EXPECT_EQ(result.exitCode, 255);
  ASSERT_EQ(result.output.rfind(Census(10) + kMessageHeading, 0), 0u);
  EXPECT_EQ(result.output.find("File updates"), std::string::npos);
  EXPECT_EQ(result.output.find("Error"), std::string::npos);

  // The headers rewritten so far stay rewritten: a patched prefix, as many as
  // the counter showed or one more. After it, headers whose status alone was
  // set (every status reaches the disk before any reference is cleared),
  // then the rest as generated.
  const std::string counters = result.output.substr(Census(10).size() + kMessageHeading.size());
  ASSERT_EQ(counters.size() % 12, 0u);
  const std::size_t shown = counters.size() / 12;
  const std::string now = ReadFile(sweep.MessagePath(0));
  const std::string original = sweep.Before(sweep.MessagePath(0));
  ASSERT_EQ(now.size(), original.size());
  std::string patched = original, statusOnly = original;
  PatchMessageFile(patched, killed);
  for (std::size_t at = 2; at < statusOnly.size(); at += kHeader) statusOnly[at] = 2;
  auto run = [&](std::size_t from, const std::string& like) {
    while (from < kHeaders && now.compare(from * kHeader, kHeader, like, from * kHeader, kHeader) == 0) ++from;
    return from;
  };
  const std::size_t rewritten = run(0, patched);
  EXPECT_LT(rewritten, static_cast<std::size_t>(kHeaders));
  EXPECT_GE(rewritten, shown);
  EXPECT_LE(rewritten, shown + 1);
  EXPECT_EQ(run(run(rewritten, statusOnly), original), static_cast<std::size_t>(kHeaders));
  sweep.ExpectUnchangedBut({sweep.MessagePath(0)});

  // The next run finishes what the break left.
  std::string fileDir = sweep.Before(sweep.FileDirPath());
  const int fileUpdates = PatchFileDir(fileDir, 1, killed);
  RunResult again = sweep.Run();
  EXPECT_EQ(again.output, FullRun(10, kHeaders - static_cast<int>(rewritten), fileUpdates));
  EXPECT_TRUE(ReadFile(sweep.MessagePath(0)) == patched);
  EXPECT_TRUE(ReadFile(sweep.FileDirPath()) == fileDir);
}

// ------------------------------------------------------------ terminal

TEST(SweeperConsole, RuleIsShownAsLineDrawingOnATerminal) {
  Sweep sweep;
  sweep.board.users = {Killed("Gone")};
  sweep.Write();
  RunOptions options;
  options.arguments = {sweep.Config()};
  options.workingDirectory = sweep.run;
  options.environment = sweep.Environment();
  options.terminal = true;
  RunResult result = RunProgram(SellwickPath(), options);
  EXPECT_EQ(result.exitCode, 0);
  std::string rule;
  for (int i = 0; i < 28; ++i) rule += "\xE2\x94\x80";
  EXPECT_NE(result.output.find("Sellwick v1.2\r\n" + rule + "\r\n"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find('\xC4'), std::string::npos);
  EXPECT_NE(result.output.find("No need to compress userfile."), std::string::npos);
}

// A line of dots and each counter stay on their own lines of the screen;
// the counters end at the values the board gives.
TEST(SweeperConsole, DotsAndCountersKeepTheirLinesOnATerminal) {
  Sweep sweep;
  sweep.board.users = {Live("Sysop")};
  constexpr int kKilled = 200;
  for (int n = 1; n <= kKilled; ++n) sweep.board.users.push_back(Killed("Gone " + std::to_string(n)));
  sweep.board.conferences = {WithHeaders(std::vector<boardgen::Message>(150, Header(5, 1)))};
  sweep.board.fileDir = {{7, 0, 1}, {0, 0, 1}, {1, 9, 1}};
  sweep.Write();
  RunOptions options;
  options.arguments = {sweep.Config()};
  options.workingDirectory = sweep.run;
  options.environment = sweep.Environment();
  options.terminal = true;
  RunResult result = RunProgram(SellwickPath(), options);
  EXPECT_EQ(result.exitCode, 0);
  const testing_support::TerminalScreen screen = testing_support::PlayOnTerminal(result.output);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.rawControls, 0);
  std::string rule;
  for (int i = 0; i < 28; ++i) rule += "\xE2\x94\x80";
  ASSERT_GE(screen.lines.size(), 15u) << result.output;
  const std::vector<std::string> head = {"", "Sellwick v1.2", rule, ""};
  EXPECT_EQ(std::vector<std::string>(screen.lines.begin(), screen.lines.begin() + 4), head);
  EXPECT_TRUE(std::regex_match(screen.lines[4], std::regex(" *" + std::to_string(kKilled) + " \\.+"))) << screen.lines[4];
  const std::vector<std::string> rest = {"",
                                         "Can free your system from " + std::to_string(kKilled) + " killed users",
                                         "",
                                         "Message updates :    150",
                                         "",
                                         "File updates    :      2",  // user 0 is live
                                         "",
                                         "Sellwick OK! All killed users (max 250 at a time) can now be",
                                         "removed using \"! PUS\" in Taldor",
                                         "",
                                         ""};
  EXPECT_EQ(std::vector<std::string>(screen.lines.begin() + 5, screen.lines.end()), rest);
}

}  // namespace
