// Shared by the fault, kill and concurrency tests: the on-disk states of a
// conference that packing may leave, the operator's restore from the
// backups, and a program run in the background. What a conference's files
// must hold is in board_bytes.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "boardgen.h"
#include "run_program.h"

namespace faults {

namespace fs = std::filesystem;
using testing_support::ConferenceBytes;
using testing_support::ReadFile;
using testing_support::RunResult;

// A conference's file names and its backups', in the order of ConferenceBytes.
inline const std::array<std::string, 3> kOwnBase = {"MINDEX.", "MESSAGE.", "MTEXT."};
inline const std::array<std::string, 3> kBackupBase = {"PACK_MI.", "PACK_ME.", "PACK_MT."};

// The states of one conference that packing may leave behind.
// kHeadersKept: packed but for the header backup, which the pack keeps until
// the users' last-read numbers are synced.
enum class State { kBefore, kRenaming, kBackedUp, kBeingWritten, kWritten, kDeleting, kHeadersKept, kPacked, kBroken };
inline const char* StateName(State s) {
  static const char* names[] = {"before packing", "renaming",         "backed up",           "being written",
                                "written",        "deleting backups", "header backup kept", "packed",
                                "BROKEN"};
  return names[static_cast<int>(s)];
}

struct FileState {
  bool exists = false;
  std::string bytes;
};
inline FileState Look(const fs::path& path) {
  FileState f;
  f.exists = fs::exists(path);
  if (!f.exists) return f;
  // A new file still closed (no permission bits) is read as its owner can,
  // and closed again.
  struct stat st {};
  const bool closed = ::geteuid() != 0 && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0;
  if (closed) ::chmod(path.c_str(), 0400);
  f.bytes = ReadFile(path);
  if (closed) ::chmod(path.c_str(), 0);
  return f;
}

// Sorts a conference's files into the states above; kBroken when its original
// messages can be had neither from its backups nor from complete new files.
inline State Classify(const fs::path& main, int c, const ConferenceBytes& original,
                      const ConferenceBytes& packed) {
  const std::string e = boardgen::ConferenceExtension(c);
  std::array<FileState, 3> own, backup;
  for (std::size_t i = 0; i < 3; ++i) {
    own[i] = Look(main / (kOwnBase[i] + e));
    backup[i] = Look(main / (kBackupBase[i] + e));
  }
  auto ownIs = [&](std::size_t i, const ConferenceBytes& want) { return own[i].exists && own[i].bytes == want.files[i]; };
  auto backupIsOriginal = [&](std::size_t i) { return backup[i].exists && backup[i].bytes == original.files[i]; };
  int backups = 0;
  for (const FileState& b : backup) backups += b.exists ? 1 : 0;
  // Renames go MINDEX, MESSAGE, MTEXT: the first k are backups, the rest keep their names.
  for (std::size_t k = 0; k < 3; ++k) {
    bool fits = true;
    for (std::size_t i = 0; i < 3; ++i)
      fits = fits && (i < k ? backupIsOriginal(i) && !own[i].exists : !backup[i].exists && ownIs(i, original));
    if (fits) return k == 0 ? State::kBefore : State::kRenaming;
  }
  if (backups == 3 && backupIsOriginal(0) && backupIsOriginal(1) && backupIsOriginal(2)) {
    bool none = true, complete = true, partial = true;
    for (std::size_t i = 0; i < 3; ++i) {
      none = none && !own[i].exists;
      complete = complete && ownIs(i, packed);
      partial = partial && (!own[i].exists || packed.files[i].starts_with(own[i].bytes));
    }
    if (none) return State::kBackedUp;
    if (complete) return State::kWritten;
    if (partial) return State::kBeingWritten;
    return State::kBroken;
  }
  if (ownIs(0, packed) && ownIs(1, packed) && ownIs(2, packed)) {
    // Deletes go PACK_MI, PACK_MT, then PACK_ME after the users' update.
    const std::size_t order[3] = {0, 2, 1};
    for (std::size_t k = 0; k <= 3; ++k) {
      bool fits = true;
      for (std::size_t j = 0; j < 3; ++j)
        fits = fits && (j < k ? !backup[order[j]].exists : backupIsOriginal(order[j]));
      if (fits) return k == 3 ? State::kPacked : k == 2 ? State::kHeadersKept : State::kDeleting;
    }
  }
  return State::kBroken;
}

// The conferences of a packer run in their order: packed ones, then those
// caught part way, then ones not begun. Part way are the conferences of a
// batch of flushes and deletes (one of them deleting its backups, those
// after it written), the ones copied since (written), and at most one being
// begun (renaming, backed up or being written).
inline bool InPackingOrder(const std::vector<State>& states) {
  std::size_t i = 0;
  auto skip = [&](State s) {
    while (i < states.size() && states[i] == s) ++i;
  };
  skip(State::kPacked);
  skip(State::kHeadersKept);
  if (i < states.size() && states[i] == State::kDeleting) ++i;
  skip(State::kWritten);
  if (i < states.size() && (states[i] == State::kRenaming || states[i] == State::kBackedUp ||
                            states[i] == State::kBeingWritten))
    ++i;
  skip(State::kBefore);
  return i == states.size();
}

// One file operation that a program consulted the fault plan for, as its
// TALDOR_FAULT_TRACE lists them: its kind, the file's name, and its place
// among the operations of its kind (the n of a planned fault).
struct Operation {
  std::string kind, name;
  int nth = 0;
};
inline std::vector<Operation> ReadTrace(const fs::path& path) {
  std::vector<Operation> operations;
  std::map<std::string, int> seen;
  std::istringstream lines(ReadFile(path));
  std::string kind, name;
  while (lines >> kind >> name) operations.push_back({kind, name, ++seen[kind]});
  return operations;
}

// The operator's restore after a failed or broken-off run (the README's
// words, step for step). When PACK_MI is there, the originals are whole in
// the backups or under their own names: each backup replaces the file of its
// own name. When PACK_MI is gone but PACK_ME or PACK_MT remain, the packer
// had written the new files completely and was removing the backups: the
// rest of them go.
inline void RestoreConference(const fs::path& main, int c) {
  const std::string e = boardgen::ConferenceExtension(c);
  const bool indexBackup = fs::exists(main / (kBackupBase[0] + e));
  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path backup = main / (kBackupBase[i] + e);
    if (!fs::exists(backup)) continue;
    if (indexBackup) {
      fs::remove(main / (kOwnBase[i] + e));
      fs::rename(backup, main / (kOwnBase[i] + e));
    } else {
      fs::remove(backup);
    }
  }
}

// A program started in the background with pipes on its standard streams,
// for tests that act while it runs.
class Background {
 public:
  // Standard error goes to errorsFile when one is named, else nowhere.
  Background(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, const fs::path& workingDirectory,
             const fs::path& errorsFile = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      int errors = errorsFile.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(errors, STDERR_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::unsetenv("NO_COLOR");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Nothing else of the test goes with the program.
      ::closefrom(STDERR_FILENO + 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Background() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Send(const std::string& bytes) {
    if (input_ >= 0 && ::write(input_, bytes.data(), bytes.size()) < 0) {
      // It went away; the output and exit code tell.
    }
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Reads output until the text has appeared (true) or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !Pump(10)) return output.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits until the program has stopped itself (a STOP in its fault plan);
  // false when it ended or the time is up.
  bool WaitStopped(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_ && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (got == pid_ && WIFSTOPPED(status)) return true;
      if (got == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
        return false;
      }
      Pump(10);
    }
    return false;
  }
  void Continue() { Signal(SIGCONT); }
  void Kill() { Signal(SIGKILL); }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Ends the run and collects its output: for a failure's message, where a
  // run that waits for input would never end by itself.
  RunResult KillAndWait() {
    if (!reaped_) Kill();
    return Wait();
  }
  // Waits for the end; the rest of the output is collected.
  RunResult Wait() {
    // Also after WaitStopped saw the end: what it had not read yet is in the pipe.
    while (pid_ > 0 && Pump(10)) {
    }
    if (!reaped_ && pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    }
    result_.output = output;
    return result_;
  }
  bool started() const { return pid_ > 0; }
  bool ended() const { return reaped_; }
  pid_t pid() const { return pid_; }
  std::string output;

 private:
  // False at the end of the output.
  bool Pump(int milliseconds) {
    if (output_ < 0) return false;
    pollfd fd{output_, POLLIN, 0};
    ::poll(&fd, 1, milliseconds);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        ::close(output_);
        output_ = -1;
        return false;
      }
      return true;  // EAGAIN: nothing more yet
    }
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1, output_ = -1;
  RunResult result_;
};

}  // namespace faults
