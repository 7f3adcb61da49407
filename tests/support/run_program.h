// Runs a built program the way an operator's shell would, for whole-program
// tests: arguments, standard input bytes, a working directory and extra
// environment; captures standard output, standard error and the exit code.
#pragma once

#include <chrono>
#include <filesystem>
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
  // Sent SIGINT once this text has appeared on standard output.
  std::string interruptAfter;
  std::chrono::milliseconds timeout{60000};
};

RunResult RunProgram(const std::string& program, const RunOptions& options);

// Paths of the built programs (set by CMake).
std::string MolvarinPath();
std::string SellwickPath();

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
