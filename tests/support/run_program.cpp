#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace testing_support {

std::string MolvarinPath() { return MOLVARIN_PATH; }
std::string SellwickPath() { return SELLWICK_PATH; }

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "taldor-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

LockHolder::LockHolder(const std::filesystem::path& path, Kind kind) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = kind == kShared ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (ok) {
    pid_ = pid;
  } else if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

LockHolder::~LockHolder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset) env.erase(name);
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : env) result.push_back(name + "=" + value);
  return result;
}

void ReadAvailable(int fd, std::string* into, bool* open) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into->append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN)) *open = false;
}

}  // namespace

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> envStrings = ChildEnvironment(options);
  std::vector<char*> env;
  for (auto& s : envStrings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  for (const auto& a : options.arguments) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int master = -1;
  if (::pipe(errPipe) != 0) return result;
  pid_t pid;
  if (options.terminal) {
    struct winsize size {};
    size.ws_row = 25;
    size.ws_col = 80;
    pid = ::forkpty(&master, nullptr, nullptr, &size);
  } else {
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) return result;
    pid = ::fork();
  }
  if (pid < 0) return result;
  if (pid == 0) {
    if (!options.terminal) {
      ::dup2(inPipe[0], STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::close(inPipe[0]);
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      ::close(outPipe[1]);
    }
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int inFd, outFd;
  if (options.terminal) {
    inFd = outFd = master;
  } else {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    inFd = inPipe[1];
    outFd = outPipe[0];
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  bool inputOpen = true;
  if (options.input.empty() && !options.keepInputOpen && !options.terminal) {
    ::close(inFd);
    inputOpen = false;
  }
  bool outOpen = true, errOpen = true, interrupted = false;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (outOpen || errOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (inputOpen && written < options.input.size()) {
      ssize_t n = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN) written = options.input.size();
    }
    if (inputOpen && written >= options.input.size() && !options.keepInputOpen && !options.terminal) {
      ::close(inFd);
      inputOpen = false;
    }
    if (options.terminal && inputOpen && written >= options.input.size() && !options.keepInputOpen &&
        !options.input.empty()) {
      // On a terminal end of input is Ctrl-D at the start of a line; nothing to do.
    }
    pollfd fds[2];
    int count = 0;
    if (outOpen) fds[count++] = {outFd, POLLIN, 0};
    if (errOpen) fds[count++] = {errPipe[0], POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(count), 20);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == outFd) ReadAvailable(outFd, &result.output, &outOpen);
      else ReadAvailable(errPipe[0], &result.errors, &errOpen);
    }
    if (!interrupted && !options.interruptAfter.empty() &&
        result.output.find(options.interruptAfter) != std::string::npos) {
      ::usleep(100000);  // let it reach its read
      ::kill(pid, SIGINT);
      interrupted = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (inputOpen) ::close(inFd);
  if (!options.terminal) ::close(outFd);
  else ::close(master);
  ::close(errPipe[0]);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace testing_support
