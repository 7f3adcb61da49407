// molvarin and sellwick on the file systems that boards are kept on: tmpfs,
// ext4 (4 KiB and 1 KiB blocks), xfs and btrfs on loop devices, bindfs,
// mergerfs, FAT32 and FAT16 (fusefat) and NTFS (ntfs-3g) through FUSE, and
// overlayfs, the board in its upper or its lower layer. On each, the same board is packed, swept and recovered, and packed again
// after a kill part way through a pack and a recovery; every conference ends
// packed and the board's bytes are those that ext4 ends with. Each nearly full drive is
// either refused before anything changes or packed whole, and so is the
// sweep. A board file held through another path (a bind mount, or the
// directory that bindfs or mergerfs mirrors) is seen and refused, or a line
// says that such holders can't be seen.
//
// With TALDOR_FILESYSTEMS_TABLE naming a file, each test adds a line of
// what it saw there (file system, step, outcome; tab-separated), from which
// scripts/filesystems-test.sh prints its table.
//
// Mounting needs root and changes the host: the tests run only with
// TALDOR_FILESYSTEMS_TEST=1 (as .ci/run sets it). A file system whose tool
// is missing, or that the kernel lacks, is skipped; with
// TALDOR_REQUIRE_FILESYSTEMS=1 a missing tool or a failed mount fails, but
// for the tools named in TALDOR_FILESYSTEMS_UNINSTALLABLE.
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

// One cell of the table of outcomes, when one is asked for.
void Record(const std::string& fileSystem, const std::string& step, const std::string& outcome) {
  const char* table = std::getenv("TALDOR_FILESYSTEMS_TABLE");
  if (table == nullptr || *table == '\0') return;
  const std::string line = fileSystem + "\t" + step + "\t" + outcome + "\n";
  const int fd = ::open(table, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "table not written";
  ::close(fd);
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
      {"ext4", {"mkfs.ext4", "mount"}, "ext4", false},
      {"ext4-1k", {"mkfs.ext4", "mount"}, "ext4", false},
      {"xfs", {"mkfs.xfs", "mount"}, "xfs", false},
      {"btrfs", {"mkfs.btrfs", "mount"}, "btrfs", false},
      {"bindfs", {"bindfs", "fusermount"}, "fuse", true},
      {"mergerfs", {"mergerfs", "fusermount"}, "fuse", true},
      // With the options the README gives.
      {"bindfs-attr-timeout-0", {"bindfs", "fusermount"}, "fuse", true},
      {"mergerfs-uncached", {"mergerfs", "fusermount"}, "fuse", true},
      {"fusefat", {"mkfs.fat", "fusefat", "fusermount"}, "fuseblk", true},  // FAT32
      {"fusefat16", {"mkfs.fat", "fusefat", "fusermount"}, "fuseblk", true},
      {"ntfs-3g", {"mkntfs", "ntfs-3g", "fusermount"}, "fuseblk", true},
      // The board written through the mount, into the upper layer; and
      // below it, in the lower layer, where each change copies a file up.
      {"overlayfs-upper", {"mount"}, "overlay", false},
      {"overlayfs-lower", {"mount"}, "overlay", false},
      // FAT32 whose count of free clusters is unset: fusefat says more is
      // free than the drive holds.
      {"fusefat-free-unknown", {"mkfs.fat", "fusefat", "fusermount"}, "fuseblk", true},
  };
  return all;
}

bool Overlay(const FileSystem& kind) { return kind.name.rfind("overlayfs", 0) == 0; }
bool Mirrors(const FileSystem& kind) { return kind.name.rfind("bindfs", 0) == 0 || kind.name.rfind("mergerfs", 0) == 0; }

// A file system of its own, mounted below a temporary directory for the
// test's life; loop devices are taken by mount -o loop and let go at umount.
// What bindfs and mergerfs mirror lies on a tmpfs of its own, of the size
// given, so that the mount can be filled.
class MountedDrive {
 public:
  explicit MountedDrive(const FileSystem& kind, const std::string& size = "") : kind_(kind) {
    mount_ = temp_.path() / "mnt";
    const fs::path source = Source(), image = temp_.path() / "image";
    fs::create_directories(mount_);
    fs::create_directories(source);
    for (const std::string& tool : kind.tools)
      if (!HasTool(tool)) {
        why_ = tool + " is not installed";
        // Unless its package can't be had here (as scripts/filesystems-test.sh found).
        std::istringstream uninstallable(std::getenv("TALDOR_FILESYSTEMS_UNINSTALLABLE") == nullptr
                                             ? ""
                                             : std::getenv("TALDOR_FILESYSTEMS_UNINSTALLABLE"));
        missingTool_ = true;
        for (std::string name; uninstallable >> name;)
          if (name == tool) missingTool_ = false;
        if (!missingTool_) why_ += ", and its package can't be installed here";
        return;
      }
    if (!KernelHas(kind.kernel) || (kind.fuse && !fs::exists("/dev/fuse")) ||
        (!kind.fuse && kind.name != "tmpfs" && !Overlay(kind) && !fs::exists("/dev/loop-control"))) {
      why_ = "the kernel has no " + kind.kernel + (kind.fuse ? " or no /dev/fuse" : " or no loop devices");
      return;
    }
    const std::string z = size.empty() ? "320M" : size;
    const std::string m = "'" + mount_.string() + "'", s = "'" + source.string() + "'", i = "'" + image.string() + "'";
    const std::string made = "truncate -s " + z + " " + i + " && ";
    std::string command;
    if (Mirrors(kind)) {
      // Roomy unless a size is given: mergerfs makes no file on a branch
      // with less than 4 GiB free, whatever the host's disk has.
      command = "mount -t tmpfs -o size=" + (size.empty() ? std::string("8G") : size) + " tmpfs " + s + " && ";
      sourceMounted_ = true;
    }
    if (Overlay(kind)) {
      // Its layers on a tmpfs of their own, whose free space it reports.
      command = "mount -t tmpfs -o size=" + z + " tmpfs " + s + " && " + OverlayMount();
      sourceMounted_ = true;
    }
    if (kind.name == "tmpfs") command = "mount -t tmpfs -o size=" + z + " tmpfs " + m;
    else if (kind.name == "ext4") command = made + "mkfs.ext4 -q -F " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "ext4-1k") command = made + "mkfs.ext4 -q -F -b 1024 " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "xfs") command = made + "mkfs.xfs -q -f " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "btrfs") command = made + "mkfs.btrfs -q -f " + i + " && mount -o loop " + i + " " + m;
    else if (kind.name == "bindfs") command += "bindfs " + s + " " + m;
    else if (kind.name == "mergerfs") command += "mergerfs " + s + " " + m;
    else if (kind.name == "bindfs-attr-timeout-0") command += "bindfs -o attr_timeout=0 " + s + " " + m;
    else if (kind.name == "mergerfs-uncached") command += "mergerfs -o use_ino,cache.attr=0,cache.entry=0,minfreespace=0 " + s + " " + m;
    // A small FAT32 with clusters of 1 KiB: with 512 bytes fusefat says it has no size.
    else if (kind.name == "fusefat") command = made + "mkfs.fat -F 32" + (size.empty() ? "" : " -s 2") + " " + i + " >/dev/null && fusefat -o rw+ " + i + " " + m + " >/dev/null";
    else if (kind.name == "fusefat16") command = made + "mkfs.fat -F 16 " + i + " >/dev/null && fusefat -o rw+ " + i + " " + m + " >/dev/null";
    else if (kind.name == "ntfs-3g") command = made + "mkntfs -q -F -f " + i + " >/dev/null 2>&1 && ntfs-3g " + i + " " + m;
    else if (kind.name == "fusefat-free-unknown")
      command = made + "mkfs.fat -F 32 " + i + " >/dev/null && " +
                "printf '\\377\\377\\377\\377' | dd of=" + i + " bs=1 seek=1000 conv=notrunc 2>/dev/null && " +
                "fusefat -o rw+ " + i + " " + m + " >/dev/null";
    const RunResult mounted = Shell(command);
    if (mounted.exitCode != 0) {
      why_ = "could not mount " + kind.name + ": " + mounted.output;
      mountFailed_ = true;
      Unmount(mount_, kind.fuse);
      if (sourceMounted_) Unmount(source, false);
      return;
    }
    mounted_ = true;
  }
  ~MountedDrive() {
    if (!other_.empty()) Unmount(other_, false);
    if (mounted_) Unmount(mount_, kind_.fuse);
    if (sourceMounted_) Unmount(Source(), false);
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
    Record(kind_.name, "*", "skipped: " + why_.substr(0, why_.find('\n')));
    return false;
  }
  const fs::path& Root() const { return mount_; }
  // The board as written before the run, at drive below Root(); in the
  // lower layer of overlayfs-lower, the mount made anew over it.
  bool PlaceBoard(const boardgen::Board& board, const fs::path& drive) const {
    if (kind_.name != "overlayfs-lower") {
      fs::remove_all(drive);
      return boardgen::WriteBoard(board, drive);
    }
    Unmount(mount_, false);
    const fs::path lower = Source() / "lower" / fs::relative(drive, mount_);
    const RunResult cleared = Shell("rm -rf '" + Source().string() + "'/*");
    if (cleared.exitCode != 0 || !boardgen::WriteBoard(board, lower)) return false;
    const RunResult mounted = Shell(OverlayMount());
    EXPECT_EQ(mounted.exitCode, 0) << mounted.output;
    return mounted.exitCode == 0;
  }
  // The directory that bindfs or mergerfs mirrors at Root(); the layers of
  // overlayfs.
  fs::path Source() const { return temp_.path() / "src"; }
  const fs::path& Temp() const { return temp_.path(); }
  // Another path to what lies below Root(): the directory that bindfs or
  // mergerfs mirrors, or else a bind mount of the mount; empty when it could
  // not be had.
  // Made anew at each call, since PlaceBoard may have mounted anew.
  fs::path OtherPath() {
    if (Mirrors(kind_)) return Source();
    if (!other_.empty()) Unmount(other_, false);
    other_ = temp_.path() / "other";
    fs::create_directories(other_);
    if (Shell("mount --bind '" + mount_.string() + "' '" + other_.string() + "'").exitCode != 0) return {};
    return other_;
  }

 private:
  static void Unmount(const fs::path& where, bool fuse) {
    const std::string m = "'" + where.string() + "'";
    // Tried again while something still holds it, then let go lazily.
    const std::string unmount = fuse ? "fusermount -u " + m : "umount " + m;
    Shell("mountpoint -q " + m + " || exit 0; for i in 1 2 3 4 5; do " + unmount +
          " 2>/dev/null; mountpoint -q " + m + " || exit 0; sleep 1; done; umount -l " + m);
  }

  std::string OverlayMount() const {
    const std::string layers = Source().string();
    return "mkdir -p '" + layers + "/lower' '" + layers + "/upper' '" + layers + "/work' && mount -t overlay overlay -o '" +
           "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work' '" +
           mount_.string() + "'";
  }

  FileSystem kind_;
  TempDir temp_;
  fs::path mount_, other_;
  bool mounted_ = false, sourceMounted_ = false, missingTool_ = false, mountFailed_ = false;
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
  const MountedDrive& on;
  BoardOn(const MountedDrive& mounted) : drive(mounted.Root() / "drive"), run(mounted.Temp() / "run"), on(mounted) {
    fs::create_directories(run);
  }
  void Write() { EXPECT_TRUE(on.PlaceBoard(board, drive)); }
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

// The failures of the running test so far.
std::vector<std::string> Failures() {
  std::vector<std::string> failures;
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i)
    if (result->GetTestPartResult(i).failed()) failures.push_back(result->GetTestPartResult(i).summary());
  return failures;
}

// What each step of a test came to, for the table: the first failure met
// while it ran, if any.
class Verdicts {
 public:
  // The failures from here on are the step's.
  void Begin(const std::string& step) {
    step_ = step;
    from_ = Failures().size();
    if (steps_.find(step) == steps_.end()) order_.push_back(step);
    steps_.emplace(step, "");
  }
  void End() {
    const std::vector<std::string> failures = Failures();
    std::string& problem = steps_[step_];
    if (problem.empty() && failures.size() > from_) {
      problem = failures[from_];
      for (char& c : problem)
        if (c == '\n' || c == '\t') c = ' ';
      if (problem.size() > 90) problem = problem.substr(0, 90) + "...";
    }
  }
  void Record(const std::string& fileSystem, const std::map<std::string, std::string>& ok) const {
    for (const std::string& step : order_) {
      const std::string& problem = steps_.at(step);
      const auto good = ok.find(step);
      ::Record(fileSystem, step, problem.empty() ? (good == ok.end() ? "ok" : good->second) : "FAILS: " + problem);
    }
  }

 private:
  std::map<std::string, std::string> steps_;
  std::vector<std::string> order_;
  std::string step_;
  std::size_t from_ = 0;
};

// The board's files after each step of the run on one file system.
struct Outcome {
  std::vector<std::pair<std::string, Files>> steps;
};

// The column of the table a step of PackSweepRecover belongs to.
std::string ColumnOf(const std::string& step) { return step.rfind("pack after", 0) == 0 ? "kill+recover" : step; }

// Packed, swept and recovered; then, from the board as written, packed with
// a kill at each planned moment, recovered and packed again.
Outcome PackSweepRecover(const MountedDrive& mounted, const FileSystem& kind, Verdicts* verdicts) {
  Outcome outcome;
  BoardOn b(mounted);
  b.Write();
  verdicts->Begin("pack");
  const RunResult packed = b.Pack();
  EXPECT_EQ(packed.exitCode, 0) << packed.output << packed.errors;
  // What the look for other holders can't see is said, on FUSE only.
  EXPECT_EQ(packed.errors.find("can't be seen") != std::string::npos, kind.fuse) << packed.errors;
  // A drive that can't say its free space is packed one conference at a time.
  EXPECT_EQ(packed.errors.find("can't say its free space") != std::string::npos,
            kind.name == "fusefat-free-unknown")
      << packed.errors;
  b.ExpectPacked();
  verdicts->End();
  outcome.steps.push_back({"pack", MainFiles(b.Main())});
  verdicts->Begin("sweep");
  const RunResult swept = b.Sweep();
  EXPECT_EQ(swept.exitCode, 0) << swept.output << swept.errors;
  EXPECT_NE(swept.output.find("Sellwick OK!"), std::string::npos) << swept.output;
  verdicts->End();
  outcome.steps.push_back({"sweep", MainFiles(b.Main())});
  verdicts->Begin("recover");
  const RunResult recovered = b.Recover();
  EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
  verdicts->End();
  outcome.steps.push_back({"recover", MainFiles(b.Main())});

  // Part way through the backups' renames, and through their deletes.
  for (const std::string plan : {"rename:*:5:KILL", "delete:*:2:KILL"}) {
    SCOPED_TRACE(plan);
    verdicts->Begin("kill+recover");
    b.Write();
    const RunResult killed = b.Pack({{"TALDOR_FAULTS", plan}});
    EXPECT_EQ(killed.signal, SIGKILL) << killed.output << killed.errors;
    const RunResult after = b.Recover();
    EXPECT_EQ(after.exitCode, 0) << after.output << after.errors;
    for (const auto& [name, bytes] : MainFiles(b.Main())) EXPECT_NE(name.rfind("PACK_", 0), 0u) << name;
    const RunResult again = b.Pack();
    EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
    b.ExpectPacked();
    verdicts->End();
    outcome.steps.push_back({"pack after " + plan, MainFiles(b.Main())});
  }
  return outcome;
}

const FileSystem& Named(const std::string& name) {
  for (const FileSystem& kind : FileSystems())
    if (kind.name == name) return kind;
  std::abort();
}

// ext4's outcome (4 KiB blocks, as mkfs.ext4 makes it), the one the others
// are compared with; empty when ext4 could not be had.
const Outcome& Ext4Outcome() {
  static const Outcome outcome = [] {
    MountedDrive ext4(Named("ext4"));
    if (!ext4.Usable()) return Outcome{};
    Verdicts ignored;
    return PackSweepRecover(ext4, Named("ext4"), &ignored);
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

TEST_P(EveryFileSystem, PacksSweepsAndRecoversTheBoardAsExt4Does) {
  const FileSystem& kind = Named(GetParam());
  const Outcome& reference = Ext4Outcome();
  MountedDrive mounted(kind);
  if (!mounted.Usable()) return;
  Verdicts verdicts;
  const Outcome outcome = PackSweepRecover(mounted, kind, &verdicts);
  if (reference.steps.empty()) {
    verdicts.Record(kind.name, {});
    return;
  }
  ASSERT_EQ(outcome.steps.size(), reference.steps.size());
  for (std::size_t i = 0; i < outcome.steps.size(); ++i) {
    const auto& [step, files] = outcome.steps[i];
    verdicts.Begin(ColumnOf(step));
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
    verdicts.End();
  }
  const std::string same = kind.name == "ext4" ? "ok (the reference)" : "same bytes as ext4";
  verdicts.Record(kind.name, {{"pack", kind.name == "fusefat-free-unknown" ? same + ", one conference at a time" : same},
                              {"sweep", same},
                              {"recover", same},
                              {"kill+recover",
                               kind.name == "fusefat-free-unknown" ? same + " (USERS.DAT not compared)" : same}});
}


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

// "300, 700 KiB", or "none".
std::string Levels(const std::vector<std::uint64_t>& levels) {
  if (levels.empty()) return "none";
  std::string text;
  for (const std::uint64_t level : levels) text += (text.empty() ? "" : ", ") + std::to_string(level);
  return text + " KiB";
}

class NearlyFull : public MountingTest, public testing::WithParamInterface<std::string> {};

// The drive filled to each level of free space below and above what the
// pack needs: the pack is refused before it changes anything, or packs the
// board whole; the sweep, which writes in place, is refused before its first
// write where that takes new blocks (btrfs), or finishes.
TEST_P(NearlyFull, IsRefusedBeforeAnyChangeOrPackedWhole) {
  const FileSystem& kind = Named(GetParam());
  const bool lowerLayer = kind.name == "overlayfs-lower";
  std::vector<std::uint64_t> refused, packedWhole, sweepRefused;
  Verdicts verdicts;
  verdicts.Begin("nearly full");
  for (const std::uint64_t freeKiB : {300, 700, 1000, 1400, 2000, 3000}) {
    SCOPED_TRACE(std::to_string(freeKiB) + " KiB free");
    // btrfs keeps much of a small drive for itself; xfs wants 300 MB.
    const std::string size = kind.name == "btrfs" ? "256M"
                             : kind.name == "xfs" ? "320M"
                             : kind.name == "fusefat" ? "128M"
                                                      : "64M";
    MountedDrive mounted(kind, size);
    if (!mounted.Usable()) return;
    BoardOn b(mounted);
    // Through the mirrored directory: mergerfs makes no file where less
    // than its minfreespace is free.
    const fs::path writeRoot = Mirrors(kind) ? mounted.Source() : mounted.Root();
    if (Mirrors(kind)) {
      ASSERT_TRUE(boardgen::WriteBoard(b.board, writeRoot / "drive"));
    } else {
      ASSERT_TRUE(mounted.PlaceBoard(b.board, b.drive));
    }
    const Files written = MainFiles(b.Main());
    // The rest of the drive taken by a file of its own, the space counted;
    // written out where the file system can't allocate ahead (FAT).
    ASSERT_EQ(Shell("sync").exitCode, 0);
    const std::string filler = "'" + (writeRoot / "filler").string() + "'";
    const std::uint64_t free = FreeBytes(writeRoot);
    ASSERT_GT(free, freeKiB * 1024);
    const std::string bytes = std::to_string(free - freeKiB * 1024);
    const RunResult filled = Shell("{ fallocate -l " + bytes + " " + filler + " 2>/dev/null || head -c " + bytes +
                                       " /dev/zero >" + filler + "; } && sync",
                                   120);
    ASSERT_EQ(filled.exitCode, 0) << filled.output;

    const RunResult packed = b.Pack();
    if (packed.exitCode == 0) {
      packedWhole.push_back(freeKiB);
      b.ExpectPacked();
    } else {
      refused.push_back(freeKiB);
      // From the lower layer a file opened to be written is copied up whole
      // first, which the opens meet before anything is changed.
      EXPECT_NE(packed.errors.find(lowerLayer ? "no space left" : "bytes free"), std::string::npos) << packed.errors;
      EXPECT_EQ(MainFiles(b.Main()), written) << packed.errors;
      // What mergerfs keeps back from new files is said.
      if (kind.name == "mergerfs") {
        EXPECT_NE(packed.errors.find("minfreespace"), std::string::npos) << packed.errors;
      }
    }
    const Files before = MainFiles(b.Main());
    const RunResult swept = b.Sweep();
    if (swept.exitCode == 0) {
      EXPECT_NE(swept.output.find("Sellwick OK!"), std::string::npos) << swept.output;
    } else {
      sweepRefused.push_back(freeKiB);
      EXPECT_NE(swept.errors.find(lowerLayer ? "no space left" : "bytes free"), std::string::npos) << swept.errors;
      EXPECT_EQ(MainFiles(b.Main()), before) << swept.errors;
    }
  }
  if (kind.name == "mergerfs") {
    // Its default minfreespace (4 GiB) is more than the drive holds.
    EXPECT_TRUE(packedWhole.empty());
  } else if (!lowerLayer) {  // there the copies up need more than the levels
    // The levels span the room the pack needs.
    EXPECT_FALSE(refused.empty());
    EXPECT_FALSE(packedWhole.empty());
  }
  verdicts.End();
  const std::string why = kind.name == "mergerfs" ? " (minfreespace kept back, said)"
                          : lowerLayer            ? " (the opens' copies up: no space left)"
                                                  : "";
  verdicts.Record(kind.name, {{"nearly full", "pack refused at " + Levels(refused) + " free" + why + ", packed whole at " +
                                                  Levels(packedWhole) + "; sweep refused at " + Levels(sweepRefused)}});
}

class HeldThroughAnotherPath : public MountingTest, public testing::WithParamInterface<std::string> {};

// A node holding MESSAGE.01 open, and locked, through another path to it: a
// bind mount, or the directory that bindfs or mergerfs mirrors. Each program
// sees it and stops before its first change; or, where the file system
// can't show it (FUSE: the node's file is another file there), goes on
// having said so.
TEST_P(HeldThroughAnotherPath, IsSeenOrSaidToBeUnseen) {
  const FileSystem& kind = Named(GetParam());
  MountedDrive mounted(kind);
  if (!mounted.Usable()) return;
  BoardOn b(mounted);
  Verdicts verdicts;
  verdicts.Begin("held through another path");
  std::string seen;
  for (const std::string program : {"molvarin", "sellwick"}) {
    SCOPED_TRACE(program);
    b.Write();
    const fs::path other = mounted.OtherPath();
    ASSERT_FALSE(other.empty()) << "no other path to " << mounted.Root();
    const Files written = MainFiles(b.Main());
    const fs::path held = other / fs::relative(b.Main() / "MESSAGE.01", mounted.Root());
    RunResult run;
    {
      testing_support::LockHolder holder(held, testing_support::LockHolder::kShared);
      ASSERT_TRUE(holder.held()) << held;
      run = program == "molvarin" ? b.Pack() : b.Sweep();
    }
    const bool refused = run.exitCode != 0 && run.errors.find("MESSAGE.01") != std::string::npos;
    if (refused) {
      EXPECT_EQ(MainFiles(b.Main()), written) << run.errors;
    } else {
      EXPECT_TRUE(kind.fuse) << "not seen: " << run.output << run.errors;
      EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
      EXPECT_NE(run.errors.find("can't be seen"), std::string::npos) << run.errors;
    }
    seen += (seen.empty() ? "" : "; ") + program + (refused ? " refused" : " not seen, the line says so");
  }
  verdicts.End();
  verdicts.Record(kind.name, {{"held through another path", seen}});
}

const auto kAllFileSystems =
    testing::Values("tmpfs", "ext4", "ext4-1k", "xfs", "btrfs", "bindfs", "bindfs-attr-timeout-0", "mergerfs",
                    "mergerfs-uncached", "fusefat", "fusefat16", "fusefat-free-unknown", "ntfs-3g",
                    "overlayfs-upper", "overlayfs-lower");
std::string TestName(const testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}
INSTANTIATE_TEST_SUITE_P(FileSystems, EveryFileSystem, kAllFileSystems, TestName);
// Not a FAT32 without its count of free clusters: the room can't be checked
// there, and fusefat, once such a drive is full, writes on over other files'
// clusters.
INSTANTIATE_TEST_SUITE_P(FileSystems, NearlyFull,
                         testing::Values("tmpfs", "ext4", "ext4-1k", "xfs", "btrfs", "bindfs", "bindfs-attr-timeout-0",
                                         "mergerfs", "mergerfs-uncached", "fusefat", "fusefat16", "ntfs-3g",
                                         "overlayfs-upper", "overlayfs-lower"),
                         TestName);
INSTANTIATE_TEST_SUITE_P(FileSystems, HeldThroughAnotherPath, kAllFileSystems, TestName);

// Another process holds a file on a FUSE mount whose daemon has stopped (a
// mirror of a share whose server hangs): the look for other holders reads
// what its descriptors lead to without asking that file system, so a pack of
// a board elsewhere is not held up.
TEST_F(MountingTest, AStoppedFuseDaemonDoesNotHoldUpTheLookForOtherHolders) {
  MountedDrive board(Named("tmpfs"));
  if (!board.Usable()) return;
  if (!HasTool("bindfs") || !fs::exists("/dev/fuse")) {
    GTEST_LOG_(INFO) << "skipped: no bindfs or no /dev/fuse";
    return;
  }
  TempDir temp;
  const fs::path source = temp.path() / "src", mount = temp.path() / "mnt";
  fs::create_directories(source);
  fs::create_directories(mount);
  std::ofstream(source / "held") << "held by another process";
  // In the foreground, so that its process is this test's to stop.
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execlp("bindfs", "bindfs", "-f", "-o", "attr_timeout=0", source.c_str(), mount.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int tries = 0; tries < 500 && Shell("mountpoint -q '" + mount.string() + "'").exitCode != 0; ++tries)
    ::usleep(10000);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((mount / "held").c_str(), O_RDONLY);
    char c = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(opened, 'y');
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);

  BoardOn b(board);
  b.Write();
  RunOptions options;
  options.arguments = {b.Config(), "1000"};
  options.input = "Y";
  options.workingDirectory = b.run;
  options.environment = {{"TALDOR_DRIVE_C", b.drive.string()}};
  options.timeout = std::chrono::seconds(30);
  const RunResult packed = RunProgram(testing_support::MolvarinPath(), options);

  ::kill(daemon, SIGCONT);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  Shell("fusermount -u '" + mount.string() + "' || umount -l '" + mount.string() + "'");
  ::waitpid(daemon, nullptr, 0);
  EXPECT_EQ(packed.signal, 0) << "held up by the stopped mount";
  EXPECT_EQ(packed.exitCode, 0) << packed.output << packed.errors;
  b.ExpectPacked();
}

}  // namespace
