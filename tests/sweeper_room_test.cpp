// sellwick on a nearly full btrfs, whose writes in place take new blocks:
// each run is refused before its first write, with a line that says the
// room it needs, or sweeps the board whole; it never stops half way. The
// room counted is that of the records the sweep changes, not of the files:
// a few changes in large files go through on a drive with less room than
// the files take.
//
// Mounting needs root and changes the host: the tests run only with
// TALDOR_FILESYSTEMS_TEST=1 (as the file-system run sets it); without the
// tools or the kernel's btrfs they are skipped, and with
// TALDOR_REQUIRE_FILESYSTEMS=1 they fail instead.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "boardgen.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;

bool EnvironmentSays(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

RunResult Shell(const std::string& command) {
  RunOptions options;
  options.arguments = {"-c", command};
  options.errorsToOutput = true;
  options.timeout = std::chrono::seconds(60);
  return RunProgram("/bin/sh", options);
}

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Why a btrfs on a loop device can't be had here, or empty.
std::string WhyNoBtrfs() {
  if (::geteuid() != 0) return "not root";
  if (Shell("command -v mkfs.btrfs >/dev/null").exitCode != 0) return "mkfs.btrfs is not installed";
  if (!fs::exists("/dev/loop-control")) return "no loop devices";
  return "";
}

// A btrfs of 256 MiB on a loop device for the test's life, left with about
// freeKiB free by a file that takes the rest.
class NearlyFullBtrfs {
 public:
  explicit NearlyFullBtrfs(std::uint64_t freeKiB) {
    fs::create_directories(Root());
    const std::string image = "'" + (temp_.path() / "image").string() + "'", m = "'" + Root().string() + "'";
    const RunResult made = Shell("truncate -s 256M " + image + " && mkfs.btrfs -q -f " + image +
                                 " >/dev/null && mount -o loop " + image + " " + m);
    mounted_ = made.exitCode == 0;
    if (!mounted_) why_ = "could not mount btrfs: " + made.output;
    freeKiB_ = freeKiB;
  }
  ~NearlyFullBtrfs() {
    if (mounted_) Shell("umount '" + Root().string() + "' || umount -l '" + Root().string() + "'");
  }
  NearlyFullBtrfs(const NearlyFullBtrfs&) = delete;
  NearlyFullBtrfs& operator=(const NearlyFullBtrfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path Root() const { return temp_.path() / "mnt"; }
  fs::path Drive() const { return Root() / "drive"; }
  // Called once the board is written.
  void Fill() {
    ASSERT_EQ(Shell("sync").exitCode, 0);
    const std::uint64_t free = FreeBytes(Root());
    ASSERT_GT(free, freeKiB_ * 1024);
    const RunResult filled = Shell("fallocate -l " + std::to_string(free - freeKiB_ * 1024) + " '" +
                                   (Root() / "filler").string() + "' && sync");
    ASSERT_EQ(filled.exitCode, 0) << filled.output;
  }

 private:
  TempDir temp_;
  bool mounted_ = false;
  std::string why_;
  std::uint64_t freeKiB_ = 0;
};

// Killed as the board defines it: a killed mark, and not the special account.
std::vector<bool> KilledOf(const boardgen::Board& board) {
  std::vector<bool> killed(65536, false);
  for (std::size_t n = 0; n < board.users.size(); ++n)
    killed[n] = board.users[n].killedMark != 0 && board.users[n].name != "*killedstatistics*";
  return killed;
}

// The board as a sweep must leave it.
boardgen::Board Swept(boardgen::Board board) {
  const std::vector<bool> killed = KilledOf(board);
  for (boardgen::Conference& conference : board.conferences)
    for (boardgen::Message& m : conference.messages) {
      const bool first = killed[m.firstUserRef], second = killed[m.secondUserRef];
      if (first) m.firstUserRef = 0;
      if (second) m.secondUserRef = 0;
      if (first || second) m.status = 2;
    }
  for (boardgen::FileDirEntry& entry : board.fileDir) {
    if (killed[entry.firstUserRef]) {
      entry.firstUserRef = 0;
      entry.firstUserMark = 0;
    }
    if (killed[entry.secondUserRef]) entry.secondUserRef = 0;
  }
  return board;
}

using Files = std::map<std::string, std::string>;

// The files a sweep rewrites, by name, as the board encodes them.
Files SweptFiles(const boardgen::Board& board) {
  Files files;
  for (int c = 0; c <= board.conferenceCount; ++c) {
    const std::vector<std::uint8_t> bytes = boardgen::EncodeMessageFile(board, c);
    files["MESSAGE.0" + std::to_string(c)] = std::string(bytes.begin(), bytes.end());
  }
  const std::vector<std::uint8_t> fileDir = boardgen::EncodeFileDirFile(board);
  files["FILDIR"] = std::string(fileDir.begin(), fileDir.end());
  return files;
}

Files MainFiles(const fs::path& main) {
  Files files;
  for (const auto& entry : fs::directory_iterator(main)) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

boardgen::Board SmallTexts(int conferences, int messages) {
  boardgen::SampleOptions options;
  options.seed = 11;
  options.conferences = conferences;
  options.messagesPerConference = messages;
  options.minTextBytes = 1;
  options.maxTextBytes = 8;
  options.users = 200;
  options.killedUsers = 12;
  options.fileDirRecords = 400;
  return boardgen::MakeSampleBoard(options);
}

// Killed users named in nearly every header: every block of the message
// files changes (1.8 MiB of them).
boardgen::Board ChangesEverywhere() { return SmallTexts(4, 6000); }

// Files of 6 MiB in all, in which only one header in 5000 names a killed user.
boardgen::Board FewChangesInLargeFiles() {
  boardgen::Board board = SmallTexts(4, 20000);
  const std::vector<bool> killed = KilledOf(board);
  std::uint16_t live = 0, dead = 0;
  while (killed[live]) ++live;
  while (!killed[dead]) ++dead;
  for (boardgen::Conference& conference : board.conferences)
    for (std::size_t i = 0; i < conference.messages.size(); ++i) {
      boardgen::Message& m = conference.messages[i];
      if (killed[m.firstUserRef]) m.firstUserRef = live;
      if (killed[m.secondUserRef]) m.secondUserRef = live;
      if (i % 5000 == 17) m.firstUserRef = dead;
    }
  for (boardgen::FileDirEntry& entry : board.fileDir) {
    if (killed[entry.firstUserRef]) entry.firstUserRef = live;
    if (killed[entry.secondUserRef]) entry.secondUserRef = live;
  }
  board.fileDir[3].secondUserRef = dead;
  return board;
}

enum class Outcome { kRefusedOrWhole, kRefused, kWhole };

struct Case {
  const char* board;
  std::uint64_t freeKiB;
  Outcome outcome;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.board << ", " << c.freeKiB << " KiB free"; }

class NearlyFull : public testing::TestWithParam<Case> {};

TEST_P(NearlyFull, TheSweepIsRefusedBeforeItsFirstWriteOrRunsWhole) {
  const Case& test = GetParam();
  if (!EnvironmentSays("TALDOR_FILESYSTEMS_TEST")) GTEST_SKIP() << "mounts file systems: needs TALDOR_FILESYSTEMS_TEST=1";
  std::string why = WhyNoBtrfs();
  std::unique_ptr<NearlyFullBtrfs> drive;
  if (why.empty()) {
    drive = std::make_unique<NearlyFullBtrfs>(test.freeKiB);
    if (!drive->mounted()) why = drive->why();
  }
  if (!why.empty()) {
    if (EnvironmentSays("TALDOR_REQUIRE_FILESYSTEMS")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const boardgen::Board board =
      std::string(test.board) == "changes everywhere" ? ChangesEverywhere() : FewChangesInLargeFiles();
  ASSERT_TRUE(boardgen::WriteBoard(board, drive->Drive()));
  const fs::path main = boardgen::MainDirectoryPath(board, drive->Drive());
  ASSERT_NO_FATAL_FAILURE(drive->Fill());
  const Files before = MainFiles(main);

  const fs::path run = drive->Root().parent_path() / "run";
  fs::create_directories(run);
  RunOptions options;
  options.arguments = {boardgen::ConfigPath(board, drive->Drive()).string()};
  options.workingDirectory = run;
  options.environment = {{"TALDOR_DRIVE_C", drive->Drive().string()}};
  options.timeout = std::chrono::seconds(120);
  const RunResult r = RunProgram(testing_support::SellwickPath(), options);

  const bool whole = r.exitCode == 0;
  std::printf("%s, %llu KiB free: %s", test.board, static_cast<unsigned long long>(test.freeKiB),
              whole ? "swept whole\n" : ("refused: " + r.errors).c_str());
  if (whole) {
    EXPECT_NE(r.output.find("Sellwick OK!"), std::string::npos) << r.output;
    Files expected = before;
    for (const auto& [name, bytes] : SweptFiles(Swept(board))) expected[name] = bytes;
    const Files now = MainFiles(main);
    for (const auto& [name, bytes] : expected) EXPECT_TRUE(now.at(name) == bytes) << name << " is not as swept";
  } else {
    EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
    // Refused before the message pass's first write: nothing changed.
    EXPECT_TRUE(r.output.ends_with(screens::sellwick::Fatal(7, screens::sellwick::kDiskLine))) << r.output;
    EXPECT_NE(r.errors.find("sellwick: the drive has "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(" bytes free, and its file system writes changed records to new blocks"),
              std::string::npos)
        << r.errors;
    EXPECT_EQ(r.output.find("Message updates :      0\b"), std::string::npos) << "a record was counted";
    EXPECT_TRUE(MainFiles(main) == before) << "the board changed: " << r.errors;
  }
  if (test.outcome == Outcome::kRefused) {
    EXPECT_FALSE(whole) << "swept with " << test.freeKiB << " KiB free";
  }
  if (test.outcome == Outcome::kWhole) {
    EXPECT_TRUE(whole) << r.errors;
  }
}

// The levels span the room a sweep of every block needs; 100 KiB was met
// half way before. A few changes need a few blocks, whatever the files' size.
INSTANTIATE_TEST_SUITE_P(Btrfs, NearlyFull,
                         testing::Values(Case{"changes everywhere", 100, Outcome::kRefused},
                                         Case{"changes everywhere", 400, Outcome::kRefusedOrWhole},
                                         Case{"changes everywhere", 1000, Outcome::kRefusedOrWhole},
                                         Case{"changes everywhere", 2000, Outcome::kRefusedOrWhole},
                                         Case{"changes everywhere", 4000, Outcome::kRefusedOrWhole},
                                         Case{"changes everywhere", 12000, Outcome::kWhole},
                                         Case{"few changes in large files", 100, Outcome::kRefusedOrWhole},
                                         Case{"few changes in large files", 1000, Outcome::kWhole}),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string name = std::string(param.param.board) + " " +
                                              std::to_string(param.param.freeKiB) + " KiB free";
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
