// The programs on a Linux host that an emulator's board shares: packed files
// keep the owner, group, mode and spelling of the files they replace, every
// failing open, rename or delete is named with its cause on standard error,
// and a drive variable left from another board is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BoardDrive;
using testing_support::ConferenceBytes;
using testing_support::Original;
using testing_support::Packed;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::WriteFile;

constexpr uid_t kBoardUser = 41001;
constexpr gid_t kBoardGroup = 41002;

// Conferences 1 and 2 of 1100 messages: the count rule of 1000 packs both.
// Standard error is for people: every line begins with the program's name.
bool EveryLineBegins(const std::string& errors, const std::string& program) {
  if (errors.empty()) return false;
  std::size_t at = 0;
  while (at < errors.size()) {
    if (errors.compare(at, program.size() + 2, program + ": ") != 0) return false;
    const std::size_t end = errors.find('\n', at);
    if (end == std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

struct Board : BoardDrive {
  Board() : BoardDrive(77) {
    fs::create_directories(drive);
    board.conferences.resize(3);
    for (int c = 1; c <= 2; ++c) {
      boardgen::Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = "Conference " + std::to_string(c);
      for (int r = 0; r < 1100; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(1 + r);
        m.text = Text(c, r, static_cast<std::size_t>(10 + r % 50));
        conference.messages.push_back(m);
      }
    }
    board.conferenceCount = 2;
    board.users.resize(2);
  }
  // Every entry of the main directory, and the directories above it up to
  // the temporary one, handed to the board's user and group.
  void GiveToBoardUser(mode_t fileMode) {
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
      if (entry.is_regular_file()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), fileMode), 0);
      }
    }
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  }
};

// True when every directory from the root down to path lets any user pass,
// as another user needs to reach the board below it.
bool ReachableByAnyUser(const fs::path& path) {
  for (fs::path p = path; ; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path() || p.empty()) return true;
  }
}

// molvarin as another user, with its own umask and the keys on standard input.
// It runs from a copy in the board's temporary directory: the build tree may
// lie where only its owner can enter (root's home, a mktemp -d directory).
int RunAs(const Board& b, uid_t uid, gid_t gid, mode_t umask, const std::string& keys, std::string* errors) {
  const fs::path bin = b.temp.path() / "bin";
  const fs::path program = bin / "molvarin";
  std::error_code failed;
  if (!fs::exists(program)) {
    fs::create_directories(bin, failed);
    if (!failed) fs::copy_file(testing_support::MolvarinPath(), program, failed);
    if (failed || ::chmod(bin.c_str(), 0755) != 0 || ::chmod(program.c_str(), 0755) != 0) return -1;
  }
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) return -1;
  const std::string config = b.ConfigPath().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::close(in[1]);
    ::close(err[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::umask(umask);
    if (::chdir(b.run.c_str()) != 0) ::_exit(126);
    ::setenv("TALDOR_DRIVE_C", b.drive.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), config.c_str(), "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  if (::write(in[1], keys.data(), keys.size()) < 0) {
    // It went away; the exit code tells.
  }
  ::close(in[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) errors->append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Why this run can't hand a board to another user, or "".
std::string WhyNoOtherUser() {
  if (::geteuid() != 0) return "needs root to hand the board to another user";
  if (!ReachableByAnyUser(fs::temp_directory_path()))
    return "the temporary directory " + fs::temp_directory_path().string() +
           " is closed to other users (set TMPDIR to one they can enter, such as /tmp)";
  return "";
}

TEST(HostFiles, PackedFilesKeepOwnerGroupAndModeAsRootAndAsTheOwner) {
  if (const std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
  for (bool asOwner : {false, true}) {
    SCOPED_TRACE(asOwner ? "packed by the owner, umask 077" : "packed by root, umask 022");
    Board b;
    b.Write();
    b.GiveToBoardUser(0660);
    std::string errors;
    const int code = asOwner ? RunAs(b, kBoardUser, kBoardGroup, 077, "Y", &errors)
                             : RunAs(b, 0, 0, 022, "Y", &errors);
    ASSERT_EQ(code, 0) << errors;
    for (int c = 1; c <= 2; ++c) {
      EXPECT_EQ(ReadFile(b.File("MTEXT.", c)), Packed(Original(b.board, c), 100).texts());
      for (const char* base : {"MINDEX.", "MESSAGE.", "MTEXT."}) {
        const Owner owner = OwnerOf(b.File(base, c));
        EXPECT_EQ(owner.uid, kBoardUser) << base << c;
        EXPECT_EQ(owner.gid, kBoardGroup) << base << c;
        EXPECT_EQ(owner.mode, 0660u) << base << c;
      }
    }
  }
}

// Not root and not in the file's group: the new files could not get it, so
// the run refuses before any change and says why.
TEST(HostFiles, AGroupTheUserCannotGiveIsRefusedBeforeAnyChange) {
  if (const std::string why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;
  Board b;
  b.Write();
  b.GiveToBoardUser(0660);
  ASSERT_EQ(::chown(b.File("MESSAGE.", 2).c_str(), kBoardUser, kBoardGroup + 1), 0);
  const ConferenceBytes one = Original(b.board, 1), two = Original(b.board, 2);
  std::string errors;
  EXPECT_EQ(RunAs(b, kBoardUser, kBoardGroup, 022, "Y", &errors), 1);
  EXPECT_EQ(ReadFile(b.File("MINDEX.", 1)), one.index());
  EXPECT_EQ(ReadFile(b.File("MESSAGE.", 2)), two.headers());
  EXPECT_FALSE(fs::exists(b.Main() / "PACK_MI.01"));
  EXPECT_NE(errors.find("MESSAGE.02"), std::string::npos) << errors;
  EXPECT_NE(errors.find("group"), std::string::npos) << errors;
}

TEST(HostFiles, AnAllLowerCaseBoardKeepsItsSpelling) {
  Board b;
  b.Write();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(b.Main())) {
    std::string lower = entry.path().filename().string();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    fs::rename(entry.path(), b.Main() / lower);
    names.push_back(lower);
  }
  testing_support::RunOptions options = b.MolvarinOptions({"1000"}, "Y");
  options.arguments[0] = (b.Main() / "taldor.cfg").string();
  RunResult r = RunProgram(testing_support::MolvarinPath(), options);
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(b.Main())) after.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, names);
  EXPECT_EQ(ReadFile(b.Main() / "mtext.02"), Packed(Original(b.board, 2), 100).texts());
}

// One line on standard error names the host path and the cause, beside the
// screen's own error.
TEST(HostFiles, AFailingOpenIsNamedWithItsCause) {
  {
    SCOPED_TRACE("missing");
    Board b;
    b.Write();
    fs::remove(b.File("MINDEX.", 2));
    RunResult r = b.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find(b.Main().string() + "/MINDEX.02: missing"), std::string::npos) << r.errors;
  }
  {
    SCOPED_TRACE("no permission");
    Board b;
    b.Write();
    fs::permissions(b.File("MTEXT.", 1), fs::perms::owner_read | fs::perms::group_read);
    RunResult r = b.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("MTEXT.01: no permission"), std::string::npos) << r.errors;
  }
  {
    SCOPED_TRACE("held");
    Board b;
    b.Write();
    testing_support::LockHolder holder(b.File("MINDEX.", 1), testing_support::LockHolder::kShared);
    ASSERT_TRUE(holder.held());
    RunResult r = b.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("MINDEX.01: held by process "), std::string::npos) << r.errors;
  }
  {
    SCOPED_TRACE("the drive's directory missing");
    Board b;
    b.Write();
    testing_support::RunOptions options = b.MolvarinOptions({"1000"}, "Y");
    options.environment["TALDOR_DRIVE_C"] = (b.temp.path() / "nowhere").string();
    // The configuration named as a DOS path, so only the variable can map it.
    options.arguments[0] = "C:\\TALDOR\\TALDOR.CFG";
    RunResult r = RunProgram(testing_support::MolvarinPath(), options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("molvarin: TALDOR_DRIVE_C names " + (b.temp.path() / "nowhere").string() +
                            ", which is not an existing directory"),
              std::string::npos)
        << r.errors;
    EXPECT_TRUE(EveryLineBegins(r.errors, "molvarin")) << r.errors;
    options.arguments.pop_back();  // the sweeper's one argument
    RunResult sweep = RunProgram(testing_support::SellwickPath(), options);
    EXPECT_EQ(sweep.exitCode, 1);
    EXPECT_NE(sweep.errors.find("not an existing directory"), std::string::npos) << sweep.errors;
    EXPECT_TRUE(EveryLineBegins(sweep.errors, "sellwick")) << sweep.errors;
  }
  {
    SCOPED_TRACE("the drive not mapped");
    Board b;
    b.Write();
    testing_support::RunOptions options = b.MolvarinOptions({"1000"}, "Y");
    options.environment.clear();
    options.unset.push_back("TALDOR_DRIVE_C");
    options.arguments[0] = "C:\\TALDOR\\TALDOR.CFG";
    RunResult r = RunProgram(testing_support::MolvarinPath(), options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("molvarin: drive C: is not mapped to a directory; set TALDOR_DRIVE_C"), std::string::npos)
        << r.errors;
    EXPECT_TRUE(EveryLineBegins(r.errors, "molvarin")) << r.errors;
  }
}

// TALDOR_DRIVE_C set for board A, the configuration of board B named: neither
// board changes.
TEST(HostFiles, AStaleDriveVariableIsRefusedBeforeAnyChange) {
  Board a, b;
  a.Write();
  b.Write();
  const auto before = [](const Board& board) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(board.Main())) files.push_back(ReadFile(entry.path()));
    return files;
  };
  const auto filesA = before(a), filesB = before(b);
  testing_support::RunOptions options = b.MolvarinOptions({"1000"}, "Y");
  options.environment["TALDOR_DRIVE_C"] = a.drive.string();
  RunResult r = RunProgram(testing_support::MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(before(a), filesA);
  EXPECT_EQ(before(b), filesB);
  EXPECT_NE(r.errors.find(a.drive.string()), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find(b.drive.string()), std::string::npos) << r.errors;
  EXPECT_TRUE(EveryLineBegins(r.errors, "molvarin")) << r.errors;
}

}  // namespace
