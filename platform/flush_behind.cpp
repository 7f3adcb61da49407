// Flushes, closes and deletes done on a second thread while the program goes
// on with its own work. The steps are gathered on the program's thread (paths
// resolved there, as nothing of the drive mapping is shared), started
// together and done one after another in their order; the first failure
// stops the rest.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {
namespace {

enum class StepKind { kSyncAndClose, kSyncDirectory, kDelete, kFailed };

struct Step {
  StepKind kind;
  int fd = -1;
  std::string path;  // host path
  int error = 0;     // kFailed: what resolving the path met
};

struct Behind {
  std::vector<Step> gathered, running;
  std::thread worker;
  bool failed = false;  // written by the worker, read after the join
  IoError failure;
};

// Never destroyed: a way out through exit must not meet a joinable thread.
Behind& State() {
  static Behind* behind = new Behind;
  return *behind;
}

bool Failed(Behind& b, const char* operation, const std::string& path, int error) {
  b.failed = true;
  b.failure.operation = operation;
  b.failure.path = path;
  b.failure.error = error;
  return false;
}

bool SyncAndClose(Behind& b, Step& step) {
  int planned = 0;
  bool ok = true;
  if (FaultPlanned("sync", step.path, &planned)) ok = Failed(b, "sync", step.path, planned);
  else if (::fsync(step.fd) != 0) ok = Failed(b, "sync", step.path, errno);
  if (ok && FaultPlanned("close", step.path, &planned)) ok = Failed(b, "close", step.path, planned);
  if (::close(step.fd) != 0 && ok) ok = Failed(b, "close", step.path, errno);
  step.fd = -1;
  return ok;
}

bool SyncDirectory(Behind& b, const Step& step) {
  int planned = 0;
  if (FaultPlanned("sync", step.path, &planned)) return Failed(b, "sync", step.path, planned);
  const int fd = ::open(step.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed(b, "sync", step.path, errno);
  const bool ok = ::fsync(fd) == 0 || Failed(b, "sync", step.path, errno);
  ::close(fd);
  return ok;
}

bool Delete(Behind& b, const Step& step) {
  int planned = 0;
  if (FaultPlanned("delete", step.path, &planned)) return Failed(b, "delete", step.path, planned);
  if (::unlink(step.path.c_str()) != 0) {
    const int error = errno;
    ReportFailure("delete", step.path, error);
    return Failed(b, "delete", step.path, error);
  }
  return true;
}

void Work(Behind* b) {
  bool ok = true;
  for (Step& step : b->running) {
    if (!ok) {
      // Stopped: what was handed over is still let go.
      if (step.fd >= 0) ::close(step.fd);
      continue;
    }
    switch (step.kind) {
      case StepKind::kSyncAndClose: ok = SyncAndClose(*b, step); break;
      case StepKind::kSyncDirectory: ok = SyncDirectory(*b, step); break;
      case StepKind::kDelete: ok = Delete(*b, step); break;
      case StepKind::kFailed: ok = Failed(*b, "delete", step.path, step.error); break;
    }
  }
}

}  // namespace

void SyncAndCloseBehind(int fd, const std::string& hostPath) {
  State().gathered.push_back({StepKind::kSyncAndClose, fd, hostPath, 0});
}

void SyncDirectoryBehind(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, true, &host)) {
    State().gathered.push_back({StepKind::kFailed, -1, HostPathFor(dosPath), ENOENT});
    return;
  }
  State().gathered.push_back({StepKind::kSyncDirectory, -1, ParentDirectory(host), 0});
}

void DeleteBehind(std::string_view dosPath) {
  std::string host;
  if (!ResolveDosPath(dosPath, false, &host)) {
    ReportFailure("delete", HostPathFor(dosPath), ENOENT);
    State().gathered.push_back({StepKind::kFailed, -1, HostPathFor(dosPath), ENOENT});
    return;
  }
  State().gathered.push_back({StepKind::kDelete, -1, host, 0});
}

bool StartBehind() {
  Behind& b = State();
  if (!WaitBehind()) return false;
  b.running = std::move(b.gathered);
  b.gathered.clear();
  b.failed = false;
  b.worker = std::thread(Work, &b);
  return true;
}

bool BehindPending() { return State().worker.joinable(); }

bool WaitBehind() {
  Behind& b = State();
  if (b.worker.joinable()) b.worker.join();
  b.running.clear();
  if (!b.failed) return true;
  b.failed = false;
  return SetError(b.failure.operation, b.failure.path, b.failure.error);
}

}  // namespace dos
