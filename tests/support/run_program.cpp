/*
 * Runs programs for the tests and collects their output, error output, exit code or ending signal.
 * RunProgram does it in one call, over pipes or a pseudo-terminal, feeding input while it drains
 * output. TerminalSession instead keeps a job on a terminal under a small leader process, which
 * reports stops, continues and the end through a pipe; Pump turns those reports and the output
 * into state that the Wait calls examine. The file helpers and the forks made by the test process
 * share one guard, so that a new child copies no file that ReadFile or WriteFile has open.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>

extern char** environ;

namespace testing_support {

std::string MolvarinPath() { return MOLVARIN_PATH; }
std::string SellwickPath() { return SELLWICK_PATH; }
std::string ProjectVersion() { return PROJECT_VERSION; }

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and the finished name is
  // read back from the same buffer.
  std::string templ = (std::filesystem::temp_directory_path() / "taldor-test-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is swallowed and leaves the directory behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// A fork copies every descriptor the test has open at that moment, and the
// child holds the copies until it closes them before its exec. A board file
// one thread is writing when another forks is held by that child, and the
// program the first thread then starts on its board may find it so: files
// are read and written only between forks.
std::shared_mutex& ForkGuard() {
  static std::shared_mutex guard;
  return guard;
}

}  // namespace

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, just as
// an empty file does. The lock is declared before the stream, so the stream is closed before a
// waiting fork may go on.
std::string ReadFile(const std::filesystem::path& path) {
  const std::shared_lock<std::shared_mutex> between(ForkGuard());
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the file's content. Readers and writers hold the guard shared and may overlap each
// other; only a fork takes it exclusively. As in ReadFile, the declaration order closes the stream
// before the guard is released.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  const std::shared_lock<std::shared_mutex> between(ForkGuard());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Holds a lock on the file from another process. The child takes the lock, sends one byte and
// sleeps until the destructor kills it. If it cannot open or lock the file it exits without the
// byte, the read here meets the end of the pipe, and pid_ is left unset. A successful constructor
// therefore returns only once the lock is held.
LockHolder::LockHolder(const std::filesystem::path& path, Kind kind) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_t pid;
  {
    const std::lock_guard<std::shared_mutex> alone(ForkGuard());
    pid = ::fork();
  }
  if (pid == 0) {
    ::close(ready[0]);
    // A write lock needs a descriptor open for writing, so both kinds open the file for reading
    // and writing.
    int fd = ::open(path.c_str(), O_RDWR);
    // Zeroing matters: an open-file-description lock requires l_pid to be 0, and a length of 0
    // reaches to the end of the file however far it grows.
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

// A terminal shows UTF-8 only under a UTF-8 locale: a run on one gets it
// unless the test names a locale of its own.
std::vector<std::string> ChildEnvironment(const RunOptions& options, bool onTerminal) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splitting at the first equals sign keeps later ones in the value: A=b=c gives the name A and
    // the value b=c. An entry with no sign is dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The order decides who wins: inherited values, then removals, then the terminal's locale, then
  // the test's own values. A name both unset and given a value therefore ends up set.
  for (const auto& name : options.unset) env.erase(name);
  // Only the test's own settings count, not an inherited LANG. LC_ALL is the one set because it
  // overrides the other two.
  const bool localeNamed = options.environment.count("LC_ALL") + options.environment.count("LC_CTYPE") +
                               options.environment.count("LANG") > 0;
  if (onTerminal && !localeNamed) env["LC_ALL"] = "C.UTF-8";
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : env) result.push_back(name + "=" + value);
  return result;
}

// In the child, just before exec: the signals as a shell leaves them to a
// job it starts, and no core file from a signal that would dump one.
void ResetChildSignals() {
  // An exec resets handlers but keeps ignored signals ignored. The test process ignores SIGPIPE
  // once it has run a program, and without this the next program would inherit that.
  for (int signal : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGALRM})
    ::signal(signal, SIG_DFL);
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

// Makes a single read, so after poll has reported the descriptor it does not block. End of file
// clears the flag, and so does an error other than EINTR or EAGAIN: a terminal's master side fails
// with EIO once the last slave descriptor is closed. The descriptor itself stays open for the
// caller to close.
void ReadAvailable(int fd, std::string* into, bool* open) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into->append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN)) *open = false;
}

}  // namespace

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  RunResult result;
  std::vector<std::string> envStrings = ChildEnvironment(options, options.terminal);
  // The pointers are taken only after the string vector is complete, since growing it could move
  // the strings. The vectors must live until the exec.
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
    const std::lock_guard<std::shared_mutex> alone(ForkGuard());
    pid = ::forkpty(&master, nullptr, nullptr, &size);
  } else {
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) return result;
    const std::lock_guard<std::shared_mutex> alone(ForkGuard());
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
    // This must follow the redirection of standard output, whose target it copies. The error pipe
    // then has no writer left in the child, so the parent soon sees its end.
    if (options.errorsToOutput) ::dup2(STDOUT_FILENO, STDERR_FILENO);
    else ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    // Because the directory changes before the exec, a relative program path is resolved from the
    // working directory. Status 126 means the directory could not be entered, 127 that the exec
    // failed.
    if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    ResetChildSignals();
    // Nothing else of the test: a test that runs programs from several
    // threads would hand one program another's pipes and board files.
    ::closefrom(STDERR_FILENO + 1);
    // Descriptors above 2 are already gone, so this serves to start a program without some of its
    // standard streams.
    for (int fd : options.closedDescriptors) ::close(fd);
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
  // Held input is neither written nor closed until the awaited text appears in the output. If it
  // never appears, the run goes on until the program closes its streams or the time is up.
  bool inputHeld = !options.inputAfter.empty();
  if (options.input.empty() && !inputHeld && !options.keepInputOpen && !options.terminal) {
    ::close(inFd);
    inputOpen = false;
  }
  bool outOpen = true, errOpen = true, interrupted = false;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop ends when both streams are closed, not when the program exits, so output still in the
  // pipes is collected. A descendant that keeps a stream open prolongs the run up to the deadline.
  while (outOpen || errOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (inputHeld && result.output.find(options.inputAfter) != std::string::npos) {
      if (options.beforeInput) options.beforeInput();
      inputHeld = false;
    }
    if (inputHeld) {
      // Nothing is written or closed yet.
    } else if (inputOpen && written < options.input.size()) {
      // With SIGPIPE ignored, writing to a program that closed its input fails with EPIPE. The
      // rest of the input then counts as written, and the run goes on for its output.
      ssize_t n = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN) written = options.input.size();
    }
    if (!inputHeld && inputOpen && written >= options.input.size() && !options.keepInputOpen &&
        !options.terminal) {
      ::close(inFd);
      inputOpen = false;
    }
    if (options.terminal && inputOpen && written >= options.input.size() && !options.keepInputOpen &&
        !options.input.empty()) {
      // On a terminal end of input is Ctrl-D at the start of a line; nothing to do.
    }
    pollfd fds[2];
    int count = 0;
    // A closed stream is left out, because its hangup would make every poll return at once.
    // Positions in the array therefore shift, and the results are matched by descriptor.
    if (outOpen) fds[count++] = {outFd, POLLIN, 0};
    if (errOpen) fds[count++] = {errPipe[0], POLLIN, 0};
    // The short timeout brings the loop back to the deadline and to any unwritten input even when
    // the program is silent.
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
      ::kill(pid, options.interruptSignal);
      interrupted = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (inputOpen) ::close(inFd);
  if (!options.terminal) ::close(outFd);
  else ::close(master);
  ::close(errPipe[0]);
  // Only one of the two is filled in. A program killed at the deadline shows SIGKILL as its
  // signal.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TerminalSession::TerminalSession(const std::string& program, const RunOptions& options) {
  std::vector<std::string> envStrings = ChildEnvironment(options, true);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  for (const auto& a : options.arguments) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int reports[2], errors[2];
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
  ::tcgetattr(master_, &initial_);
  if (::pipe(reports) != 0 || ::pipe(errors) != 0) return;
  {
    const std::lock_guard<std::shared_mutex> alone(ForkGuard());
    leader_ = ::fork();
  }
  if (leader_ == 0) {
    // The session leader, as a shell: the terminal's controller, and the
    // parent that waits for the job and reports what became of it.
    ::close(master_);
    ::close(reports[0]);
    ::close(errors[0]);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::signal(SIGTTOU, SIG_IGN);
    // SIGTTOU is ignored before this fork so that the job inherits that: it calls tcsetpgrp from a
    // background group, which would otherwise stop it. The default comes back in
    // ResetChildSignals, which must therefore stay after that call. Leader and job both set the
    // job's group, so it exists whichever runs first.
    pid_t job = ::fork();
    if (job == 0) {
      ::close(reports[1]);
      ::setpgid(0, 0);
      ::tcsetpgrp(slave, ::getpid());
      ::dup2(slave, STDIN_FILENO);
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      if (slave > STDERR_FILENO) ::close(slave);
      ::close(errors[1]);
      if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
      ResetChildSignals();
      ::execve(program.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::close(slave);
    ::close(errors[1]);
    // A report is one letter and a native int, 5 bytes where int has 4. So small a pipe write is
    // not split, which lets Pump treat any other length as the end of the reports.
    auto report = [&](char what, int value) {
      char message[1 + sizeof(int)];
      message[0] = what;
      std::memcpy(message + 1, &value, sizeof value);
      if (::write(reports[1], message, sizeof message) != static_cast<ssize_t>(sizeof message)) ::_exit(1);
    };
    report('P', job);
    for (;;) {
      int status = 0;
      if (::waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) {
        if (errno == EINTR) continue;
        ::_exit(1);
      }
      if (WIFSTOPPED(status)) report('S', status);
      else if (WIFCONTINUED(status)) report('C', status);
      else {
        report('E', status);
        ::_exit(0);
      }
    }
  }
  ::close(slave);
  ::close(reports[1]);
  ::close(errors[1]);
  reports_ = reports[0];
  errors_ = errors[0];
  ::signal(SIGPIPE, SIG_IGN);
  // The job's number comes first.
  char message[1 + sizeof(int)];
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(reports_, message + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    // Without the job's number pid_ stays unset, and Signal and the destructor send nothing.
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  int job = 0;
  std::memcpy(&job, message + 1, sizeof job);
  if (message[0] == 'P') pid_ = job;
}

TerminalSession::~TerminalSession() {
  // By the time the end is reported the leader has reaped the job, and its number may belong to
  // another process.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
  }
  // The leader exits only after its job, so the job has to be killed before this wait.
  if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
  for (int fd : {master_, reports_, errors_})
    if (fd >= 0) ::close(fd);
}

termios TerminalSession::Settings() const {
  termios now{};
  ::tcgetattr(master_, &now);
  return now;
}

// Does one round of polling with at most one read per descriptor. It returns false only when
// nothing is left to watch; a timeout or failed poll returns true, so callers need their own time
// limit.
bool TerminalSession::Pump(int milliseconds) {
  pollfd fds[3];
  int count = 0;
  if (master_ >= 0 && outputOpen_) fds[count++] = {master_, POLLIN, 0};
  if (reports_ >= 0) fds[count++] = {reports_, POLLIN, 0};
  if (errors_ >= 0) fds[count++] = {errors_, POLLIN, 0};
  if (count == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(count), milliseconds) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == master_) {
      // Kept open after the end, for the settings.
      ReadAvailable(master_, &result_.output, &outputOpen_);
    } else if (fds[i].fd == errors_) {
      bool open = true;
      ReadAvailable(errors_, &result_.errors, &open);
      if (!open) {
        ::close(errors_);
        errors_ = -1;
      }
    } else {
      char message[1 + sizeof(int)];
      ssize_t n = ::read(reports_, message, sizeof message);
      if (n != static_cast<ssize_t>(sizeof message)) {
        ::close(reports_);
        reports_ = -1;
        continue;
      }
      int status = 0;
      std::memcpy(&status, message + 1, sizeof status);
      // These flags stay set until a wait call takes them, so a stop that arrives during WaitFor
      // is not lost. Two stops before the next WaitStopped count as one.
      if (message[0] == 'S') stopped_ = true;
      if (message[0] == 'C') continued_ = true;
      if (message[0] == 'E') {
        ended_ = true;
        status_ = status;
      }
    }
  }
  return true;
}

// Searches all output since the start, so text that was already shown satisfies it at once.
bool TerminalSession::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (result_.output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !Pump(10)) break;
  }
  return result_.output.find(text) != std::string::npos;
}

// Takes the pending stop, so the next call waits for a new one. The job's end cuts the wait short,
// but a stop recorded before it still returns true.
bool TerminalSession::WaitStopped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopped_ && !ended_ && std::chrono::steady_clock::now() < deadline && Pump(10)) {
  }
  bool was = stopped_;
  stopped_ = false;
  return was;
}

bool TerminalSession::WaitContinued(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!continued_ && !ended_ && std::chrono::steady_clock::now() < deadline && Pump(10)) {
  }
  bool was = continued_;
  continued_ = false;
  return was;
}

// The bytes pass through the terminal as typed keys: while it handles signal keys, byte 3
// interrupts the whole foreground group. Signal reaches the job's process alone.
void TerminalSession::Send(const std::string& bytes) {
  if (master_ >= 0 && ::write(master_, bytes.data(), bytes.size()) < 0) {
    // It went away; the output and the end tell.
  }
}

void TerminalSession::Signal(int signal) {
  if (pid_ > 0 && !ended_) ::kill(pid_, signal);
}

RunResult TerminalSession::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The end report can arrive before the last output is read, so all three conditions are needed.
  // Past the limit the job is killed, and pumping continues to gather its remaining output and its
  // end.
  while (!ended_ || outputOpen_ || errors_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline && pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
    }
    if (!Pump(10)) break;
  }
  if (ended_) {
    if (WIFEXITED(status_)) result_.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
  }
  return result_;
}

}  // namespace testing_support
