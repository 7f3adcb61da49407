// A board node that starts while the packer runs: another process that
// opens a conference file after the check (before the conference's first
// rename, or before its backups are deleted), a new file written to after
// the packer's last write, and a process whose open files can't be looked
// at but which serves the board. Each stops the run with error 4, nothing
// of the conference deleted, and no message is lost. The runs are the test
// build molvarin_faults, stopped (STOP in its fault plan) at a moment of
// its packing; the expected files are computed from the generated board.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using boardgen::Conference;
using boardgen::Message;
using faults::Classify;
using faults::State;
using faults::StateName;
using testing_support::BoardDrive;
using testing_support::ConferenceBytes;
using testing_support::Original;
using testing_support::Packed;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::WriteFile;

const std::string kMolvarinFaults = MOLVARIN_FAULTS_PATH;

std::string ErrorFourScreen() { return screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines); }

std::vector<Message> Messages(int conference, int count) {
  std::vector<Message> messages(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    Message& m = messages[static_cast<std::size_t>(r)];
    m.number = static_cast<std::uint16_t>(1 + r);
    m.year = 95;
    m.month = static_cast<std::uint8_t>(1 + r % 12);
    m.day = 15;
    m.text = Text(conference, r, static_cast<std::size_t>(5 + (r * 13) % 70));
  }
  return messages;
}

// Three conferences packed by a count of 1000, each keeping headers 11 to 19.
struct Board : BoardDrive {
  Board() : BoardDrive(29) {
    board.conferences.resize(4);
    const char* names[] = {"Zero", "First", "Second", "Third"};
    for (int c = 0; c <= 3; ++c) {
      Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = names[c];
      conference.messages = Messages(c, c == 0 ? 12 : 20);
      conference.extraIndexRecords = c == 0 ? 0 : 990;
    }
    board.conferenceCount = 3;
    for (int u = 0; u < 6; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      board.users.push_back(user);
    }
    board.fileDir.assign(2, boardgen::FileDirEntry{});
    fs::create_directories(drive);
    Write();
    for (int c = 1; c <= 3; ++c) {
      original[c] = Original(board, c);
      packed[c] = Packed(original[c], 10);
    }
  }
  std::map<int, ConferenceBytes> original, packed;

  std::map<std::string, std::string> Environment(const std::string& plan = "") const {
    std::map<std::string, std::string> env = BoardDrive::Environment();
    if (!plan.empty()) env["TALDOR_FAULTS"] = plan;
    return env;
  }
  ConferenceBytes OnDisk(int c) const {
    ConferenceBytes bytes;
    for (std::size_t i = 0; i < 3; ++i) bytes.files[i] = ReadFile(File(faults::kOwnBase[i], c));
    return bytes;
  }
  RunResult Recover() const {
    RunOptions options;
    options.arguments = {"--recover", ConfigPath().string()};
    options.input = "YYYYYYYY";
    options.workingDirectory = run;
    options.environment = Environment();
    return RunProgram(testing_support::MolvarinPath(), options);
  }
  fs::path Path(const std::string& name) const { return Main() / name; }
  ConferenceBytes Backups(int c) const {
    ConferenceBytes bytes;
    for (std::size_t i = 0; i < 3; ++i)
      bytes.files[i] = ReadFile(Path(faults::kBackupBase[i] + boardgen::ConferenceExtension(c)));
    return bytes;
  }
  // After a recovery: packed, put back, or left in its backups whole.
  bool MessagesKept(int c) const {
    const ConferenceBytes now = OnDisk(c);
    return now == packed.at(c) || now == original.at(c) || Backups(c) == original.at(c);
  }
};

// Another process that has a file open until it is let go: a node. Let go,
// it appends what it was given to write (as DOSBox does at the DOS close)
// and closes. With a uid, it runs as that user, under the command line given.
class Node {
 public:
  Node(const fs::path& file, const std::string& post = "") : post_(post) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(go_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing else of the test kept open: a pipe to the program's input
      // held here would keep its key from ending.
      for (int other = 3; other < 1024; ++other)
        if (other != ready[1] && other != go_[0]) ::close(other);
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      if (::read(go_[0], &c, 1) < 0) ::_exit(2);
      if (fd >= 0 && !post_.empty()) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (::pwrite(fd, post_.data(), post_.size(), end) != static_cast<ssize_t>(post_.size())) ::_exit(3);
      }
      ::_exit(fd >= 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go_[0]);
    char c = 0;
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Node() { LetGo(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  bool opened() const { return opened_; }
  int pid() const { return pid_; }
  // Writes its post and closes; true when that went well.
  bool LetGo() {
    if (pid_ <= 0) return false;
    ::close(go_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string post_;
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool opened_ = false;
};

// A conference left by a run that stopped: finished (packed, not named for
// --recover) or left in its backups and named for it.
void ExpectFinishedOrNamed(State state, bool named, int c, const std::string& errors) {
  EXPECT_TRUE((state == State::kPacked && !named) || (state == State::kWritten && named))
      << "conference " << c << " " << StateName(state) << (named ? ", named" : ", not named") << ": " << errors;
}

// A line of standard error names the conference for --recover.
bool Names(const std::string& errors, int c) {
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);)
    if (line.find("conference " + std::to_string(c) + " (") != std::string::npos &&
        line.find("--recover") != std::string::npos)
      return true;
  return false;
}

// A node opens one of the files the run will lose after the check: the
// original before its conference's first rename (it would hold the backup),
// a backup while the copy is made, a new file (a root node, whom mode 0
// does not stop). The run stops with error 4 and names the node; nothing of
// the held conference is deleted; the node's post, written at its close,
// is on the board after --recover.
TEST(HeldAfterTheCheck, ANodeThatOpensAFileMeanwhileStopsTheRunAndItsPostIsKept) {
  struct Case {
    const char* what;
    const char* plan;
    const char* file;     // the node opens it
    int conference;       // whose file it is
    bool renamed;         // the conference renamed before the node came
  };
  const Case cases[] = {
      {"MESSAGE.01 before conference 1's first rename", "freespace:*:2:STOP", "MESSAGE.01", 1, false},
      {"MESSAGE.02 while conference 1 is packed", "freespace:*:3:STOP", "MESSAGE.02", 2, false},
      {"PACK_ME.01 while conference 1's texts are written", "write:MTEXT.01:1:STOP", "PACK_ME.01", 1, true},
      {"PACK_MI.03 as the first new file is given its mode", "chmod:MINDEX.01:1:STOP", "PACK_MI.03", 3, true},
      {"the new MESSAGE.02 as the first new file is given its mode", "chmod:MINDEX.01:1:STOP", "MESSAGE.02", 2, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string file = test.file;
    if (!file.starts_with("PACK_") && test.renamed && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "a new file has no permission bits: only root opens it";
      continue;
    }
    Board b;
    const fs::path errors = b.temp.path() / "errors";
    faults::Background run(kMolvarinFaults, b.Arguments({"1000"}), b.Environment(test.plan), b.run, errors);
    run.Send("Y");
    ASSERT_TRUE(run.WaitStopped()) << run.output;
    // The node's post: one record more, like the file's last one (a header,
    // or an index entry of the next number).
    const std::string bytes = ReadFile(b.Path(file));
    const std::size_t record = file.find("MI") != std::string::npos ? 2 : 62;
    std::string post = bytes.substr(bytes.size() - record);
    if (record == 2) post[0] = static_cast<char>(post[0] + 1);
    Node node(b.Path(file), post);
    ASSERT_TRUE(node.opened()) << file;
    run.Continue();
    run.CloseInput();
    RunResult r = run.Wait();
    r.errors = ReadFile(errors);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(ErrorFourScreen())) << r.output;
    EXPECT_NE(r.errors.find("held by process " + std::to_string(node.pid())), std::string::npos) << r.errors;
    for (int c = 1; c <= 3; ++c) {
      const State state = Classify(b.Main(), c, b.original[c], b.packed[c]);
      if (c == test.conference) {
        // Nothing of it deleted: its originals whole, under their names or as backups.
        EXPECT_EQ(state, test.renamed ? State::kWritten : State::kBefore) << StateName(state);
        EXPECT_EQ(Names(r.errors, c), test.renamed) << r.errors;
      } else if (c < test.conference || test.renamed) {
        ExpectFinishedOrNamed(state, Names(r.errors, c), c, r.errors);
      } else {
        EXPECT_EQ(state, State::kBefore) << "conference " << c << " " << StateName(state);
      }
    }
    // The node writes and closes; the operator recovers.
    ASSERT_TRUE(node.LetGo());
    const std::string held = ReadFile(b.Path(file));
    ASSERT_TRUE(held.ends_with(post));
    const RunResult recovered = b.Recover();
    EXPECT_NE(recovered.exitCode, -1) << recovered.output;
    // A post into an original or a backup is on the board, in the
    // conference's own file or in a backup that recovery kept for the
    // operator. A post into a new file went into a pack that can't be
    // proved: the conference's messages are those it had.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(b.Main()))
      kept = kept || ReadFile(entry.path()).find(held) != std::string::npos;
    const bool intoNewFile = test.renamed && !file.starts_with("PACK_");
    if (!intoNewFile) {
      EXPECT_TRUE(kept) << "the node's post is lost: " << recovered.output << recovered.errors;
    }
    for (int c = 1; c <= 3; ++c) {
      if (c == test.conference && !intoNewFile) continue;
      EXPECT_TRUE(b.MessagesKept(c)) << "conference " << c << ": " << recovered.output;
    }
  }
}

// A new file written to by another process after the packer's last write
// (a root node appending, or writing in place) is caught before its mode is
// given and before any backup of its conference goes: error 4, the file
// named, the backups kept, and --recover puts the originals back.
TEST(WrittenAfterTheLastWrite, ANewFileChangedByAnotherProcessStopsTheRunWithItsBackupsKept) {
  struct Case {
    const char* what;
    const char* plan;
    const char* file;
    bool inPlace;  // one byte changed, the size kept; else two bytes appended
  };
  const Case cases[] = {
      {"MINDEX.01 appended to while conference 1's texts are written", "write:MTEXT.01:1:STOP", "MINDEX.01", false},
      {"MTEXT.01 appended to as MINDEX.01 is given its mode", "chmod:MINDEX.01:1:STOP", "MTEXT.01", false},
      {"MINDEX.01 changed in place as it is given its mode", "chmod:MINDEX.01:1:STOP", "MINDEX.01", true},
      {"MESSAGE.02 changed in place as MINDEX.01 is given its mode", "chmod:MINDEX.01:1:STOP", "MESSAGE.02", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Board b;
    const fs::path errors = b.temp.path() / "errors";
    faults::Background run(kMolvarinFaults, b.Arguments({"1000"}), b.Environment(test.plan), b.run, errors);
    run.Send("Y");
    ASSERT_TRUE(run.WaitStopped()) << run.output;
    const fs::path path = b.Path(test.file);
    // Written as a root node would, through its own descriptor (the file has
    // no permission bits yet): the owner is given read and write for it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const bool closed = (st.st_mode & 07777) == 0;
    if (closed && ::geteuid() != 0) {
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    std::string bytes = ReadFile(path);
    if (test.inPlace) {
      // Later than the packer's write by more than the clock's tick.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      bytes[2] = static_cast<char>(bytes[2] ^ 0x5a);
    } else {
      bytes += "\x41\x06";
    }
    {
      FILE* f = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr) << path;
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    if (closed && ::geteuid() != 0) {
      ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    run.Continue();
    run.CloseInput();
    RunResult r = run.Wait();
    r.errors = ReadFile(errors);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(ErrorFourScreen())) << r.output;
    EXPECT_NE(r.errors.find(path.string() + " changed"), std::string::npos) << r.errors;
    const int conference = test.file[std::string(test.file).size() - 1] - '0';
    EXPECT_TRUE(b.Backups(conference) == b.original[conference]) << "a backup deleted or changed";
    EXPECT_TRUE(Names(r.errors, conference)) << r.errors;
    // Recovery can't prove a pack that another process wrote to: it puts
    // the originals back, or leaves them in the backups for the operator.
    const RunResult recovered = b.Recover();
    EXPECT_TRUE(recovered.exitCode == 0 || recovered.exitCode == 2) << recovered.output << recovered.errors;
    for (int c = 1; c <= 3; ++c) {
      if (c == conference) {
        EXPECT_TRUE(recovered.exitCode == 0 ? b.OnDisk(c) == b.original[c] : b.Backups(c) == b.original[c])
            << "conference " << c << " lost its originals: " << recovered.output;
      } else {
        EXPECT_TRUE(b.MessagesKept(c)) << "conference " << c << ": " << recovered.output;
      }
    }
  }
}

// Run as root on a board of another user, the packer works as that user and
// can't read the open files of a third user's processes: one that serves
// the board (its command line names the drive's directory, or it is a DOS
// emulator) is taken for a holder, and the run changes nothing; one that
// names nothing of the board, or that the board's user can look into, is
// not.
TEST(UnseenHolder, AProcessOfAnotherUserThatServesTheBoardStopsTheRunBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  constexpr uid_t kBoardUser = 41021, kOtherUser = 41023;
  constexpr gid_t kBoardGroup = 41022;
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<std::string> commandLine;  // "DRIVE" stands for the drive's directory
    const char* why;                       // nullptr: not a holder
  };
  const Case cases[] = {
      {"another user's process naming the drive's directory", kOtherUser, {"sh", "-c", "read x", "DRIVE/NODE1"},
       "its command line names DRIVE"},
      {"another user's process naming the drive itself", kOtherUser, {"sh", "-c", "read x", "DRIVE"},
       "its command line names DRIVE"},
      {"another user's DOS emulator", kOtherUser, {"dosbox", "-c", "read x", "-conf", "/elsewhere/dosbox.conf"},
       "it is a DOS emulator"},
      {"another user's process naming another directory", kOtherUser, {"sh", "-c", "read x", "DRIVEX/NODE1"}, nullptr},
      {"the board's user's own emulator, which holds nothing", kBoardUser, {"dosbox", "-c", "read x", "DRIVE"}, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Board b;
    for (const auto& entry : fs::recursive_directory_iterator(b.temp.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
    ASSERT_EQ(::chmod(b.temp.path().c_str(), 0755), 0);
    const auto before = b.DriveFiles();
    // The process: a shell under the command line given, waiting on a pipe.
    int wait[2];
    ASSERT_EQ(::pipe(wait), 0);
    std::vector<std::string> args;
    for (std::string arg : test.commandLine) {
      if (arg.starts_with("DRIVE")) arg = b.drive.string() + arg.substr(5);
      args.push_back(arg);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(wait[0], STDIN_FILENO);
      ::close(wait[0]);
      ::close(wait[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(test.uid) != 0 || ::setuid(test.uid) != 0) ::_exit(125);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // argv[0] as given, the program a shell: "dosbox" names an emulator.
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
    ::close(wait[0]);
    // Until the shell runs under its own command line.
    for (int tries = 0; tries < 500 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(args[0]) != 0; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RunResult r = b.Run({"1000"});
    ::close(wait[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (test.why != nullptr) {
      EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
      EXPECT_TRUE(r.output.ends_with(ErrorFourScreen())) << r.output;
      // One line: the process, its command, why it counts, why it could not
      // be looked at.
      std::string why = test.why;
      if (why.ends_with("DRIVE")) why.replace(why.size() - 5, 5, b.drive.string());
      const std::string line = "process " + std::to_string(pid) + " (sh) may hold it: " + why +
                               ", and its open files can't be looked at (Permission denied); take the board offline first\n";
      EXPECT_NE(r.errors.find(line), std::string::npos) << r.errors;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
      EXPECT_EQ(b.DriveFiles(), before) << r.errors;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
      for (int c = 1; c <= 3; ++c) EXPECT_TRUE(b.OnDisk(c) == b.packed[c]) << "conference " << c;
    }
  }
}

}  // namespace
