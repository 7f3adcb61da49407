#include "fault_plan.h"

#ifdef TALDOR_FAULT_INJECTION

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "host_paths.h"

namespace dos {
namespace {

struct PlannedFault {
  std::string operation;
  std::string pattern;
  long nth = 0;
  bool andLater = false;
  int error = EIO;
  long seen = 0;
};

// Not errors: the process is killed there, sent a termination, stopped
// until continued, or the operation waits for ever, as on a hung drive.
constexpr int kKill = -1;
constexpr int kTerm = -2;
constexpr int kWait = -3;
constexpr int kStop = -4;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  return *name != '\0' && Upper(*pattern) == Upper(*name) && Matches(pattern + 1, name + 1);
}

int ErrorNamed(const std::string& name) {
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EACCES") return EACCES;
  if (name == "ENOENT") return ENOENT;
  if (name == "EEXIST") return EEXIST;
  if (name == "KILL") return kKill;
  if (name == "TERM") return kTerm;
  if (name == "WAIT") return kWait;
  if (name == "STOP") return kStop;
  return EIO;
}

std::vector<PlannedFault>& Plan() {
  static std::vector<PlannedFault> plan = [] {
    std::vector<PlannedFault> faults;
    const char* text = std::getenv("TALDOR_FAULTS");
    if (text == nullptr) return faults;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
      std::vector<std::string> fields;
      std::stringstream parts(item);
      std::string field;
      while (std::getline(parts, field, ':')) fields.push_back(field);
      if (fields.size() < 3) continue;
      PlannedFault fault;
      fault.operation = fields[0];
      fault.pattern = fields[1];
      fault.andLater = !fields[2].empty() && fields[2].back() == '+';
      fault.nth = std::strtol(fields[2].c_str(), nullptr, 10);
      if (fields.size() > 3) fault.error = ErrorNamed(fields[3]);
      faults.push_back(fault);
    }
    return faults;
  }();
  return plan;
}

// One line per consulted operation; written at once, as the programs leave
// through _exit.
void Trace(const char* operation, const std::string& name) {
  static const int fd = [] {
    const char* path = std::getenv("TALDOR_FAULT_TRACE");
    return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (fd < 0) return;
  std::string line = std::string(operation) + " " + name + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

}  // namespace

bool FaultPlanned(const char* operation, const std::string& path, int* error) {
  // The work behind consults the plan from its own thread.
  static std::mutex guard;
  const std::lock_guard<std::mutex> hold(guard);
  std::string name = path.substr(path.find_last_of('/') + 1);
  Trace(operation, name);
  for (PlannedFault& fault : Plan()) {
    if (fault.operation != operation || !Matches(fault.pattern.c_str(), name.c_str())) continue;
    ++fault.seen;
    if (fault.seen == fault.nth || (fault.andLater && fault.seen > fault.nth)) {
      // As kill -9 would: nothing the files buffer is written.
      if (fault.error == kKill) ::kill(::getpid(), SIGKILL);
      // The program's own handler takes it at its next screen write.
      if (fault.error == kTerm) {
        ::kill(::getpid(), SIGTERM);
        return false;
      }
      if (fault.error == kWait) {
        EnterOutsideWait();
        for (;;) ::pause();
      }
      // A test changes the board meanwhile; then the operation goes on.
      if (fault.error == kStop) {
        ::kill(::getpid(), SIGSTOP);
        continue;
      }
      *error = fault.error;
      return true;
    }
  }
  return false;
}

}  // namespace dos

#endif
