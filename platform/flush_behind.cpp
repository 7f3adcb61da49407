// Flushes, closes and deletes done on a second thread while the program goes
// on with its own work. The steps are gathered on the program's thread (paths
// resolved there, as nothing of the drive mapping is shared), started
// together and done in their order, except that the new files' flushes are
// made at once, as are the held files' last closes; a failure stops the rest
// (of its group, below) and is reported by the program's thread after the
// join.
//
// Who owns each descriptor, and so closes it, exactly once:
// - Gathered: a new file's descriptor belongs to its kSyncAndClose step, a
//   held original's to its kClose step, from the moment the RecordFile hands
//   it over (it is detached at once). A kVerify step only borrows the
//   descriptor of the kClose step of the same file: it never closes it.
// - Running: a new file's step gives the mode, syncs and closes (SyncAndClose,
//   with the batch's other new files); a held original is verified, then
//   closed by its kClose step in CloseHeld, after the deletes. Whatever fails,
//   LetGo at the end closes what is still owned (a new file not yet flushed,
//   every held original) and nothing else; a borrowed number is never closed.
// - Once closed, a number may at once be the program thread's again (it goes
//   on creating the next batch's files): nothing here uses it after its close.
// - Joined: the steps hold no descriptor.
//
// Steps may belong to a group, a conference's (GroupBehind): a failure in a
// group's step stops that group's later steps alone, so that the batch's
// other conferences are still finished; a failure of a step of the batch as
// a whole (the directory's flush) stops every step after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "dos_files.h"
#include "fault_plan.h"
#include "host_paths.h"

namespace dos {
namespace {

enum class StepKind { kSyncAndClose, kSyncDirectory, kVerify, kHolders, kDelete, kClose, kFailed };

struct Step {
  StepKind kind;
  int fd = -1;        // owned: kSyncAndClose and kClose; -1 once closed
  int borrowed = -1;  // kVerify: the descriptor its file's kClose step owns
  std::string path;   // host path
  int error = 0;     // kFailed: what resolving the path met
  std::uint32_t mode = 0;  // kSyncAndClose: given before the flush
  FileIdentity identity;   // kVerify: what the file must still be; kSyncAndClose: as last written
  Place place;             // kVerify, kDelete: the entry; kSyncDirectory: its directory
  int group = 0;           // 0: the batch as a whole
  std::vector<std::string> roots = {};  // kHolders: the drives mapped, as the program's thread knows them
};

// Where a group's steps begin among those gathered.
struct GroupMark {
  std::size_t from;
  int group;
};

// A failure of the batch, and the group it stopped (0: every one).
struct Failure {
  IoError error;
  int group = 0;
  Holder holder = {};  // "held": who
};

// The steps gathered for the next batch, those of the batch running, and what
// its thread met.
struct WorkBehind {
  std::vector<Step> gathered, running;
  std::vector<GroupMark> marks;  // of the steps gathered
  std::thread worker;
  bool failed = false;  // written by the worker, read after the join
  // Every failure, in the order met, the batch's own the first; the step
  // that failed is current.
  std::vector<Failure> failures;
  int current = 0;  // the group of the step being done
  bool stopped = false;  // a step of the batch as a whole failed
};

// Never destroyed: a way out through exit must not meet a joinable thread.
WorkBehind& State() {
  static WorkBehind* behind = new WorkBehind;
  return *behind;
}

bool Failed(WorkBehind& b, const char* operation, const std::string& path, int error) {
  IoError failure;
  failure.operation = operation;
  failure.path = path;
  failure.error = error;
  b.failed = true;
  b.failures.push_back({failure, b.current});
  if (b.current == 0) b.stopped = true;
  return false;
}

bool GroupFailed(const WorkBehind& b, int group) {
  if (b.stopped) return true;
  return group != 0 && std::any_of(b.failures.begin(), b.failures.end(),
                                   [group](const Failure& f) { return f.group == group; });
}

// A step is done while neither the batch nor the step's group has failed.
bool Due(WorkBehind& b, const Step& step) {
  if (GroupFailed(b, step.group)) return false;
  b.current = step.group;
  return true;
}

// The file as it was left after this program's last write: the mode given
// since changes its change time only.
bool AsWritten(const FileIdentity& written, FileIdentity now) {
  now.changed = written.changed;
  return SameIdentity(written, now);
}

// A new file complete: given its mode, and its data sent to the disk, for
// every file of the batch before the first flush waits, so that one journal
// commit may carry them all and their modes.
bool StartSync(WorkBehind& b, const Step& step) {
  // Still what this program wrote: no one (root, whom no mode stops) wrote
  // to it since.
  FileIdentity now;
  if (!HeldIdentity(step.fd, &now) || !AsWritten(step.identity, now)) return Failed(b, "written", step.path, ESTALE);
  if (PlannedToFail("chmod", step.path) || ::fchmod(step.fd, static_cast<mode_t>(step.mode & 07777)) != 0) {
    const int error = errno;
    if (!KeepsNoModes(step.fd, error)) return Failed(b, "chmod", step.path, error);
  }
  // Only a hint: the flush that follows reports what fails.
  ::sync_file_range(step.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// What failed of a new file's flush and close, if anything.
struct Outcome {
  const char* failed = nullptr;
  int error = 0;
};

// On any of the threads of a batch.
Outcome SyncAndClose(Step& step) {
  Outcome outcome;
  if (PlannedToFail("sync", step.path) || ::fsync(step.fd) != 0) outcome = {"sync", errno};
  // Still what this program wrote, now on the disk: the last moment the
  // file is held before its backups go (a node still holding it is seen by
  // the look at the processes).
  FileIdentity now;
  if (outcome.failed == nullptr && (!HeldIdentity(step.fd, &now) || !AsWritten(step.identity, now)))
    outcome = {"written", ESTALE};
  // The descriptor goes whatever the close says.
  const bool planned = outcome.failed == nullptr && PlannedToFail("close", step.path);
  const int error = errno;
  if ((::close(step.fd) != 0 || planned) && outcome.failed == nullptr) outcome = {"close", planned ? error : errno};
  step.fd = -1;
  return outcome;
}

// The batch's new files flushed at once: a flush that waits for a journal
// commit already under way costs no flush of the drive of its own, as one
// made after it would. The first failure, in their order, is the batch's.
void SyncNewFiles(WorkBehind& b) {
  std::vector<Step*> files;
  for (Step& step : b.running)
    if (step.kind == StepKind::kSyncAndClose && !GroupFailed(b, step.group)) files.push_back(&step);
  std::vector<Outcome> outcomes(files.size());
  InParallel(files.size(), [&files, &outcomes](std::size_t i) { outcomes[i] = SyncAndClose(*files[i]); });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].failed == nullptr || GroupFailed(b, files[i]->group)) continue;
    b.current = files[i]->group;
    Failed(b, outcomes[i].failed, files[i]->path, outcomes[i].error);
  }
}

bool SyncDirectory(WorkBehind& b, const Step& step) {
  return (!PlannedToFail("sync", step.path) && ::fsync(step.place.directory->fd) == 0) ||
         Failed(b, "sync", step.path, errno);
}

// The held file and the entry of its name are still what the check saw.
bool Verify(WorkBehind& b, const Step& step) {
  int planned = 0;
  if (FaultPlanned("verify", step.path, &planned)) return Failed(b, "verify", step.path, planned);
  FileIdentity held, named;
  if (!HeldIdentity(step.borrowed, &held) || !NamedIdentity(step.place, &named) || !SameIdentity(step.identity, held) ||
      !SameIdentity(step.identity, named))
    return Failed(b, "verify", step.path, ESTALE);
  return true;
}

// Right before the batch's deletes, one look at the processes: no one holds
// an original or a new file of the batch (a node's write held until its
// close would be lost with the backup, or land in a file already checked).
// A holder met stops the group of the file it holds.
bool LookForHolders(WorkBehind& b, const Step& look) {
  std::vector<const Step*> files;
  for (const Step& step : b.running)
    if ((step.kind == StepKind::kVerify || step.kind == StepKind::kSyncAndClose) && !GroupFailed(b, step.group))
      files.push_back(&step);
  std::vector<FileIdentity> identities;
  for (const Step* step : files) identities.push_back(step->identity);
  for (const Holder& holder : ScanHolders(identities, look.roots)) {
    const Step& held = *files[holder.file];
    if (GroupFailed(b, held.group)) continue;  // one line for a group
    b.current = held.group;
    Failed(b, "held", held.path, EBUSY);
    b.failures.back().holder = holder;
  }
  b.current = look.group;
  return true;
}

bool Delete(WorkBehind& b, const Step& step) {
  if (PlannedToFail("delete", step.path) || ::unlinkat(step.place.directory->fd, step.place.name.c_str(), 0) != 0)
    return Failed(b, "delete", step.path, errno);
  return true;
}

// Every descriptor the steps still own, closed once: the new files a failure
// left unflushed (closed without their mode, for recovery to judge), then the
// held originals. The last close of a deleted original frees its pages and
// its blocks, the longest step of a batch: those closes are made together.
void LetGo(std::vector<Step>& steps) {
  std::vector<int> held;
  for (Step& step : steps) {
    if (step.fd < 0) continue;
    if (step.kind == StepKind::kClose) held.push_back(step.fd);
    else ::close(step.fd);
    step.fd = -1;
  }
  InParallel(held.size(), [&held](std::size_t i) { ::close(held[i]); });
}

void RunSteps(WorkBehind* b) {
  for (const Step& step : b->running)
    if (step.kind == StepKind::kSyncAndClose && Due(*b, step)) StartSync(*b, step);
  // The flushes come first among the steps as they are gathered.
  SyncNewFiles(*b);
  for (Step& step : b->running) {
    if (b->stopped) break;
    if (!Due(*b, step)) continue;
    switch (step.kind) {
      case StepKind::kSyncAndClose: break;  // above, together
      case StepKind::kSyncDirectory: SyncDirectory(*b, step); break;
      case StepKind::kVerify: Verify(*b, step); break;
      case StepKind::kHolders: LookForHolders(*b, step); break;
      case StepKind::kDelete: Delete(*b, step); break;
      case StepKind::kClose: break;  // below, together
      case StepKind::kFailed: Failed(*b, "delete", step.path, step.error); break;
    }
  }
  LetGo(b->running);
}

}  // namespace

void GroupBehind(int group) { State().marks.push_back({State().gathered.size(), group}); }

void SyncAndCloseBehind(int fd, const Place& place, std::uint32_t mode, const FileIdentity& written) {
  State().gathered.push_back({StepKind::kSyncAndClose, fd, -1, place.host, 0, mode, written, place});
}

void LookForHoldersBehind() {
  Step look{StepKind::kHolders, -1, -1, {}, 0, 0, {}, {}};
  look.roots = MappedDriveRoots();
  State().gathered.push_back(std::move(look));
}

void VerifyBehind(int fd, const Place& place, const FileIdentity& identity) {
  State().gathered.push_back({StepKind::kVerify, -1, fd, place.host, 0, 0, identity, place});
}

void CloseBehind(int fd, const std::string& hostPath) {
  State().gathered.push_back({StepKind::kClose, fd, -1, hostPath, 0, 0, {}, {}});
}

void SyncDirectoryBehind(std::string_view dosPath) {
  Place place;
  if (!Locate(dosPath, true, &place)) {
    State().gathered.push_back({StepKind::kFailed, -1, -1, HostPathFor(dosPath), ENOENT, 0, {}, {}});
    return;
  }
  State().gathered.push_back({StepKind::kSyncDirectory, -1, -1, place.directory->host, 0, 0, {}, place});
}

void DeleteBehind(std::string_view dosPath) {
  Place place;
  if (!Locate(dosPath, false, &place)) {
    State().gathered.push_back({StepKind::kFailed, -1, -1, HostPathFor(dosPath), ENOENT, 0, {}, {}});
    return;
  }
  State().gathered.push_back({StepKind::kDelete, -1, -1, place.host, 0, 0, {}, place});
}

bool StartBehind() {
  WorkBehind& b = State();
  if (!WaitBehind()) return false;
  b.running = std::move(b.gathered);
  b.gathered.clear();
  std::size_t mark = 0;
  int group = 0;
  for (std::size_t i = 0; i < b.running.size(); ++i) {
    while (mark < b.marks.size() && b.marks[mark].from <= i) group = b.marks[mark++].group;
    b.running[i].group = group;
  }
  b.marks.clear();
  b.failed = false;
  b.failures.clear();
  b.current = 0;
  b.stopped = false;
  try {
    b.worker = std::thread(RunSteps, &b);
  } catch (const std::system_error&) {
    RunSteps(&b);  // no thread to be had: the same work, here and now
  }
  return true;
}

namespace {

// One failure of the work behind on standard error, as the program's thread
// would say it after the join.
void Say(const Failure& met) {
  const IoError& failure = met.error;
  const std::string operation = failure.operation;
  if (operation == "verify") {
    Diagnostic(std::string(program_invocation_short_name) + ": " + failure.path +
               " changed while it was packed; nothing of it was deleted");
    NoteCauseSaid(failure.path);
  } else if (operation == "written") {
    Diagnostic(std::string(program_invocation_short_name) + ": " + failure.path +
               " changed after this program wrote it (another process wrote to it); nothing of its conference was deleted");
    NoteCauseSaid(failure.path);
  } else if (operation == "held") {
    ReportHolder("finish packing", failure.path, met.holder);
  } else if (operation == "delete") {
    ReportFailure("delete", failure.path, failure.error);
  } else {
    SetError(failure.operation, failure.path, failure.error);
    ReportLastFailure();
  }
}

}  // namespace

bool WaitBehind() {
  WorkBehind& b = State();
  if (b.worker.joinable()) b.worker.join();
  b.running.clear();
  if (!b.failed) return true;
  b.failed = false;
  // Only this thread writes to standard error. A lone failure that is not
  // said here is said by the caller with its fatal error; when the batch met
  // more, each is said here, the first first.
  const IoError& first = b.failures.front().error;
  const std::string operation = first.operation;
  const bool saidHere = operation == "verify" || operation == "delete" || operation == "written" || operation == "held";
  if (saidHere || b.failures.size() > 1) {
    for (const Failure& failure : b.failures) Say(failure);
    SetError(first.operation, first.path, first.error);
    NoteLineSaid();
    return false;
  }
  return SetError(first.operation, first.path, first.error);
}

const IoError* FailureOfGroupBehind(int group) {
  for (const Failure& failure : State().failures)
    if (failure.group == group || failure.group == 0) return &failure.error;
  return nullptr;
}

}  // namespace dos
