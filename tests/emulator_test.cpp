// The programs beside a board that runs under a real DOS emulator. DOSBox,
// headless, runs HOLD.COM (tests/dos/hold.asm, built here with nasm), which
// opens a board file as the board would and keeps it open, or appends a
// message to a conference as the board posts one.
//
// DOSBox 0.74 (Debian's 0.74-3) as seen when these tests were written: every
// DOS open succeeds whatever its sharing mode (two deny-all opens of one file
// included); the host descriptor is O_RDWR for an open with write access and
// O_RDONLY for a read-only one; no lock of any kind is taken on the file; a
// record lock (AX=5C00h) fails with error 1; a small write reached the host
// file only when DOS closed it. So only the other-holders check sees the
// board, and only while it has the file open.
//
// Skipped when dosbox or nasm is missing, unless TALDOR_REQUIRE_EMULATOR is
// set (CI sets it, so that a missing tool fails there).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"
#include "screens.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFile;
using Files = std::map<std::string, std::string>;

constexpr auto kLimit = std::chrono::seconds(30);

// The named program on PATH, or "" when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// The names of the files that differ between two snapshots, or exist in one only.
std::vector<std::string> Changed(const Files& before, const Files& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before) {
    auto now = after.find(name);
    if (now == after.end() || now->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : after)
    if (before.count(name) == 0) names.push_back(name);
  return names;
}

const char kConfig[] =
    "[sdl]\nfullscreen=false\noutput=surface\n"
    "[dosbox]\nmachine=svga_s3\nmemsize=4\n"
    "[cpu]\ncore=normal\ncycles=fixed 10000\n"
    "[mixer]\nnosound=true\n"
    "[midi]\nmpu401=none\nmididevice=none\n"
    "[sblaster]\nsbtype=none\n"
    "[gus]\ngus=false\n"
    "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
    "[joystick]\njoysticktype=none\n"
    "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
    "[dos]\nxms=false\nems=false\numb=false\n"
    "[ipx]\nipx=false\n";

// DOSBox with no display and no sound: drive C is the board's drive, drive D
// a directory of its own with HOLD.COM, the flag files and the bytes to
// append. It is killed on every way out of the test.
class DosBox {
 public:
  DosBox(const std::string& program, const fs::path& holdCom, const fs::path& drive, const fs::path& own)
      : program_(program), drive_(drive), own_(own), d_(own / "d") {
    fs::create_directories(d_);
    fs::create_directories(own_ / "home");
    fs::copy_file(holdCom, d_ / "HOLD.COM");
    WriteFile(own_ / "dosbox.conf", kConfig);
  }
  ~DosBox() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // Drive D's directory, for the bytes to append.
  const fs::path& d() const { return d_; }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(own_ / "dosbox.log"); }

  // HOLD.COM holding a board file (its DOS name) in the open mode, with flag
  // files READYn and DONEn on drive D; appending D:\source first when named.
  static std::string Hold(int mode, const std::string& file, int n, const std::string& source = "") {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", mode);
    std::string command = std::string("D:\\HOLD.COM ") + hex + " " + file + " D:\\READY" + std::to_string(n) +
                          " D:\\DONE" + std::to_string(n);
    if (!source.empty()) command += " D:\\" + source;
    return command;
  }

  // Runs the commands on drive C, then exits; as the user uid when one is
  // given (its own directory then handed to that user).
  bool Start(const std::vector<std::string>& commands, uid_t uid = static_cast<uid_t>(-1)) {
    if (uid != static_cast<uid_t>(-1))
      for (const fs::path& path : {own_, own_ / "home", d_, own_ / "dosbox.conf", d_ / "HOLD.COM"})
        if (::chown(path.c_str(), uid, uid) != 0) return false;
    std::vector<std::string> args = {program_, "-conf", (own_ / "dosbox.conf").string(),
                                     "-c", "mount c \"" + drive_.string() + "\"",
                                     "-c", "mount d \"" + d_.string() + "\"",
                                     "-c", "c:"};
    for (const std::string& command : commands) args.insert(args.end(), {"-c", command});
    args.insert(args.end(), {"-c", "exit"});
    std::vector<std::string> env = {"HOME=" + (own_ / "home").string(), "SDL_VIDEODRIVER=dummy",
                                    "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("SDL_VIDEODRIVER=") &&
          !entry.starts_with("SDL_AUDIODRIVER=") && !entry.starts_with("DISPLAY="))
        env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (own_ / "dosbox.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with the test, however the test ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // Nothing of the test's, such as a program's pipes, stays open in it.
      ::close_range(3, ~0U, 0);
      if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(127);
      if (::chdir(own_.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  // The text of READYn once HOLD.COM has written it ("OK\r\n", or "E" with the
  // failing step and DOS error code); "" when DOSBox ended first or the time ran out.
  std::string WaitReady(int n) {
    const fs::path flag = d_ / ("READY" + std::to_string(n));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      const bool running = Running();
      const std::string text = ReadFile(flag);
      if (text.ends_with("\r\n")) return text;
      if (!running || std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Lets HOLD.COM n close its file and exit.
  void Release(int n) const { WriteFile(d_ / ("DONE" + std::to_string(n)), ""); }

  // True when DOSBox ended by itself, with exit status 0, within the time.
  bool WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  std::string program_;
  fs::path drive_, own_, d_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// A small sample board on a drive of its own: conferences 0 and 1, of which
// the date rule packs 1 (it needs more than 1000 messages); twelve killed
// users, so that the sweep goes on past its census. AnyBackup: a PACK_ file
// of conference 1.
struct EmulatorBoard : testing_support::BoardDrive {
  EmulatorBoard() : BoardDrive(23) {
    boardgen::SampleOptions options;
    options.seed = 23;
    options.conferences = 1;
    options.messagesPerConference = 1100;
    options.minTextBytes = 10;
    options.maxTextBytes = 200;
    options.users = 30;
    options.killedUsers = 12;
    options.fileDirRecords = 40;
    board = boardgen::MakeSampleBoard(options);
    Write();
  }
  std::string Dos(const std::string& name) const { return board.mainDirectory + name; }
  RunResult Pack() const { return Run({"D950101"}, "Y"); }
  RunResult Recover() const { return RunProgram(testing_support::MolvarinPath(), Options({"--recover"}, true)); }
  RunResult Sweep() const { return RunProgram(testing_support::SellwickPath(), Options({}, false)); }
  // The configuration file after these arguments; Y on standard input when asked.
  RunOptions Options(const std::vector<std::string>& before, bool answer) const {
    RunOptions options;
    options.arguments = before;
    options.arguments.push_back(ConfigPath().string());
    if (answer) options.input = "Y";
    options.workingDirectory = run;
    options.environment = Environment();
    return options;
  }
  bool AnyBackup() const {
    return std::any_of(faults::kBackupBase.begin(), faults::kBackupBase.end(),
                       [&](const std::string& base) { return fs::exists(File(base, 1)); });
  }
};

class DosBoxTest : public testing::Test {
 protected:
  void SetUp() override {
    dosbox_ = OnPath("dosbox");
    const std::string nasm = OnPath("nasm");
    std::string missing = dosbox_.empty() ? "dosbox" : "";
    if (nasm.empty()) missing += missing.empty() ? "nasm" : " and nasm";
    if (!missing.empty()) {
      const std::string why = missing + " not found on PATH (Debian packages dosbox and nasm): no emulator test";
      if (std::getenv("TALDOR_REQUIRE_EMULATOR") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    holdCom_ = tools_.path() / "HOLD.COM";
    RunOptions options;
    options.arguments = {"-f", "bin", "-o", holdCom_.string(), HOLD_SOURCE};
    const RunResult built = RunProgram(nasm, options);
    ASSERT_EQ(built.exitCode, 0) << built.output << built.errors;
  }

  DosBox Emulator(const EmulatorBoard& b) const { return Emulator(b.drive, b.temp.path() / "dosbox"); }
  DosBox Emulator(const fs::path& drive, const fs::path& own) const { return DosBox(dosbox_, holdCom_, drive, own); }

  std::string dosbox_;
  testing_support::TempDir tools_;
  fs::path holdCom_;
};

std::string HeldBy(const std::string& name, pid_t pid) {
  return name + ": held by process " + std::to_string(pid) + " (dosbox); take the board offline first";
}

// Each file that a program changes, held open under DOSBox in a mode the
// board may use: the program refuses before its first change, names the
// dosbox process, and every file of the board stays as it was. Once DOSBox
// has let go, the same runs go through.
TEST_F(DosBoxTest, AFileHeldUnderDosBoxStopsEveryProgramThatWouldChangeIt) {
  struct Case {
    const char* file;
    int mode;
    int packError;   // 0: the packer does not change the file
    int sweepError;  // 0: the sweeper does not change it
  };
  const Case cases[] = {
      {"MTEXT.01", 0x40, 4, 0},    // read only, deny none: an O_RDONLY holder
      {"MESSAGE.01", 0x12, 4, 6},  // read and write, deny all
      {"USERS.DAT", 0x02, 6, 0},   // read and write, compatibility
      {"FILDIR", 0x22, 0, 8},      // read and write, deny write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EmulatorBoard b;
    const Files before = b.DriveFiles();
    DosBox box = Emulator(b);
    ASSERT_TRUE(box.Start({DosBox::Hold(c.mode, b.Dos(c.file), 1)}));
    ASSERT_EQ(box.WaitReady(1), "OK\r\n") << box.Log();
    const pid_t pid = box.pid();

    if (c.packError != 0) {
      const RunResult r = b.Pack();
      EXPECT_EQ(r.exitCode, 1) << r.output;
      const std::string& lines =
          c.packError == 4 ? screens::molvarin::kError4Lines : screens::molvarin::kError6Lines;
      EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(c.packError, lines))) << r.output;
      EXPECT_NE(r.errors.find(HeldBy(c.file, pid)), std::string::npos) << r.errors;
    }
    if (c.sweepError != 0) {
      const RunResult r = b.Sweep();
      EXPECT_EQ(r.exitCode, 1) << r.output;
      EXPECT_TRUE(r.output.ends_with(screens::sellwick::Fatal(c.sweepError, screens::sellwick::kDiskLine)))
          << r.output;
      EXPECT_NE(r.errors.find(HeldBy(c.file, pid)), std::string::npos) << r.errors;
    }
    EXPECT_EQ(Changed(before, b.DriveFiles()), std::vector<std::string>{});

    box.Release(1);
    EXPECT_TRUE(box.WaitExit()) << box.Log();
    if (c.packError != 0) {
      const RunResult r = b.Pack();
      EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    }
    if (c.sweepError != 0) {
      const RunResult r = b.Sweep();
      EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    }
    EXPECT_NE(Changed(before, b.DriveFiles()), std::vector<std::string>{});
  }
}

// A conference left part way, as a pack cut off after renaming all three
// files leaves it, with one of its backups held under DOSBox: recovery
// refuses and changes nothing; once DOSBox has let go it puts the
// conference back as it was.
TEST_F(DosBoxTest, RecoveryRefusesWhileDosBoxHoldsABackup) {
  EmulatorBoard b;
  const testing_support::ConferenceBytes original = testing_support::Original(b.board, 1);
  for (std::size_t i = 0; i < 3; ++i) fs::rename(b.File(faults::kOwnBase[i], 1), b.File(faults::kBackupBase[i], 1));
  const Files before = b.DriveFiles();
  DosBox box = Emulator(b);
  ASSERT_TRUE(box.Start({DosBox::Hold(0x12, b.Dos("PACK_ME.01"), 1)}));
  ASSERT_EQ(box.WaitReady(1), "OK\r\n") << box.Log();

  const RunResult r = b.Recover();
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines))) << r.output;
  EXPECT_NE(r.errors.find(HeldBy("PACK_ME.01", box.pid())), std::string::npos) << r.errors;
  EXPECT_EQ(Changed(before, b.DriveFiles()), std::vector<std::string>{});

  box.Release(1);
  EXPECT_TRUE(box.WaitExit()) << box.Log();
  const RunResult again = b.Recover();
  EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
  EXPECT_FALSE(b.AnyBackup());
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(ReadFile(b.File(faults::kOwnBase[i], 1)) == original.files[i]) << faults::kOwnBase[i];
}

// The board posts a message to conference 1 under DOSBox while the packer
// waits at its prompt: the answer Y then finds the conference changed since
// its analysis and stops, and the new message is kept, by this run and by
// the next one, which packs.
TEST_F(DosBoxTest, AMessagePostedWhileThePackerWaitsIsKept) {
  EmulatorBoard b;
  const testing_support::ConferenceBytes original = testing_support::Original(b.board, 1);
  // The new message: a copy of the newest header, numbered next, dated
  // 31 December 1996, its text at the end of MTEXT.
  const std::string text = testing_support::Bytes(testing_support::Text(1, 999, 300));
  std::string header = original.headers().substr(original.headers().size() - boardgen::kHeaderSize);
  const std::uint16_t number =
      static_cast<std::uint16_t>(testing_support::U16(original.index(), original.index().size() - 2) + 1);
  const std::string index = {static_cast<char>(number & 0xFF), static_cast<char>(number >> 8)};
  header.replace(0, 2, index);
  header[39] = 96;
  header[40] = 12;
  header[41] = 31;
  header[54] = static_cast<char>(text.size() & 0xFF);
  header[55] = static_cast<char>(text.size() >> 8);
  const auto offset = boardgen::EncodeReal6(static_cast<std::uint32_t>(original.texts().size()));
  header.replace(56, 6, reinterpret_cast<const char*>(offset.data()), 6);

  DosBox box = Emulator(b);
  WriteFile(box.d() / "HEADER", header);
  WriteFile(box.d() / "INDEX", index);
  WriteFile(box.d() / "TEXT", text);
  for (int n = 1; n <= 3; ++n) box.Release(n);  // each append ends at once

  std::vector<std::string> ready;
  bool exited = false;
  RunOptions options = b.MolvarinOptions({"D950101"}, "Y");
  options.inputAfter = screens::molvarin::kPrompt.substr(0, screens::molvarin::kPrompt.size() - 2);
  options.beforeInput = [&] {
    if (!box.Start({DosBox::Hold(0x12, b.Dos("MTEXT.01"), 1, "TEXT"),
                    DosBox::Hold(0x12, b.Dos("MESSAGE.01"), 2, "HEADER"),
                    DosBox::Hold(0x12, b.Dos("MINDEX.01"), 3, "INDEX")}))
      return;
    for (int n = 1; n <= 3; ++n) ready.push_back(box.WaitReady(n));
    exited = box.WaitExit();
  };
  const RunResult r = RunProgram(testing_support::MolvarinPath(), options);
  EXPECT_EQ(ready, (std::vector<std::string>{"OK\r\n", "OK\r\n", "OK\r\n"})) << box.Log();
  EXPECT_TRUE(exited) << box.Log();

  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt +
                                 screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines)))
      << r.output;
  EXPECT_NE(r.errors.find(" changed since it was analysed; run molvarin again"), std::string::npos) << r.errors;
  EXPECT_FALSE(b.AnyBackup());
  EXPECT_TRUE(ReadFile(b.File("MINDEX.", 1)) == original.index() + index);
  EXPECT_TRUE(ReadFile(b.File("MESSAGE.", 1)) == original.headers() + header);
  EXPECT_TRUE(ReadFile(b.File("MTEXT.", 1)) == original.texts() + text);

  // The next run packs the conference with the new message as its newest.
  const RunResult next = b.Pack();
  EXPECT_EQ(next.exitCode, 0) << next.output << next.errors;
  const std::string headers = ReadFile(b.File("MESSAGE.", 1));
  ASSERT_GE(headers.size(), boardgen::kHeaderSize);
  EXPECT_EQ(headers.substr(headers.size() - boardgen::kHeaderSize, 56), header.substr(0, 56));
  EXPECT_TRUE(ReadFile(b.File("MINDEX.", 1)).ends_with(index));
  EXPECT_TRUE(ReadFile(b.File("MTEXT.", 1)).ends_with(text));
}

}  // namespace

namespace {

// A board node changes other fields of a header that Sellwick has read and
// will rewrite: the sweep, stopped before its first write to the file
// (sellwick_faults, STOP in its plan), is continued once POKE.COM under
// DOSBox has written the header's byte 3 and its date and closed the file.
// Sellwick writes only the bytes it changes: the node's bytes are kept.
TEST_F(DosBoxTest, ANodesWriteToAnotherFieldOfAHeaderBeingSweptIsKept) {
  EmulatorBoard b;
  RunOptions build;
  const fs::path pokeCom = tools_.path() / "POKE.COM";
  build.arguments = {"-f", "bin", "-o", pokeCom.string(), POKE_SOURCE};
  const RunResult built = RunProgram(OnPath("nasm"), build);
  ASSERT_EQ(built.exitCode, 0) << built.output << built.errors;

  // The last header of conference 1 that names a killed user, and the file
  // as the sweep must leave it, the node's bytes in it.
  std::vector<bool> killed(65536, false);
  for (std::size_t n = 0; n < b.board.users.size(); ++n)
    killed[n] = b.board.users[n].killedMark != 0 && b.board.users[n].name != "*killedstatistics*";
  std::string expected = ReadFile(b.File("MESSAGE.", 1));
  std::size_t target = 0;
  for (std::size_t at = 0; at + boardgen::kHeaderSize <= expected.size(); at += boardgen::kHeaderSize) {
    const bool first = killed[testing_support::U16(expected, at + 4)];
    const bool second = killed[testing_support::U16(expected, at + 6)];
    if (!first && !second) continue;
    if (first) expected[at + 4] = expected[at + 5] = 0;
    if (second) expected[at + 6] = expected[at + 7] = 0;
    expected[at + 2] = 2;
    target = at;
  }
  ASSERT_GT(target, 0u);
  const std::string byte3 = "\xA5", date = {96, 12, 31};
  expected.replace(target + 3, 1, byte3);
  expected.replace(target + 39, 3, date);

  faults::Background sweep(SELLWICK_FAULTS_PATH, {b.ConfigPath().string()},
                           {{"TALDOR_DRIVE_C", b.drive.string()}, {"TALDOR_FAULTS", "write:MESSAGE.01:1:STOP"}}, b.run);
  ASSERT_TRUE(sweep.WaitStopped()) << sweep.KillAndWait().output;

  DosBox box = Emulator(b);
  fs::copy_file(pokeCom, box.d() / "POKE.COM");
  WriteFile(box.d() / "BYTE3", byte3);
  WriteFile(box.d() / "DATE", date);
  char at3[16], at39[16];
  std::snprintf(at3, sizeof at3, "%zX", target + 3);
  std::snprintf(at39, sizeof at39, "%zX", target + 39);
  const std::string file = b.Dos("MESSAGE.01");
  ASSERT_TRUE(box.Start({"D:\\POKE.COM 02 " + file + " " + at3 + " D:\\BYTE3 D:\\READY1",
                         "D:\\POKE.COM 02 " + file + " " + at39 + " D:\\DATE D:\\READY2"}));
  EXPECT_EQ(box.WaitReady(1), "OK\r\n") << box.Log();
  EXPECT_EQ(box.WaitReady(2), "OK\r\n") << box.Log();
  EXPECT_TRUE(box.WaitExit()) << box.Log();
  EXPECT_EQ(ReadFile(b.File("MESSAGE.", 1)).substr(target + 39, 3), date) << "the node's write did not reach the file";

  sweep.Continue();
  const RunResult r = sweep.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string now = ReadFile(b.File("MESSAGE.", 1));
  ASSERT_EQ(now.size(), expected.size());
  EXPECT_EQ(now.substr(target + 3, 1), byte3);
  EXPECT_EQ(now.substr(target + 39, 3), date);
  EXPECT_TRUE(now == expected);
}

}  // namespace

namespace {

// Two conferences that the date rule packs, on a board of the user owner
// (root's when 0), the programs' directories open to every user.
struct TwoConferences : testing_support::BoardDrive {
  explicit TwoConferences(uid_t owner) : BoardDrive(31) {
    boardgen::SampleOptions options;
    options.seed = 31;
    options.conferences = 2;
    options.messagesPerConference = 1100;
    options.minTextBytes = 10;
    options.maxTextBytes = 200;
    options.users = 20;
    board = boardgen::MakeSampleBoard(options);
    Write();
    for (int c = 1; c <= 2; ++c) original[c] = testing_support::Original(board, c);
    if (::chmod(temp.path().c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << temp.path();
    if (owner == 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(drive))
      if (::lchown(entry.path().c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << entry.path();
    if (::lchown(drive.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << drive;
  }
  std::string Dos(const std::string& name) const { return board.mainDirectory + name; }
  std::map<std::string, std::string> Environment(const std::string& plan) const {
    return {{"TALDOR_DRIVE_C", drive.string()}, {"TALDOR_FAULTS", plan}};
  }
  RunResult Recover() const {
    RunOptions options;
    options.arguments = {"--recover", ConfigPath().string()};
    options.input = "YYYY";
    options.workingDirectory = run;
    options.environment = BoardDrive::Environment();
    return RunProgram(testing_support::MolvarinPath(), options);
  }
  // One header more than the file had: a copy of its newest, numbered next.
  std::string Post(int c) const {
    std::string header = original.at(c).headers().substr(original.at(c).headers().size() - boardgen::kHeaderSize);
    header[0] = static_cast<char>(header[0] + 1);
    return header;
  }
  // Packed, finished by the run or by a recovery: fewer headers, the newest
  // kept (bytes 56 on are its text's place, which the pack moves), no backup.
  bool Packed(int c) const {
    const std::string headers = ReadFile(File("MESSAGE.", c)), before = original.at(c).headers();
    const std::size_t size = boardgen::kHeaderSize;
    bool backups = false;
    for (const std::string& base : faults::kBackupBase) backups = backups || fs::exists(File(base, c));
    return !backups && headers.size() >= size && headers.size() < before.size() &&
           headers.substr(headers.size() - size, 56) == before.substr(before.size() - size, 56);
  }
  std::map<int, testing_support::ConferenceBytes> original;
};

constexpr uid_t kBoardUser = 41031;

// The packer stopped as it begins its first conference (the moment of its
// first "Now packing"); a node under DOSBox opens MESSAGE.02 and appends a
// header, its write held in DOSBox until the DOS close. Continued, the run
// finds the node before conference 2 is renamed and stops with error 4,
// naming it; once the node has closed, the post is in MESSAGE.02, and the
// board's messages are all there after --recover. As root, and as the
// board's user; a DOSBox of root seen by a run of the board's user can't
// be looked into and is a holder for being an emulator.
TEST_F(DosBoxTest, ANodeThatOpensAConferenceWhileThePackerIsStoppedKeepsItsPost) {
  struct Case {
    const char* what;
    uid_t boardOwner;  // 0: root's board, run as root
    uid_t node;        // the user DOSBox runs as
  };
  const Case cases[] = {
      {"root's board, a node of root", 0, 0},
      {"a board of its user, a node of that user", kBoardUser, kBoardUser},
      {"a board of its user, a node of root", kBoardUser, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    if ((test.boardOwner != 0 || test.node != 0) && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped: needs root to run as other users";
      continue;
    }
    TwoConferences b(test.boardOwner);
    const fs::path errors = b.temp.path() / "errors";
    faults::Background run(MOLVARIN_FAULTS_PATH, {b.ConfigPath().string(), "D950101"},
                           b.Environment("rename:MINDEX.01:1:STOP"), b.run, errors);
    run.Send("Y");
    ASSERT_TRUE(run.WaitStopped()) << run.KillAndWait().output;

    DosBox box = Emulator(b.drive, b.temp.path() / "dosbox");
    const std::string post = b.Post(2);
    WriteFile(box.d() / "HEADER", post);
    ASSERT_TRUE(box.Start({DosBox::Hold(0x12, b.Dos("MESSAGE.02"), 1, "HEADER")}, test.node));
    ASSERT_EQ(box.WaitReady(1), "OK\r\n") << box.Log();
    run.Continue();
    run.CloseInput();
    RunResult r = run.Wait();
    r.errors = ReadFile(errors);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines))) << r.output;
    EXPECT_NE(r.errors.find("process " + std::to_string(box.pid()) + " (dosbox)"), std::string::npos) << r.errors;

    box.Release(1);
    EXPECT_TRUE(box.WaitExit()) << box.Log();
    EXPECT_TRUE(ReadFile(b.File("MESSAGE.", 2)) == b.original[2].headers() + post) << "the post is lost";
    const RunResult recovered = b.Recover();
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
    EXPECT_TRUE(ReadFile(b.File("MESSAGE.", 2)) == b.original[2].headers() + post) << recovered.output;
    EXPECT_TRUE(b.Packed(1)) << "conference 1 not packed: " << recovered.output;
  }
}

// A node run as root, whom the new files' mode 0 does not stop, opens
// conference 1's new MESSAGE.01 while it is written and appends a header:
// the run stops with error 4 before any backup goes, whether the node still
// holds the file (it is named) or has closed it already (the file is not
// what the packer wrote). The backups keep every message. A node of the
// board's user can't open the new file: DOSBox says DOS error 2, the file
// not found, and the pack goes through.
TEST_F(DosBoxTest, ANodeThatWritesIntoANewFileStopsThePackWithNothingLost) {
  struct Case {
    const char* what;
    uid_t boardOwner;
    uid_t node;
    bool closedFirst;  // the node has closed the file before the packer goes on
    std::string ready;  // what HOLD.COM says of its open and append
    const char* diagnostic;  // "" when the pack goes through
  };
  const Case cases[] = {
      {"a root node holding the new file", 0, 0, false, "OK\r\n", "held by process"},
      {"a root node that has closed the new file", 0, 0, true, "OK\r\n", "MESSAGE.01 changed"},
      {"a node of the board's user", kBoardUser, kBoardUser, true, "EO 0002\r\n", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    if (::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped: a new file has no permission bits, only root opens it";
      return;
    }
    TwoConferences b(test.boardOwner);
    const fs::path errors = b.temp.path() / "errors";
    faults::Background run(MOLVARIN_FAULTS_PATH, {b.ConfigPath().string(), "D950101"},
                           b.Environment("write:MTEXT.01:1:STOP"), b.run, errors);
    run.Send("Y");
    ASSERT_TRUE(run.WaitStopped()) << run.KillAndWait().output;

    DosBox box = Emulator(b.drive, b.temp.path() / "dosbox");
    WriteFile(box.d() / "HEADER", b.Post(1));
    if (test.closedFirst) box.Release(1);
    ASSERT_TRUE(box.Start({DosBox::Hold(0x12, b.Dos("MESSAGE.01"), 1, "HEADER")}, test.node));
    EXPECT_EQ(box.WaitReady(1), test.ready) << box.Log();
    if (test.closedFirst) {
      EXPECT_TRUE(box.WaitExit()) << box.Log();
    }
    run.Continue();
    run.CloseInput();
    RunResult r = run.Wait();
    r.errors = ReadFile(errors);
    box.Release(1);
    EXPECT_TRUE(box.WaitExit()) << box.Log();
    const std::string diagnostic = test.diagnostic;
    if (diagnostic.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
      EXPECT_TRUE(b.Packed(1)) << "conference 1 not packed";
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines))) << r.output;
    EXPECT_NE(r.errors.find(diagnostic), std::string::npos) << r.errors;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_TRUE(ReadFile(b.File(faults::kBackupBase[i], 1)) == b.original[1].files[i]) << faults::kBackupBase[i];
    // Recovery can't prove the pack the node wrote into: it puts the
    // originals back, or leaves them in the backups for the operator.
    const RunResult recovered = b.Recover();
    const bool putBack = ReadFile(b.File("MESSAGE.", 1)) == b.original[1].headers();
    const bool leftInBackups = fs::exists(b.File("PACK_ME.", 1)) &&
                               ReadFile(b.File("PACK_ME.", 1)) == b.original[1].headers();
    EXPECT_TRUE(putBack || (recovered.exitCode == 2 && leftInBackups)) << recovered.output << recovered.errors;
  }
}

// A post that stops the run: the packer is stopped before conference 2's
// first rename, with conference 1 written; a node under DOSBox posts to
// MESSAGE.02 and closes. Continued, the run finds MESSAGE.02 changed as it
// is renamed and stops with error 4, but only after it has finished
// conference 1: a node of the board's user then opens its three files
// (no DOS error 2, "file not found", as for a file being rewritten), and
// recovery puts conference 2 back with the post. As the board's user (a
// root node opens any file, whatever its mode), when the test is root.
TEST_F(DosBoxTest, APostThatStopsThePackLeavesTheConferencesFinishedOpenToTheNodes) {
  const uid_t owner = ::geteuid() == 0 ? kBoardUser : static_cast<uid_t>(-1);
  TwoConferences b(owner == static_cast<uid_t>(-1) ? 0 : owner);
  const fs::path errors = b.temp.path() / "errors";
  faults::Background run(MOLVARIN_FAULTS_PATH, {b.ConfigPath().string(), "D950101"},
                         b.Environment("rename:MINDEX.02:1:STOP"), b.run, errors);
  run.Send("Y");
  ASSERT_TRUE(run.WaitStopped()) << run.KillAndWait().output;

  const std::string post = b.Post(2);
  {
    DosBox node = Emulator(b.drive, b.temp.path() / "post");
    WriteFile(node.d() / "HEADER", post);
    node.Release(1);  // the post is written at its close
    ASSERT_TRUE(node.Start({DosBox::Hold(0x12, b.Dos("MESSAGE.02"), 1, "HEADER")}, owner));
    ASSERT_EQ(node.WaitReady(1), "OK\r\n") << node.Log();
    ASSERT_TRUE(node.WaitExit()) << node.Log();
  }
  ASSERT_TRUE(ReadFile(b.File("MESSAGE.", 2)) == b.original[2].headers() + post);
  run.Continue();
  run.CloseInput();
  RunResult r = run.Wait();
  r.errors = ReadFile(errors);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines))) << r.output;
  EXPECT_NE(r.errors.find("changed while it was renamed"), std::string::npos) << r.errors;
  EXPECT_TRUE(b.Packed(1)) << r.errors;

  // A node opens each of conference 1's files as the board does.
  DosBox node = Emulator(b.drive, b.temp.path() / "open");
  for (int n = 1; n <= 3; ++n) node.Release(n);
  ASSERT_TRUE(node.Start({DosBox::Hold(0x12, b.Dos("MINDEX.01"), 1), DosBox::Hold(0x12, b.Dos("MESSAGE.01"), 2),
                          DosBox::Hold(0x12, b.Dos("MTEXT.01"), 3)},
                         owner));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(node.WaitReady(n), "OK\r\n") << n << ": " << node.Log();
  EXPECT_TRUE(node.WaitExit()) << node.Log();

  const RunResult recovered = b.Recover();
  EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
  EXPECT_TRUE(ReadFile(b.File("MESSAGE.", 2)) == b.original[2].headers() + post) << recovered.output;
  EXPECT_TRUE(b.Packed(1));
}

}  // namespace
