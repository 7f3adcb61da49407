// Faults for tests: in the test builds of the programs (TALDOR_FAULT_INJECTION)
// the environment variable TALDOR_FAULTS names file operations that fail, as
// a comma-separated list of
//     operation:name:n[+][:error]
// operation  open, create, read, write, seek, sync, close, rename, delete,
//            logopen, logwrite
// name       the file's name (no directory), ignoring case; * matches any run
// n          the n-th such operation on a matching file fails (from 1); with
//            + it and every later one fail
// error      EIO (default), ENOSPC, EACCES, ENOENT or EEXIST
// Release builds contain none of this.
#pragma once

#include <string>

namespace dos {

#ifdef TALDOR_FAULT_INJECTION
bool FaultPlanned(const char* operation, const std::string& path, int* error);
#else
inline bool FaultPlanned(const char*, const std::string&, int*) { return false; }
#endif

}  // namespace dos
