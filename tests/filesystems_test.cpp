// molvarin and sellwick on the file systems that boards are kept on: tmpfs,
// ext4 with 1 KiB blocks, xfs and btrfs on loop devices, bindfs, mergerfs and
// FAT (fusefat) through FUSE. On each, the same board is packed, swept and
// recovered, and packed again after a kill part way through a pack and a
// recovery; every conference ends packed and the board's bytes are those
// that ext4 ends with. A nearly full btrfs is either refused before anything
// changes or packed whole, and so is the sweep.
//
// Mounting needs root and changes the host: the tests run only with
// TALDOR_FILESYSTEMS_TEST=1 (as .ci/run sets it). A file system whose tool
// is missing, or that the kernel lacks, is skipped; with
// TALDOR_REQUIRE_FILESYSTEMS=1 a missing tool or a failed mount fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"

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

RunResult Shell(const std::string& command, int seconds = 60) {
  RunOptions options;
  options.arguments = {"-c", command};
  options.errorsToOutput = true;
  options.timeout = std::chrono::seconds(seconds);
  return RunProgram("/bin/sh", options);
}

bool HasTool(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null").exitCode == 0; }

bool KernelHas(const std::string& type) {
  std::ifstream list("/proc/filesystems");
  std::string line;
  while (std::getline(list, line))
    if (line.size() >= type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
      return true;
  return false;
}

struct FileSystem {
  std::string name;
  std::vector<std::string> tools;  // the commands it is made and mounted with
  std::string kernel;              // as /proc/filesystems lists what it needs
  bool fuse;
};

const std::vector<FileSystem>& FileSystems() {
  static const std::vector<FileSystem> all = {
      {"tmpfs", {"mount"}, "tmpfs", false},
      {"ext4-1k", {"mkfs.ext4", "mount"}, "ext4", false},
      {"xfs", {"mkfs.xfs", "mount"}, "xfs", false},
      {"btrfs", {"mkfs.btrfs", "mount"}, "btrfs", false},
      {"bindfs", {"bindfs", "fusermount"}, "fuse", true},
      {"mergerfs", {"mergerfs", "fusermount"}, "fuse", true},
      // With the options the README gives.
      {"bindfs-attr-timeout-0", {"bindfs", "fusermount"}, "fuse", true},
      {"mergerfs-uncached", {"mergerfs", "fusermount"}, "fuse", true},
      {"fusefat", {"mkfs.fat", "fusefat", "fusermount"}, "fuseblk", true},
      // FAT32 whose count of free clusters is unset: fusefat says more is
      // free than the drive holds.
      {"fusefat-free-unknown", {"mkfs.fat", "fusefat", "fusermount"}, "fuseblk", true},
  };
  return all;
}

// A file system of its own, mounted below a temporary directory for the
// test's life; loop devices are taken by mount -o loop and let go at umount.
class MountedDrive {
 public:
  MountedDrive(const FileSystem& kind, const std::string& size = "320M") : kind_(kind) {
    mount_ = temp_.path() / "mnt";
    const fs::path source = temp_.path() / "src", image = temp_.path() / "image";
    fs::create_directories(mount_);
    fs::create_directories(source);
    for (const std::string& tool : kind.tools)
      if (!HasTool(tool)) {
        why_ = tool + " is not installed";
        missingTool_ = true;
        return;
      }
    if (!KernelHas(kind.kernel) || (kind.fuse && !fs::exists("/dev/fuse")) ||
        (!kind.fuse && kind.name != "tmpfs" && !fs::exists("/dev/loop-control"))) {
      why_ = "the kernel has no " + kind.kernel + (kind.fuse ? " or no /dev/fuse" : " or no loop devices");
      return;
    }
    const std::string m = "'" + mount_.string() + "'", s = "'" + source.string() + "'", i = "'" + image.string() + "'";
    std::string command;
    if (kind.name == "tmpfs") command = "mount -t tmpfs -o size=" + size + " tmpfs " + m;
    else if (kind.name == "ext4-1k") command = "truncate -s " + size + " " + i + " && mkfs.ext4 -q -F -b 1024 " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "xfs") command = "truncate -s " + size + " " + i + " && mkfs.xfs -q -f " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "btrfs") command = "truncate -s " + size + " " + i + " && mkfs.btrfs -q -f " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "bindfs") command = "bindfs " + s + " " + m;
    else if (kind.name == "mergerfs") command = "mergerfs " + s + " " + m;
    else if (kind.name == "bindfs-attr-timeout-0") command = "bindfs -o attr_timeout=0 " + s + " " + m;
    else if (kind.name == "mergerfs-uncached") command = "mergerfs -o use_ino,cache.attr=0,cache.entry=0 " + s + " " + m;
    else if (kind.name == "fusefat") command = "truncate -s " + size + " " + i + " && mkfs.fat -F 32 " + i + " >/dev/null && fusefat -o rw+ " + i + " " + m + " >/dev/null";
    else if (kind.name == "fusefat-free-unknown")
      command = "truncate -s " + size + " " + i + " && mkfs.fat -F 32 " + i + " >/dev/null && " +
                "printf '\\377\\377\\377\\377' | dd of=" + i + " bs=1 seek=1000 conv=notrunc 2>/dev/null && " +
                "fusefat -o rw+ " + i + " " + m + " >/dev/null";
    const RunResult made = Shell(command);
    if (made.exitCode != 0) {
      why_ = "could not mount " + kind.name + ": " + made.output;
      mountFailed_ = true;
      return;
    }
    mounted_ = true;
  }
  ~MountedDrive() {
    if (!mounted_) return;
    const std::string m = "'" + mount_.string() + "'";
    // Tried again while something still holds it, then let go lazily.
    const std::string unmount = kind_.fuse ? "fusermount -u " + m : "umount " + m;
    Shell("for i in 1 2 3 4 5; do " + unmount + " 2>/dev/null; mountpoint -q " + m + " || exit 0; sleep 1; done; umount -l " + m);
  }
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;

  // Skips the test, or fails it where the file system was required.
  bool Usable() const {
    if (mounted_) return true;
    if ((missingTool_ || mountFailed_) && EnvironmentSays("TALDOR_REQUIRE_FILESYSTEMS"))
      ADD_FAILURE() << kind_.name << ": " << why_;
    else
      GTEST_LOG_(INFO) << "skipped " << kind_.name << ": " << why_;
    return false;
  }
  const fs::path& Root() const { return mount_; }
  // The directory that bindfs or mergerfs mirrors at Root().
  fs::path Source() const { return temp_.path() / "src"; }
  const fs::path& Temp() const { return temp_.path(); }

 private:
  FileSystem kind_;
  TempDir temp_;
  fs::path mount_;
  bool mounted_ = false, missingTool_ = false, mountFailed_ = false;
  std::string why_;
};

using Files = std::map<std::string, std::string>;

Files MainFiles(const fs::path& main) {
  Files files;
  for (const auto& entry : fs::directory_iterator(main)) files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

constexpr int kConferences = 4;
constexpr int kMessages = 1600;

boardgen::Board TestBoard() {
  boardgen::SampleOptions options;
  options.seed = 7;
  options.conferences = kConferences;
  options.messagesPerConference = kMessages;
  options.users = 200;
  options.killedUsers = 12;
  boardgen::Board board = boardgen::MakeSampleBoard(options);
  for (boardgen::Conference& conference : board.conferences) conference.options = 0;  // every one packed
  return board;
}

// The board on one mounted file system, and the programs run on it.
struct BoardOn {
  boardgen::Board board = TestBoard();
  fs::path drive, run;
  BoardOn(const MountedDrive& mounted) : drive(mounted.Root() / "drive"), run(mounted.Temp() / "run") {
    fs::create_directories(run);
  }
  void Write() {
    fs::remove_all(drive);
    EXPECT_TRUE(boardgen::WriteBoard(board, drive));
  }
  fs::path Main() const { return boardgen::MainDirectoryPath(board, drive); }
  RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& extra = {},
                const std::function<void()>& atPrompt = {}) const {
    RunOptions options;
    if (atPrompt) {
      options.inputAfter = "Continue [Y/N]: ";
      options.beforeInput = atPrompt;
    }
    options.arguments = arguments;
    options.input = "Y";
    options.workingDirectory = run;
    options.environment = {{"TALDOR_DRIVE_C", drive.string()}};
    options.environment.insert(extra.begin(), extra.end());
    options.timeout = std::chrono::seconds(120);
    return RunProgram(program, options);
  }
  std::string Config() const { return boardgen::ConfigPath(board, drive).string(); }
  RunResult Pack(const std::map<std::string, std::string>& faults = {}) const {
    return Run(faults.empty() ? testing_support::MolvarinPath() : MOLVARIN_FAULTS_PATH, {Config(), "1000"}, faults);
  }
  RunResult Recover() const { return Run(testing_support::MolvarinPath(), {"--recover", Config()}); }
  RunResult Sweep() const { return Run(testing_support::SellwickPath(), {Config()}); }
  // Every conference packed, by the board's own bytes.
  void ExpectPacked() const {
    for (int c = 1; c <= kConferences; ++c) {
      const testing_support::ConferenceBytes original = testing_support::Original(board, c);
      const testing_support::ConferenceBytes packed = testing_support::Packed(original, kMessages - 1000);
      EXPECT_EQ(faults::Classify(Main(), c, original, packed), faults::State::kPacked) << "conference " << c;
    }
  }
};

// The board's files after each step of the run on one file system.
struct Outcome {
  std::vector<std::pair<std::string, Files>> steps;
};

// Packed, swept and recovered; then, from the board as written, packed with
// a kill at each planned moment, recovered and packed again.
Outcome PackSweepRecover(const MountedDrive& mounted, const FileSystem& kind) {
  Outcome outcome;
  BoardOn b(mounted);
  b.Write();
  const RunResult packed = b.Pack();
  EXPECT_EQ(packed.exitCode, 0) << packed.output << packed.errors;
  // What the look for other holders can't see is said, on FUSE only.
  EXPECT_EQ(packed.errors.find("can't be seen") != std::string::npos, kind.fuse) << packed.errors;
  // A drive that can't say its free space is packed one conference at a time.
  EXPECT_EQ(packed.errors.find("can't say its free space") != std::string::npos,
            kind.name == "fusefat-free-unknown")
      << packed.errors;
  b.ExpectPacked();
  outcome.steps.push_back({"pack", MainFiles(b.Main())});
  const RunResult swept = b.Sweep();
  EXPECT_EQ(swept.exitCode, 0) << swept.output << swept.errors;
  EXPECT_NE(swept.output.find("Sellwick OK!"), std::string::npos) << swept.output;
  outcome.steps.push_back({"sweep", MainFiles(b.Main())});
  const RunResult recovered = b.Recover();
  EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
  outcome.steps.push_back({"recover", MainFiles(b.Main())});

  // Part way through the backups' renames, and through their deletes.
  for (const std::string plan : {"rename:*:5:KILL", "delete:*:2:KILL"}) {
    SCOPED_TRACE(plan);
    b.Write();
    const RunResult killed = b.Pack({{"TALDOR_FAULTS", plan}});
    EXPECT_EQ(killed.signal, SIGKILL) << killed.output << killed.errors;
    const RunResult after = b.Recover();
    EXPECT_EQ(after.exitCode, 0) << after.output << after.errors;
    for (const auto& [name, bytes] : MainFiles(b.Main())) EXPECT_NE(name.rfind("PACK_", 0), 0u) << name;
    const RunResult again = b.Pack();
    EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
    b.ExpectPacked();
    outcome.steps.push_back({"pack after " + plan, MainFiles(b.Main())});
  }
  return outcome;
}

const FileSystem& Named(const std::string& name) {
  for (const FileSystem& kind : FileSystems())
    if (kind.name == name) return kind;
  std::abort();
}

// ext4's outcome, the one the others are compared with; empty when ext4
// could not be had.
const Outcome& Ext4Outcome() {
  static const Outcome outcome = [] {
    MountedDrive ext4(Named("ext4-1k"));
    if (!ext4.Usable()) return Outcome{};
    return PackSweepRecover(ext4, Named("ext4-1k"));
  }();
  return outcome;
}

class MountingTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !EnvironmentSays("TALDOR_FILESYSTEMS_TEST"))
      GTEST_SKIP() << "mounts file systems: run as root with TALDOR_FILESYSTEMS_TEST=1";
  }
};
class EveryFileSystem : public MountingTest, public testing::WithParamInterface<std::string> {};
using NearlyFull = MountingTest;

TEST_P(EveryFileSystem, PacksSweepsAndRecoversTheBoardAsExt4Does) {
  const FileSystem& kind = Named(GetParam());
  const Outcome& reference = Ext4Outcome();
  MountedDrive mounted(kind);
  if (!mounted.Usable()) return;
  const Outcome outcome = PackSweepRecover(mounted, kind);
  if (reference.steps.empty()) return;
  ASSERT_EQ(outcome.steps.size(), reference.steps.size());
  for (std::size_t i = 0; i < outcome.steps.size(); ++i) {
    const auto& [step, files] = outcome.steps[i];
    const Files& want = reference.steps[i].second;
    EXPECT_EQ(files.size(), want.size()) << step;
    for (const auto& [name, bytes] : want) {
      // Packed one conference at a time, a kill meets another moment of the
      // pack than on ext4: a conference done before it is not the new run's,
      // whose users' update then leaves that conference's pointers alone.
      if (kind.name == "fusefat-free-unknown" && step.rfind("pack after", 0) == 0 && name == "USERS.DAT") continue;
      auto found = files.find(name);
      if (found == files.end()) ADD_FAILURE() << step << ": no " << name;
      else EXPECT_TRUE(found->second == bytes) << step << ": " << name << " differs from ext4's";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EveryFileSystem,
                         testing::Values("tmpfs", "ext4-1k", "xfs", "btrfs", "bindfs", "bindfs-attr-timeout-0", "mergerfs",
                                         "mergerfs-uncached", "fusefat", "fusefat-free-unknown"),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A message posted through the directory that the mount mirrors, while
// molvarin waits at its prompt, a moment after the analysis read the
// conference's index: the mount's cache of attributes does not hide it, and
// the pack stops before its first change.
TEST_F(MountingTest, AMessagePostedThroughTheMirroredDirectoryStopsThePack) {
  for (const std::string name : {"bindfs", "mergerfs"}) {
    SCOPED_TRACE(name);
    MountedDrive mounted(Named(name));
    if (!mounted.Usable()) continue;
    BoardOn b(mounted);
    b.Write();
    const fs::path mirrored = mounted.Source() / fs::relative(b.Main() / "MINDEX.01", mounted.Root());
    const std::string posted = "\x41\x06";  // one more message number
    Files expected = MainFiles(b.Main());
    expected["MINDEX.01"] += posted;
    const RunResult run = b.Run(testing_support::MolvarinPath(), {b.Config(), "1000"}, {}, [&mirrored, &posted] {
      std::ofstream index(mirrored, std::ios::binary | std::ios::app);
      index << posted;
    });
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;  // fatal error 4
    EXPECT_NE(run.errors.find("changed since"), std::string::npos) << run.errors;
    EXPECT_TRUE(MainFiles(b.Main()) == expected) << "the board changed";
  }
}

// molvarin_faults run with a plan that stops it (SIGSTOP) at one call; at
// the stop, atStop runs, then the program goes on. Its exit code, or -1.
int RunThroughStop(const BoardOn& b, const std::string& plan, const std::function<void()>& atStop,
                   std::string* errors) {
  const fs::path errorFile = b.run / "stderr";
  int input[2];
  if (::pipe(input) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::close(input[0]);
    ::close(input[1]);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(b.run.c_str()) != 0) ::_exit(127);
    ::setenv("TALDOR_DRIVE_C", b.drive.c_str(), 1);
    ::setenv("TALDOR_FAULTS", plan.c_str(), 1);
    const std::string config = b.Config();
    ::execl(MOLVARIN_FAULTS_PATH, MOLVARIN_FAULTS_PATH, config.c_str(), "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  if (::write(input[1], "Y", 1) != 1) ADD_FAILURE() << "no answer written";
  ::close(input[1]);
  int status = 0;
  bool stopped = false;
  while (::waitpid(pid, &status, WUNTRACED) == pid) {
    if (!WIFSTOPPED(status)) break;
    if (!stopped) atStop();
    stopped = true;
    ::kill(pid, SIGCONT);
  }
  EXPECT_TRUE(stopped) << "the plan " << plan << " never stopped it";
  *errors = ReadFile(errorFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A message posted through the mirrored directory into a conference's
// backup while its copy is made: the held file's attributes, which the
// mount may keep for a while, are read past that cache before the backups
// go, so the run stops and the message stays in the backup.
TEST_F(MountingTest, AMessagePostedThroughTheMirroredDirectoryIntoABackupKeepsTheBackup) {
  for (const std::string name : {"bindfs", "mergerfs"}) {
    SCOPED_TRACE(name);
    MountedDrive mounted(Named(name));
    if (!mounted.Usable()) continue;
    BoardOn b(mounted);
    b.Write();
    const fs::path mirrored = mounted.Source() / fs::relative(b.Main() / "PACK_MI.01", mounted.Root());
    const std::string posted = "\x41\x06";
    const std::string index = ReadFile(b.Main() / "MINDEX.01");
    std::string errors;
    // Stopped as conference 1's first new file is made, its backups in place.
    const int exitCode = RunThroughStop(b, "create:*:1:STOP", [&mirrored, &posted] {
      std::ofstream backup(mirrored, std::ios::binary | std::ios::app);
      backup << posted;
    }, &errors);
    EXPECT_EQ(exitCode, 1) << errors;
    EXPECT_NE(errors.find("changed while it was packed"), std::string::npos) << errors;
    // Read where it lies: this process's view through the mount may be cached.
    ASSERT_TRUE(fs::exists(mirrored)) << errors;
    EXPECT_TRUE(ReadFile(mirrored) == index + posted);
  }
}

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

TEST_F(NearlyFull, ABtrfsIsRefusedBeforeAnyChangeOrPackedWhole) {
  int refused = 0, packedWhole = 0;
  for (const std::uint64_t freeKiB : {300, 700, 1000, 1400, 2000, 3000}) {
    SCOPED_TRACE(std::to_string(freeKiB) + " KiB free");
    MountedDrive mounted(Named("btrfs"), "256M");
    if (!mounted.Usable()) return;
    BoardOn b(mounted);
    b.Write();
    const Files written = MainFiles(b.Main());
    // The rest of the drive taken by a file of its own, the space counted.
    ASSERT_EQ(Shell("sync").exitCode, 0);
    const std::uint64_t free = FreeBytes(mounted.Root());
    ASSERT_GT(free, freeKiB * 1024);
    const RunResult filled = Shell("fallocate -l " + std::to_string(free - freeKiB * 1024) + " '" +
                                   (mounted.Root() / "filler").string() + "' && sync");
    ASSERT_EQ(filled.exitCode, 0) << filled.output;

    const RunResult packed = b.Pack();
    if (packed.exitCode == 0) {
      ++packedWhole;
      b.ExpectPacked();
    } else {
      ++refused;
      EXPECT_NE(packed.errors.find("bytes free"), std::string::npos) << packed.errors;
      EXPECT_EQ(MainFiles(b.Main()), written) << packed.errors;
    }
    const Files before = MainFiles(b.Main());
    const RunResult swept = b.Sweep();
    if (swept.exitCode == 0) {
      EXPECT_NE(swept.output.find("Sellwick OK!"), std::string::npos) << swept.output;
    } else {
      EXPECT_NE(swept.errors.find("bytes free"), std::string::npos) << swept.errors;
      EXPECT_EQ(MainFiles(b.Main()), before) << swept.errors;
    }
  }
  // The levels span the room the pack needs.
  EXPECT_GT(refused, 0);
  EXPECT_GT(packedWhole, 0);
}

}  // namespace
