// Runs a built program the way an operator's shell would, for whole-program
// tests: arguments, standard input bytes, a working directory and extra
// environment; captures standard output, standard error and the exit code.
#pragma once

#include <termios.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if any
  std::string output;     // standard output, bytes as written
  std::string errors;     // standard error
};

struct RunOptions {
  std::vector<std::string> arguments;
  std::string input;                     // fed to standard input, then closed
  bool keepInputOpen = false;            // leave standard input open (no end of input)
  std::filesystem::path workingDirectory = ".";
  std::map<std::string, std::string> environment;  // added or replaced
  std::vector<std::string> unset;        // removed from the environment
  bool terminal = false;                 // standard input and output on a pseudo-terminal
  // Sent SIGINT (or interruptSignal) once this text has appeared on standard output.
  std::string interruptAfter;
  int interruptSignal = SIGINT;
  // The input is held back until this text has appeared on standard output;
  // then beforeInput runs (while the program waits for its answer) and the
  // input follows.
  std::string inputAfter;
  std::function<void()> beforeInput;
  bool errorsToOutput = false;           // standard error on the same pipe as standard output
  std::vector<int> closedDescriptors;    // closed in the program (0, 1 or 2) as a careless caller might
  std::chrono::milliseconds timeout{60000};
};

RunResult RunProgram(const std::string& program, const RunOptions& options);

// Paths of the built programs and the project's version (set by CMake).
std::string MolvarinPath();
std::string SellwickPath();
std::string ProjectVersion();

// A program on a pseudo-terminal of 80 columns, started as a shell starts a
// foreground job (a process group of its own under a session leader), so
// that Ctrl-Z stops it; the test waits for text, sends keys and signals and
// reads the terminal's settings while it runs. Uses the arguments,
// workingDirectory, environment and unset of the options.
class TerminalSession {
 public:
  TerminalSession(const std::string& program, const RunOptions& options);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool started() const { return pid_ > 0; }
  // The settings of the terminal before the program started, and now.
  const termios& initialSettings() const { return initial_; }
  termios Settings() const;
  // Reads output until the text has appeared (true) or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Until the program has stopped, or has been continued, after a signal.
  bool WaitStopped(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool WaitContinued(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Send(const std::string& bytes);
  void Signal(int signal);
  // Waits for the end (killing the program after the limit); the rest of the
  // output is collected.
  RunResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  const std::string& output() const { return result_.output; }

 private:
  // One round of reading output and the leader's reports; false once both ended.
  bool Pump(int milliseconds);
  int master_ = -1;
  int reports_ = -1;  // the session leader's reports: 'S'topped, 'C'ontinued, 'E'nded + status
  int errors_ = -1;
  pid_t leader_ = -1;
  pid_t pid_ = -1;
  termios initial_{};
  bool outputOpen_ = true;
  bool stopped_ = false, continued_ = false, ended_ = false;
  int status_ = 0;
  RunResult result_;
};

// A fresh empty directory below the system's temporary directory, removed
// with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
 private:
  std::filesystem::path path_;
};

// Another process holding an open-file-description lock on the whole file,
// as a running board (or a second run of a program) would, until destroyed.
class LockHolder {
 public:
  enum Kind { kShared, kExclusive };
  LockHolder(const std::filesystem::path& path, Kind kind);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return pid_ > 0; }
 private:
  int pid_ = -1;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
