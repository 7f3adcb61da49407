// A preloaded library for the crash-state test: it records, in the order
// they happen, the program's file-system calls that decide what a power cut
// leaves, for the files below one directory:
//     TALDOR_FS_RECORD_DIR  the directory (a host path, as the program spells it)
//     TALDOR_FS_RECORD_LOG  the record, one line a call; the data written goes
//                           to the same name with ".data" appended
// Each line: sequence number, thread id, then one of
//     O fd inode created truncated mode isdir path   open of a name below the directory
//     W inode offset length dataoffset              bytes written (data in the side file)
//     T inode length                                ftruncate
//     S inode path                                  fsync or fdatasync (of a file or a directory)
//     F inode                                       sync_file_range: starts writeback, syncs nothing
//     Y                                             syncfs or sync: everything synced
//     R inode offset length                         bytes read
//     N from to                                     rename
//     L from to                                     link
//     U path                                        unlink
//     M inode mode                                  chmod or fchmod
//     C inode                                       close
// Only calls that succeeded are recorded. A call and its line are made under
// one lock (which a planned SIGKILL also waits for), so the calls of the thread that flushes behind the copying are
// in their true order with the main thread's. Lines are written at once, so
// a run killed by SIGKILL leaves every call it made recorded.
// It defines read() and the rest itself: no fortified inline forms of them
// (the build's hardening flags define _FORTIFY_SOURCE for every target).
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Descriptors 0 to 4095 can be followed. Opened still returns a higher one to the program but
// gives it no entry in the table, so later calls on it go straight through unrecorded.
constexpr int kMaxFd = 4096;

// What is remembered about an open descriptor. The inode is the identity that ties W, T, S, R and
// C lines together, since a name can change by rename while the file stays the same.
struct Tracked {
  // True between a recorded open and the close. The other fields mean nothing while it is false,
  // and the wrappers take their short way past the lock.
  bool on = false;
  bool isDirectory = false;
  unsigned long long inode = 0;
  char path[512] = {};
};

Tracked tracked[kMaxFd];
// Directories outside the recorded one (the drive's root, held by the
// program for the run): known by path only, so that a name opened relative
// to them is still recorded when it lies below the directory.
struct Known {
  bool on = false;
  char path[512] = {};
};
Known known[kMaxFd];
// Not recursive: code that holds it must reach the system through R() or syscall, since calling a
// wrapper that takes it again would hang the thread.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Advanced under the lock as a line is formatted, so the numbers give one order over all threads.
unsigned long long sequence = 0;
int logFd = -1, dataFd = -1;
// Length of the side file so far, which is the data offset of the next W line. It can start at 0
// because the file is emptied when opened.
unsigned long long dataSize = 0;
// Null means recording is off: Below then refuses every path, so nothing becomes tracked and no
// line is written.
const char* directory = nullptr;
std::size_t directoryLength = 0;

// RTLD_NEXT takes the definition that follows this library in the search order. An ordinary lookup
// could find the wrapper of the same name here, which would then call itself without end.
template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// What the program calls, looked up once.
struct RealCalls {
  int (*open)(const char*, int, ...) = Real<int (*)(const char*, int, ...)>("open");
  int (*openat)(int, const char*, int, ...) = Real<int (*)(int, const char*, int, ...)>("openat");
  ssize_t (*write)(int, const void*, size_t) = Real<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t (*writev)(int, const iovec*, int) = Real<ssize_t (*)(int, const iovec*, int)>("writev");
  ssize_t (*pwrite)(int, const void*, size_t, off_t) = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t (*pwritev)(int, const iovec*, int, off_t) = Real<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
  ssize_t (*read)(int, void*, size_t) = Real<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t (*pread)(int, void*, size_t, off_t) = Real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  int (*ftruncate)(int, off_t) = Real<int (*)(int, off_t)>("ftruncate");
  int (*fsync)(int) = Real<int (*)(int)>("fsync");
  int (*fdatasync)(int) = Real<int (*)(int)>("fdatasync");
  int (*syncfs)(int) = Real<int (*)(int)>("syncfs");
  void (*sync)() = Real<void (*)()>("sync");
  int (*sync_file_range)(int, off_t, off_t, unsigned) = Real<int (*)(int, off_t, off_t, unsigned)>("sync_file_range");
  int (*rename)(const char*, const char*) = Real<int (*)(const char*, const char*)>("rename");
  int (*renameat)(int, const char*, int, const char*) = Real<int (*)(int, const char*, int, const char*)>("renameat");
  int (*renameat2)(int, const char*, int, const char*, unsigned) =
      Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  int (*link)(const char*, const char*) = Real<int (*)(const char*, const char*)>("link");
  int (*linkat)(int, const char*, int, const char*, int) = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  int (*unlink)(const char*) = Real<int (*)(const char*)>("unlink");
  int (*unlinkat)(int, const char*, int) = Real<int (*)(int, const char*, int)>("unlinkat");
  int (*fchmod)(int, mode_t) = Real<int (*)(int, mode_t)>("fchmod");
  int (*chmod)(const char*, mode_t) = Real<int (*)(const char*, mode_t)>("chmod");
  int (*fchmodat)(int, const char*, mode_t, int) = Real<int (*)(int, const char*, mode_t, int)>("fchmodat");
  int (*close)(int) = Real<int (*)(int)>("close");
  int (*kill)(pid_t, int) = Real<int (*)(pid_t, int)>("kill");
};

// Filled on first use and not as a global, because other libraries' start-up code may call a
// wrapper before this library's own initialisers have run.
RealCalls& R() {
  static RealCalls calls;
  return calls;
}

// The log's own descriptors stay clear of the ones a program expects.
int OpenHigh(const char* path) {
  // O_TRUNC drops what an earlier run left in the record, and O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  const int fd = R().open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // Takes the lowest free number from 900 up. If none can be had the result is -1, which makes
  // Start turn recording off.
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 900);
  R().close(fd);
  return high;
}

// Runs once, from the first Hold, so the lock guards the static flag. The settings are therefore
// read at the first call that needs the lock, and later changes to which variables are set have no
// effect.
void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  directory = std::getenv("TALDOR_FS_RECORD_DIR");
  const char* log = std::getenv("TALDOR_FS_RECORD_LOG");
  if (directory == nullptr || log == nullptr) {
    directory = nullptr;
    return;
  }
  // Trailing slashes are left out of the length, as Below expects the separator right after it:
  // "/t/run//" counts as 6 characters, not 8.
  directoryLength = std::strlen(directory);
  while (directoryLength > 1 && directory[directoryLength - 1] == '/') --directoryLength;
  logFd = OpenHigh(log);
  char data[600];
  std::snprintf(data, sizeof data, "%s.data", log);
  dataFd = OpenHigh(data);
  // Both files or neither: W lines would be of no use without the data they point to.
  if (logFd < 0 || dataFd < 0) directory = nullptr;
}

// Compares text, without resolving links or "..". The character after the prefix must end a path
// component: with "/t/run" as the directory, "/t/run/a" and "/t/run" itself match, but "/t/run2/a"
// does not.
bool Below(const char* path) {
  if (directory == nullptr || path == nullptr) return false;
  return std::strncmp(path, directory, directoryLength) == 0 &&
         (path[directoryLength] == '/' || path[directoryLength] == '\0');
}

// A path as the program named it, relative ones from the working directory
// or the directory descriptor they are named from.
bool ResolveAny(int dirfd, const char* path, char* out, std::size_t size) {
  if (path == nullptr) return false;
  int n = -1;
  if (path[0] == '/') {
    n = std::snprintf(out, size, "%s", path);
  } else if (dirfd == AT_FDCWD) {
    char cwd[512];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    n = std::snprintf(out, size, "%s/%s", cwd, path);
  } else if (dirfd >= 0 && dirfd < kMaxFd && tracked[dirfd].on) {
    n = std::snprintf(out, size, "%s/%s", tracked[dirfd].path, path);
  } else if (dirfd >= 0 && dirfd < kMaxFd && known[dirfd].on) {
    n = std::snprintf(out, size, "%s/%s", known[dirfd].path, path);
  }
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool Resolve(int dirfd, const char* path, char* out, std::size_t size) {
  return ResolveAny(dirfd, path, out, size) && Below(out);
}

// Goes to the kernel by system call, past the write() defined below, and goes on after a short
// write or an interruption until all bytes are out. It may change errno, which callers restore
// where the program could see it.
void WriteAll(int fd, const void* bytes, std::size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = syscall(SYS_write, fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Needs the lock held and logFd open. Callers get there through a tracked descriptor, a resolved
// path or a check of directory, each of which implies that recording is on.
void Line(const char* format, ...) {
  char text[1400];
  const int head = std::snprintf(text, sizeof text, "%llu %ld ", sequence++, static_cast<long>(syscall(SYS_gettid)));
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(text + head, sizeof text - static_cast<std::size_t>(head) - 1, format, args);
  va_end(args);
  std::size_t n = static_cast<std::size_t>(head) + static_cast<std::size_t>(body);
  // vsnprintf returns the length the text would have had, which can exceed the buffer. The limit
  // of 1398 is the most characters it can have stored, and the newline then takes the place of the
  // terminating zero.
  if (n > sizeof text - 2) n = sizeof text - 2;
  text[n++] = '\n';
  WriteAll(logFd, text, n);
}

// The test for whether a descriptor is recorded; negative and too large numbers give null. A
// result obtained before taking the lock may be stale, as another thread can close the descriptor
// meanwhile.
Tracked* Of(int fd) { return fd >= 0 && fd < kMaxFd && tracked[fd].on ? &tracked[fd] : nullptr; }

// Holds the lock for a scope that covers both the real call and its line, so no other thread's
// recorded call can fall between them. Start runs after locking because it sets the shared state.
struct Hold {
  Hold() {
    pthread_mutex_lock(&lock);
    Start();
  }
  ~Hold() { pthread_mutex_unlock(&lock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Saves what was really written, which may be less than was offered: pieces of 4, 6 and 10 bytes
// with done = 7 give 4 bytes of the first and 3 of the second. With dataSize at 100 the line names
// data offset 100, and the next write starts at 107.
void Data(Tracked* t, unsigned long long offset, const iovec* pieces, int count, ssize_t done) {
  const unsigned long long at = dataSize;
  std::size_t left = static_cast<std::size_t>(done);
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t n = pieces[i].iov_len < left ? pieces[i].iov_len : left;
    // The data goes out before the line that refers to it, so a run killed in between leaves spare
    // bytes in the side file and not a line without its data.
    WriteAll(dataFd, pieces[i].iov_base, n);
    left -= n;
  }
  dataSize += static_cast<unsigned long long>(done);
  Line("W %llu %llu %lld %llu", t->inode, offset, static_cast<long long>(done), at);
}

int Opened(int dirfd, const char* path, int flags, mode_t mode, int (*call)(int, const char*, int, mode_t)) {
  Hold hold;
  char full[512];
  if (!Resolve(dirfd, path, full, sizeof full)) {
    const int fd = call(dirfd, path, flags, mode);
    const int saved = errno;
    struct stat st;
    if (fd >= 0 && fd < kMaxFd && ResolveAny(dirfd, path, full, sizeof full) && fstat(fd, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      known[fd].on = true;
      std::snprintf(known[fd].path, sizeof known[fd].path, "%s", full);
    }
    errno = saved;
    return fd;
  }
  struct stat before;
  const bool existed = stat(full, &before) == 0;
  const int fd = call(dirfd, path, flags, mode);
  if (fd < 0 || fd >= kMaxFd) return fd;
  const int saved = errno;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    Tracked& t = tracked[fd];
    t.on = true;
    t.isDirectory = S_ISDIR(st.st_mode);
    t.inode = static_cast<unsigned long long>(st.st_ino);
    std::snprintf(t.path, sizeof t.path, "%s", full);
    const bool created = (flags & O_CREAT) != 0 && !existed;
    const bool truncated = (flags & O_TRUNC) != 0 && existed;
    Line("O %d %llu %d %d %o %d %s", fd, t.inode, created ? 1 : 0, truncated ? 1 : 0,
         static_cast<unsigned>(st.st_mode & 07777), t.isDirectory ? 1 : 0, full);
  }
  errno = saved;
  return fd;
}

int CallOpenat(int dirfd, const char* path, int flags, mode_t mode) { return R().openat(dirfd, path, flags, mode); }

mode_t ModeArgument(int flags, va_list args) {
  // The third argument may be read only when the caller passed one, which the flags tell.
  // O_TMPFILE is compared as a whole because it shares a bit with O_DIRECTORY, and a plain
  // directory open passes no mode.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Runs after the real call, whose errno it keeps. Failed and empty writes leave no line, so the
// offset passed with them does not matter.
ssize_t Wrote(int fd, unsigned long long offset, const iovec* pieces, int count, ssize_t done) {
  const int saved = errno;
  Tracked* t = Of(fd);
  if (t != nullptr && done > 0) Data(t, offset, pieces, count, done);
  errno = saved;
  return done;
}

// The descriptor is looked up again here, now under the lock. A failed sync gives no line, as it
// promises nothing about what reached the disk.
int Synced(int fd, int result) {
  const int saved = errno;
  Tracked* t = Of(fd);
  if (t != nullptr && result == 0) Line("S %llu %s", t->inode, t->path);
  errno = saved;
  return result;
}

// Logs a rename, link or unlink after it was made. This works although the old name may be gone,
// because Resolve handles the text of the names and does not look for the files. A null to marks
// an operation with one name.
int Named(int result, char op, int fromDir, const char* from, int toDir, const char* to) {
  const int saved = errno;
  char a[512], b[512];
  const bool first = Resolve(fromDir, from, a, sizeof a);
  const bool second = to != nullptr && Resolve(toDir, to, b, sizeof b);
  // One name below the directory is enough. The other is written as "-", so a file moved in from
  // elsewhere reads "N - /t/run/a".
  if (result == 0 && (first || second)) {
    if (to == nullptr) Line("%c %s", op, a);
    else Line("%c %s %s", op, first ? a : "-", second ? b : "-");
  }
  errno = saved;
  return result;
}

int Moded(int fd, int dirfd, const char* path, mode_t mode, int result) {
  const int saved = errno;
  // A mode given through a descriptor's entry in /proc/self/fd.
  constexpr char kHeld[] = "/proc/self/fd/";
  if (fd < 0 && path != nullptr && std::strncmp(path, kHeld, sizeof kHeld - 1) == 0)
    fd = std::atoi(path + sizeof kHeld - 1);
  if (result == 0) {
    if (Tracked* t = Of(fd)) {
      Line("M %llu %o", t->inode, static_cast<unsigned>(mode & 07777));
    } else {
      char full[512];
      struct stat st;
      if (path != nullptr && Resolve(dirfd, path, full, sizeof full) && stat(full, &st) == 0)
        Line("M %llu %o", static_cast<unsigned long long>(st.st_ino), static_cast<unsigned>(mode & 07777));
    }
  }
  errno = saved;
  return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Opened(AT_FDCWD, path, flags, mode, CallOpenat);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Opened(AT_FDCWD, path, flags, mode, CallOpenat);
}
// The checked forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags) { return Opened(AT_FDCWD, path, flags, 0, CallOpenat); }
// These forms carry no mode argument, so 0 is passed on.
int __open64_2(const char* path, int flags) { return Opened(AT_FDCWD, path, flags, 0, CallOpenat); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Opened(dirfd, path, flags, mode, CallOpenat);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return Opened(dirfd, path, flags, mode, CallOpenat);
}
int __openat_2(int dirfd, const char* path, int flags) { return Opened(dirfd, path, flags, 0, CallOpenat); }
int creat(const char* path, mode_t mode) {
  return Opened(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, CallOpenat);
}

// The kernel does not report where the bytes landed, so the place is worked out from the file
// offset, which the lock keeps other recorded calls from moving meanwhile.
ssize_t write(int fd, const void* bytes, size_t n) {
  if (Of(fd) == nullptr) return R().write(fd, bytes, n);
  Hold hold;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const ssize_t done = R().write(fd, bytes, n);
  // With O_APPEND the bytes went to the end, wherever the offset was.
  const off_t end = done > 0 ? lseek(fd, 0, SEEK_CUR) : at;
  const iovec piece{const_cast<void*>(bytes), n};
  // The start is the end less the count. Appending 20 bytes to a file of 100 leaves the offset at
  // 120 and gives 100, even if it stood at 0 before.
  return Wrote(fd, static_cast<unsigned long long>(done > 0 ? end - done : at), &piece, 1, done);
}
ssize_t writev(int fd, const iovec* pieces, int count) {
  if (Of(fd) == nullptr) return R().writev(fd, pieces, count);
  Hold hold;
  const ssize_t done = R().writev(fd, pieces, count);
  // As in write, the start is found by going back from the offset after the call.
  const off_t end = done > 0 ? lseek(fd, 0, SEEK_CUR) : 0;
  return Wrote(fd, static_cast<unsigned long long>(end - done), pieces, count, done);
}
ssize_t pwrite(int fd, const void* bytes, size_t n, off_t offset) {
  if (Of(fd) == nullptr) return R().pwrite(fd, bytes, n, offset);
  Hold hold;
  const iovec piece{const_cast<void*>(bytes), n};
  // The offset is the caller's, as a positioned write neither uses nor moves the file offset. The
  // real call is made while the arguments are evaluated, so it is finished before Wrote saves
  // errno.
  return Wrote(fd, static_cast<unsigned long long>(offset), &piece, 1, R().pwrite(fd, bytes, n, offset));
}
// Forwards to the wrapper and takes no lock itself, as pwrite will take it.
ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t offset) { return pwrite(fd, bytes, n, offset); }
ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) {
  if (Of(fd) == nullptr) return R().pwritev(fd, pieces, count, offset);
  Hold hold;
  return Wrote(fd, static_cast<unsigned long long>(offset), pieces, count, R().pwritev(fd, pieces, count, offset));
}
ssize_t pwritev64(int fd, const iovec* pieces, int count, off_t offset) { return pwritev(fd, pieces, count, offset); }

ssize_t read(int fd, void* bytes, size_t n) {
  if (Of(fd) == nullptr) return R().read(fd, bytes, n);
  Hold hold;
  // Taken before the read, which moves the offset on. The line then holds the count returned, not
  // the count asked for.
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const ssize_t done = R().read(fd, bytes, n);
  const int saved = errno;
  // Looked up again under the lock, since another thread may have closed the descriptor after the
  // first check. A read at the end of the file returns 0 and is not logged.
  if (Tracked* t = Of(fd); t != nullptr && done > 0 && !t->isDirectory)
    Line("R %llu %lld %lld", t->inode, static_cast<long long>(at), static_cast<long long>(done));
  errno = saved;
  return done;
}
ssize_t pread(int fd, void* bytes, size_t n, off_t offset) {
  if (Of(fd) == nullptr) return R().pread(fd, bytes, n, offset);
  Hold hold;
  const ssize_t done = R().pread(fd, bytes, n, offset);
  const int saved = errno;
  if (Tracked* t = Of(fd); t != nullptr && done > 0)
    Line("R %llu %lld %lld", t->inode, static_cast<long long>(offset), static_cast<long long>(done));
  errno = saved;
  return done;
}
ssize_t pread64(int fd, void* bytes, size_t n, off_t offset) { return pread(fd, bytes, n, offset); }

int ftruncate(int fd, off_t length) {
  if (Of(fd) == nullptr) return R().ftruncate(fd, length);
  Hold hold;
  const int result = R().ftruncate(fd, length);
  const int saved = errno;
  if (result == 0) Line("T %llu %lld", Of(fd)->inode, static_cast<long long>(length));
  errno = saved;
  return result;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  if (Of(fd) == nullptr) return R().fsync(fd);
  Hold hold;
  return Synced(fd, R().fsync(fd));
}
int fdatasync(int fd) {
  if (Of(fd) == nullptr) return R().fdatasync(fd);
  Hold hold;
  return Synced(fd, R().fdatasync(fd));
}
// Not tied to a tracked descriptor, because the call covers a whole file system and any descriptor
// on it will do. The test of directory keeps a line from being written while recording is off.
int syncfs(int fd) {
  Hold hold;
  const int result = R().syncfs(fd);
  if (result == 0 && directory != nullptr) Line("Y");
  return result;
}
void sync() {
  Hold hold;
  R().sync();
  if (directory != nullptr) Line("Y");
}
int sync_file_range(int fd, off_t offset, off_t n, unsigned flags) {
  if (Of(fd) == nullptr) return R().sync_file_range(fd, offset, n, flags);
  Hold hold;
  const int result = R().sync_file_range(fd, offset, n, flags);
  const int saved = errno;
  if (result == 0) Line("F %llu", Of(fd)->inode);
  errno = saved;
  return result;
}

// Calls that work on names take the lock at once, as there is no descriptor whose entry could tell
// beforehand that they do not matter. Named decides afterwards.
int rename(const char* from, const char* to) {
  Hold hold;
  return Named(R().rename(from, to), 'N', AT_FDCWD, from, AT_FDCWD, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  Hold hold;
  return Named(R().renameat(fromDir, from, toDir, to), 'N', fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Hold hold;
  return Named(R().renameat2(fromDir, from, toDir, to, flags), 'N', fromDir, from, toDir, to);
}
int link(const char* from, const char* to) {
  Hold hold;
  return Named(R().link(from, to), 'L', AT_FDCWD, from, AT_FDCWD, to);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Hold hold;
  return Named(R().linkat(fromDir, from, toDir, to, flags), 'L', fromDir, from, toDir, to);
}
int unlink(const char* path) {
  Hold hold;
  return Named(R().unlink(path), 'U', AT_FDCWD, path, AT_FDCWD, nullptr);
}
int unlinkat(int dirfd, const char* path, int flags) {
  Hold hold;
  // The null second name makes Named write a line with one path. A directory removed with
  // AT_REMOVEDIR appears as U too.
  return Named(R().unlinkat(dirfd, path, flags), 'U', dirfd, path, AT_FDCWD, nullptr);
}

int fchmod(int fd, mode_t mode) {
  if (Of(fd) == nullptr) return R().fchmod(fd, mode);
  Hold hold;
  return Moded(fd, AT_FDCWD, nullptr, mode, R().fchmod(fd, mode));
}
int chmod(const char* path, mode_t mode) {
  Hold hold;
  // The -1 sends Moded to the path lookup.
  return Moded(-1, AT_FDCWD, path, mode, R().chmod(path, mode));
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  Hold hold;
  return Moded(-1, dirfd, path, mode, R().fchmodat(dirfd, path, mode, flags));
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) known[fd].on = false;
  if (Of(fd) == nullptr) return R().close(fd);
  Hold hold;
  Tracked* t = Of(fd);
  const unsigned long long inode = t != nullptr ? t->inode : 0;
  if (t != nullptr) t->on = false;
  const int result = R().close(fd);
  const int saved = errno;
  if (t != nullptr) Line("C %llu", inode);
  errno = saved;
  return result;
}

// A run that kills itself (a planned fault) does so between two calls:
// one under way on another thread is made and recorded first.
int kill(pid_t pid, int signal) {
  if (pid != getpid() || signal != SIGKILL) return R().kill(pid, signal);
  // Taken without Hold and not given back. A recorded call under way finishes with its line first,
  // and no other can begin before the signal ends the process. Other signals and other processes
  // need no such wait and are passed straight on.
  pthread_mutex_lock(&lock);
  return R().kill(pid, signal);
}

}  // extern "C"
