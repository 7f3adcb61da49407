#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dos_files.h"

namespace dos {

void GuardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open gives the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void RaiseOpenFileLimit() {
  // A run holds every file it will change, up to three for each of 225
  // conferences.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace dos

// Who the run acts as.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "host_paths.h"

namespace dos {
namespace {

// Taken before main, while nothing has changed who the process is.
const bool startedAsRoot = ::geteuid() == 0;

struct Acting {
  bool privileged = startedAsRoot;  // as the program was started
  bool ownerKnown = false;
  uid_t owner = 0;
  bool refused = false;  // the switch failed: no board file is touched
};
Acting& Who() {
  static Acting acting;
  return acting;
}

}  // namespace

bool StartedPrivileged() { return Who().privileged; }

bool BoardAccessAllowed() { return !Who().refused; }

bool BoardOwner(std::uint32_t* owner) {
  if (!Who().ownerKnown) return false;
  *owner = Who().owner;
  return true;
}

std::string UserCalled(std::uint32_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) return "user " + std::to_string(uid);
  return "user " + std::string(entry->pw_name) + " (" + std::to_string(uid) + ")";
}

void ActAsOwnerOf(int mainDirectory) {
  Acting& who = Who();
  struct stat st;
  if (!who.privileged || who.ownerKnown || ::fstat(mainDirectory, &st) != 0) return;
  who.ownerKnown = true;
  who.owner = st.st_uid;
  if (st.st_uid == 0) return;  // root's own board
  // Its groups from the user database; without an entry there, the main
  // directory's group alone.
  gid_t gid = st.st_gid;
  std::vector<gid_t> groups;
  if (const passwd* entry = ::getpwuid(st.st_uid)) {
    gid = entry->pw_gid;
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(entry->pw_name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  if (groups.empty()) groups.push_back(gid);
  const uid_t uid = st.st_uid;
  bool ok = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
            ::setresuid(uid, uid, uid) == 0;
  const int error = errno;
  // For good: no way back to root.
  uid_t r = 0, e = 0, s = 0;
  ok = ok && ::getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid && ::setuid(0) != 0;
  // The board's user may not look into this process or trace it.
  if (ok) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (ok) return;
  who.refused = true;
  Diagnostic(std::string(program_invocation_short_name) + ": cannot act as the board's owner, " + UserCalled(uid) +
             ": " + std::strerror(error) + "; nothing of the board is touched");
}

}  // namespace dos
