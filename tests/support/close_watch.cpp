// A preloaded library for the tests of the work behind: every close() that
// fails with EBADF, a descriptor closed twice or never opened, appends a
// line "close <fd>" to the file TALDOR_CLOSE_WATCH_LOG names. A second close
// that meets a number already reused closes another file instead; that
// file's own close then fails, and is written down the same way.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int logFd = -1;

using CloseCall = int (*)(int);
CloseCall RealClose() {
  static CloseCall real = reinterpret_cast<CloseCall>(dlsym(RTLD_NEXT, "close"));
  return real;
}

// Opened before main, its number kept clear of those the program expects.
__attribute__((constructor)) void Start() {
  const char* path = std::getenv("TALDOR_CLOSE_WATCH_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  logFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 900);
  RealClose()(fd);
}

}  // namespace

extern "C" int close(int fd) {
  const int result = RealClose()(fd);
  if (result != 0 && errno == EBADF && logFd >= 0 && fd != logFd) {
    const int saved = errno;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "close %d\n", fd);
    if (n > 0 && ::write(logFd, line, static_cast<std::size_t>(n)) < 0) {
    }
    errno = saved;
  }
  return result;
}
