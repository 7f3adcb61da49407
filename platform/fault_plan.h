// Faults for tests: in the test builds of the programs (TALDOR_FAULT_INJECTION)
// the environment variable TALDOR_FAULTS names file operations that fail, as
// a comma-separated list of
//     operation:name:n[+][:error]
// operation  a system call on a file, consulted right where it is made, so
//            that a write held in a buffer fails where it reaches the file:
//              read      pread          write   pwrite
//              sync      fsync (also of a directory)
//              chmod     fchmod         close   close
//              delete    unlink         rename  rename
//            or one of the steps: open, create (the open that makes a
//            file), verify (the look that a held file is still what was
//            packed), logopen, logwrite, freespace (the drive then counts
//            as one that can't be queried)
// name       the file's name (no directory), ignoring case; * matches any run
// n          the n-th such operation on a matching file fails (from 1); with
//            + it and every later one fail
// error      EIO (default), ENOSPC, EACCES, ENOENT or EEXIST; or KILL: the
//            process kills itself (SIGKILL) before the operation, so what
//            its files buffer is lost; or TERM: it sends itself SIGTERM
//            before the operation, which then goes ahead; or WAIT: the
//            operation never ends, as an open on a hung drive would not (an
//            end signal ends it; for the main thread's operations only); or
//            STOP: it stops itself (SIGSTOP) before the operation, which goes
//            on once it is continued
// A failed close still lets the descriptor go, as the system's does.
// With TALDOR_FAULT_TRACE naming a file, every operation that consults the
// plan appends a line "operation name" to it, so a test can count them.
// Release builds contain none of this.
#pragma once

#include <cerrno>
#include <string>

namespace dos {

#ifdef TALDOR_FAULT_INJECTION
bool FaultPlanned(const char* operation, const std::string& path, int* error);
#else
inline bool FaultPlanned(const char*, const std::string&, int*) { return false; }
#endif

// Asked right before the system call it names: true when the plan fails it,
// with errno set to the planned error.
inline bool PlannedToFail(const char* operation, const std::string& path) {
  int error = 0;
  if (!FaultPlanned(operation, path, &error)) return false;
  errno = error;
  return true;
}

}  // namespace dos
