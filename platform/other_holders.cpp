#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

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

}  // namespace

std::vector<Holder> ScanHolders(const std::vector<FileIdentity>& files) {
  std::vector<Holder> holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  const pid_t self = ::getpid();
  while (dirent* process = ::readdir(proc)) {
    if (!IsNumber(process->d_name)) continue;
    const int pid = std::atoi(process->d_name);
    if (pid == self) continue;
    const std::string fdPath = std::string("/proc/") + process->d_name + "/fd";
    // Processes it may not look into are passed over.
    int dirFd = ::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;
    DIR* fds = ::fdopendir(dirFd);
    if (fds == nullptr) {
      ::close(dirFd);
      continue;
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
      const std::uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].device != device || files[i].inode != sx.stx_ino) continue;
        const bool known = std::any_of(holders.begin(), holders.end(),
                                       [&](const Holder& h) { return h.file == i && h.pid == pid; });
        if (!known) holders.push_back({i, pid, CommandOf(pid)});
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holders;
}

std::vector<std::size_t> FindOtherHolders(const std::vector<const RecordFile*>& files, std::size_t firstGroup) {
  std::vector<FileIdentity> identities;
  for (const RecordFile* file : files) identities.push_back(file->Identity());
  std::vector<Holder> holders = ScanHolders(identities);
  const bool firstHeld = std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.file < firstGroup; });
  if (firstHeld)
    holders.erase(std::remove_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.file >= firstGroup; }),
                  holders.end());
  std::vector<std::size_t> held;
  for (const Holder& holder : holders) {
    ReportHeld("change", files[holder.file]->HostPath(), holder.pid);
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
    NoteCauseSaid(hostPath);
    return;
  }
  ReportCause(operation, hostPath, Cause(error));
}

void ReportHeld(const char* operation, const std::string& hostPath, int holder) {
  std::string who = "another process";
  if (holder > 0) {
    who = "process " + std::to_string(holder) + " (" + CommandOf(holder) + ")";
  } else if (holder < 0) {
    // The lock doesn't tell whose it is: whoever has the file open.
    struct stat st;
    if (::stat(hostPath.c_str(), &st) == 0) {
      FileIdentity id;
      id.device = st.st_dev;
      id.inode = st.st_ino;
      std::vector<Holder> holders = ScanHolders({id});
      if (!holders.empty())
        who = "process " + std::to_string(holders[0].pid) + " (" + holders[0].command + ")";
    }
  }
  Diagnostic(std::string(program_invocation_short_name) + ": cannot " + operation + " " + hostPath +
             ": held by " + who + "; take the board offline first");
  NoteCauseSaid(hostPath);
}

}  // namespace dos
