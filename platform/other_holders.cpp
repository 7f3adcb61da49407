/*
 * Looks through /proc for other processes that have given files open, and words the lines said
 * when a file can't be opened, changed or created. ScanHolders lists the processes and shares them
 * among threads; ScanProcess matches the open descriptors of one of them against the files by
 * device and inode, and falls back on its command line when they can't be looked at.
 * FindOtherHolders runs that look for a set of record files and reports what it finds, while
 * ReportHeld runs it to put a name to a lock's holder. The report functions end in NoteCauseSaid,
 * so that a failure already told needs no second line.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

// Picks the process directories out of /proc and the descriptors out of a process's fd directory:
// digits only, so "self", "." and ".." fall out, and so does an empty name.
bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The short name the kernel keeps for the process, without its newline; "?" when the process is
// gone or the name can't be read, so a report still has something to print.
std::string CommandOf(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char text[64];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return "?";
  std::string command(text, static_cast<std::size_t>(n));
  while (!command.empty() && (command.back() == '\n' || command.back() == '\0')) command.pop_back();
  return command;
}

// The process's command line, its arguments joined by spaces; empty when
// it can't be read (a kernel thread, a process gone).
std::string CommandLineOf(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  char text[4096];
  ssize_t n = 0;
  while (line.size() < 65536 && (n = ::read(fd, text, sizeof text)) > 0) line.append(text, static_cast<std::size_t>(n));
  ::close(fd);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // The kernel ends each argument with a zero byte. Those at the end are gone by now, so only the
  // separators turn into spaces: "a\0b\0" becomes "a b".
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// Tries both the kernel's short name and the last path component of the first argument, in lower
// case and by prefix: "/usr/bin/DOSBox-x -conf a" gives "DOSBox-x", then "dosbox-x", which
// matches.
bool IsDosEmulator(const std::string& command, const std::string& commandLine) {
  std::string program = commandLine.substr(0, commandLine.find(' '));
  program = program.substr(program.find_last_of('/') + 1);
  for (const std::string& name : {command, program}) {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("dosbox") || lower.starts_with("dosemu") || lower.starts_with("xdosemu")) return true;
  }
  return false;
}

// The command line names this directory (or something below it).
bool Names(const std::string& commandLine, std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  // Each occurrence is tried, since an early one may only be the start of a longer name: for
  // "/srv/board", the line "ls /srv/board2 /srv/board/x" fails at the "2" and matches at the "/"
  // after the second.
  for (std::size_t at = commandLine.find(directory); at != std::string::npos;
       at = commandLine.find(directory, at + 1)) {
    const std::size_t end = at + directory.size();
    // A match that ends the command line counts as followed by a space.
    const char next = end < commandLine.size() ? commandLine[end] : ' ';
    if (next == '/' || next == ' ' || next == '"' || next == '\'' || next == ':' || next == ',') return true;
  }
  return false;
}

}  // namespace

namespace {

// What one process holds of the files, or whether it counts as a holder
// unseen.
std::vector<Holder> ScanProcess(int pid, const std::vector<FileIdentity>& files, const std::vector<std::string>& roots) {
  std::vector<Holder> holders;
  char fdPath[32];
  std::snprintf(fdPath, sizeof fdPath, "/proc/%d/fd", pid);
  const int dirFd = ::open(fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    // A process this one may not look into is a holder when it looks like
    // it serves the board; a process gone meanwhile is none.
    const int error = errno;
    // An unseen holder is recorded against file 0, so an empty list has nothing to hang it on.
    // Errors other than a refusal, such as ENOENT for a process that ended, make no holder.
    if ((error != EACCES && error != EPERM) || files.empty()) return holders;
    const std::string commandLine = CommandLineOf(pid);
    if (commandLine.empty()) return holders;
    const std::string command = CommandOf(pid);
    std::string why;
    if (IsDosEmulator(command, commandLine)) why = "it is a DOS emulator";
    // The first reason found stays: an emulator isn't also tested for the directories, and only
    // the first root that matches is named.
    for (const std::string& root : roots)
      if (why.empty() && Names(commandLine, root)) why = "its command line names " + root;
    if (!why.empty())
      holders.push_back({0, pid, command, why + ", and its open files can't be looked at (" + std::strerror(error) + ")"});
    return holders;
  }
  // From here the stream owns dirFd, and closedir closes it; only when fdopendir fails is it
  // closed by hand. The number stays good for statx while the loop runs.
  DIR* fds = ::fdopendir(dirFd);
  if (fds == nullptr) {
    ::close(dirFd);
    return holders;
  }
  while (dirent* entry = ::readdir(fds)) {
    if (!IsNumber(entry->d_name)) continue;
    // What the descriptor leads to, from the kernel's own record: a stat
    // that asked the file system would wait for ever on a FUSE mount whose
    // daemon is stopped.
    struct statx sx;
    if (::statx(dirFd, entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0 ||
        !(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode))
      continue;
    // statx gives the device in two halves; joined, they compare with the st_dev kept in a
    // FileIdentity.
    const std::uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].device != device || files[i].inode != sx.stx_ino) continue;
      // A process may have one file open through several descriptors; it is listed once for each
      // file, not for each descriptor.
      const bool known = std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.file == i; });
      if (!known) holders.push_back({i, pid, CommandOf(pid), {}});
    }
  }
  ::closedir(fds);
  return holders;
}

}  // namespace

std::vector<Holder> ScanHolders(const std::vector<FileIdentity>& files, const std::vector<std::string>& roots) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  const pid_t self = ::getpid();
  while (dirent* process = ::readdir(proc)) {
    if (!IsNumber(process->d_name)) continue;
    const int pid = std::atoi(process->d_name);
    // This process has the board's files open itself and must not count as their holder.
    if (pid != self) pids.push_back(pid);
  }
  ::closedir(proc);
  // The processes shared among a few threads: a look is made before every
  // conference's renames, and its cost grows with the host's processes.
  std::vector<std::vector<Holder>> found(pids.size());
  // Each call writes only its own element of found, which has its full size beforehand, so the
  // threads need no lock. Joining the parts afterwards keeps the order of pids, whichever thread
  // ends first.
  InParallel(pids.size(), [&](std::size_t i) { found[i] = ScanProcess(pids[i], files, roots); });
  std::vector<Holder> holders;
  for (std::vector<Holder>& some : found) holders.insert(holders.end(), some.begin(), some.end());
  return holders;
}

// Gives the positions in files that are held, sorted and without repeats. The first firstGroup
// files take precedence: with firstGroup 2 and files 0 and 3 held, only 0 is reported and
// returned; with 3 and 5 held, both are.
std::vector<std::size_t> FindOtherHolders(const std::vector<const RecordFile*>& files, std::size_t firstGroup) {
  std::vector<FileIdentity> identities;
  // Kept in the order of files, so that a Holder's file is an index into both lists.
  for (const RecordFile* file : files) identities.push_back(file->Identity());
  std::vector<Holder> holders = ScanHolders(identities, MappedDriveRoots());
  const bool firstHeld = std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.file < firstGroup; });
  if (firstHeld)
    holders.erase(std::remove_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.file >= firstGroup; }),
                  holders.end());
  std::vector<std::size_t> held;
  for (const Holder& holder : holders) {
    ReportHolder("change", files[holder.file]->HostPath(), holder);
    // Two processes holding one file get a line each, but its position is returned once.
    if (std::find(held.begin(), held.end(), holder.file) == held.end()) held.push_back(holder.file);
  }
  std::sort(held.begin(), held.end());
  return held;
}

namespace {

std::string Cause(int error) {
  switch (error) {
    case ENOENT: return "missing";
    case EACCES:
    case EPERM: return "no permission";
    case EROFS: return "read-only file system";
    case EEXIST: return "already exists";
    case ENOSPC: return "no space left on the device";
    case EISDIR: return "a directory, not a file";
    case ELOOP: return "a symbolic link";
    case EFBIG: return "larger than this process may make a file";
    case EAGAIN: return "held by another process";  // a lease: the open did not wait for it
    default: return std::strerror(error);
  }
}

}  // namespace

std::string NotRegularCause(unsigned mode) {
  const char* what = S_ISDIR(mode)                     ? "a directory"
                     : S_ISFIFO(mode)                  ? "a FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode)  ? "a device"
                     : S_ISSOCK(mode)                  ? "a socket"
                                                       : "not a file";
  return std::string(what) + ", not a regular file";
}

void ReportCause(const char* operation, const std::string& hostPath, const std::string& cause) {
  Diagnostic(std::string(program_invocation_short_name) + ": cannot " + operation + " " + hostPath + ": " + cause);
  NoteCauseSaid(hostPath);
}

void ReportFailure(const char* operation, const std::string& hostPath, int error) {
  // An unmapped drive is said once, when it is first met.
  if (error == ENOENT && OnUnmappedDrive(hostPath)) {
    // Marked as said though nothing is printed here, so the recorded failure doesn't bring a
    // second line for the same drive.
    NoteCauseSaid(hostPath);
    return;
  }
  ReportCause(operation, hostPath, Cause(error));
}

namespace {

void SayHeld(const char* operation, const std::string& hostPath, const std::string& who) {
  Diagnostic(std::string(program_invocation_short_name) + ": cannot " + operation + " " + hostPath +
             ": held by " + who + "; take the board offline first");
  NoteCauseSaid(hostPath);
}

}  // namespace

void ReportHolder(const char* operation, const std::string& hostPath, const Holder& holder) {
  if (holder.unseenWhy.empty()) {
    // The command as the look found it: the process may have run another since.
    SayHeld(operation, hostPath, "process " + std::to_string(holder.pid) + " (" + holder.command + ")");
    return;
  }
  Diagnostic(std::string(program_invocation_short_name) + ": cannot " + operation + " " + hostPath + ": process " +
             std::to_string(holder.pid) + " (" + holder.command + ") may hold it: " + holder.unseenWhy +
             "; take the board offline first");
  NoteCauseSaid(hostPath);
}

// A positive holder is named by its pid, a negative one is searched for through /proc, and 0 stays
// "another process", as does a search that finds nobody.
void ReportHeld(const char* operation, const std::string& hostPath, int holder) {
  std::string who = "another process";
  if (holder > 0) {
    who = "process " + std::to_string(holder) + " (" + CommandOf(holder) + ")";
  } else if (holder < 0) {
    // The lock doesn't tell whose it is: whoever has the file open.
    struct stat st;
    if (::stat(hostPath.c_str(), &st) == 0) {
      // Device and inode are all that ScanProcess compares; size and times can stay at their
      // defaults.
      FileIdentity id;
      id.device = st.st_dev;
      id.inode = st.st_ino;
      std::vector<Holder> holders = ScanHolders({id}, MappedDriveRoots());
      if (!holders.empty())
        who = "process " + std::to_string(holders[0].pid) + " (" + holders[0].command + ")";
    }
  }
  SayHeld(operation, hostPath, who);
}

}  // namespace dos
