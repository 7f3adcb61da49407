#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "diagnostics.h"
#include "dos_files.h"
#include "message_files.h"
#include "sweeper.h"
#include "text_utils.h"
#include "user_files.h"

namespace sellwick {

namespace {

// The sweeper's own extension text holds at most 3 characters.
constexpr std::size_t kExtensionMax = 3;

bool Killed(const SweepState& state, std::uint16_t reference) {
  return state.killedUsers[reference] == kKilled;
}

// Redraws the last six characters of the heading; a longer value grows the line.
void ShowCounter(std::uint32_t counter) {
  std::string text = taldor::NumberToText(counter);
  if (text.size() < 6) text.insert(0, 6 - text.size(), ' ');
  dos::WriteAfterBackspaces(6, text);
}

std::string MessageFileName(const SweepState& state, int conference) {
  return taldor::ConferenceFileName(state.mainDirectory, taldor::kHeaderBase,
                                    taldor::ConferenceExtension(conference, kExtensionMax));
}

// The file is the one the check before clearing opened; true when it was
// rewritten, and is then left open, its buffer given back, for its flush.
bool SweepMessageFile(const SweepState& state, dos::RecordFile& headers, std::uint32_t* counter) {
  headers.ReadThrough();
  // Neighbouring changed headers reach the file in one write; a failed one
  // shows at the flush below, still as error 7.
  headers.BufferWrites();
  const std::uint32_t count = Count32(headers.RecordCount());
  taldor::MessageHeader header;
  bool rewritten = false;
  for (std::uint32_t r = 0; r < count; ++r) {
    if (!headers.Read(header.bytes.data())) SweeperFatalError(6);
    // Both tests use the values as read.
    const bool first = Killed(state, header.firstUserRef());
    const bool second = Killed(state, header.secondUserRef());
    if (!first && !second) continue;
    if (first) header.setFirstUserRef(0);
    if (second) header.setSecondUserRef(0);
    header.setStatus(2);
    if (!headers.Seek(r)) SweeperFatalError(7);
    if (!headers.Write(header.bytes.data())) SweeperFatalError(7);
    rewritten = true;
    ShowCounter(++*counter);
  }
  if (!rewritten) {
    headers.Close();
    return false;
  }
  if (!headers.Rest()) SweeperFatalError(7);
  return true;
}

void SweepFileDirectory(const SweepState& state, dos::RecordFile& fileDir, std::uint32_t* counter) {
  fileDir.ReadThrough();
  fileDir.BufferWrites();
  // The count from before the census, not the size now.
  taldor::FileDirRecord record;
  bool rewritten = false;
  for (std::uint32_t r = 0; r < state.fileDirCount; ++r) {
    if (!fileDir.Read(record.bytes.data())) SweeperFatalError(8);
    const bool first = Killed(state, record.firstUserRef());
    const bool second = Killed(state, record.secondUserRef());
    if (!first && !second) continue;
    if (first) {
      record.setFirstUserRef(0);
      record.setFirstUserMark(0);
    }
    if (second) record.setSecondUserRef(0);
    if (!fileDir.Seek(r)) SweeperFatalError(9);
    if (!fileDir.Write(record.bytes.data())) SweeperFatalError(9);
    rewritten = true;
    ShowCounter(++*counter);
  }
  if (rewritten && !fileDir.Sync()) SweeperFatalError(9);
  fileDir.Close();
}

// Where a write in place takes new blocks (btrfs), the drive must have room
// for every block the passes may change; elsewhere they take none.
void CheckRoomForWrites(const SweepState& state, const std::vector<std::unique_ptr<dos::RecordFile>>& files) {
  if (!dos::TraitsOfDirectory(state.mainDirectory).copyOnWrite) return;
  const char drive = state.mainDirectory.empty() ? 'C' : state.mainDirectory[0];
  std::uint64_t needed = 0;
  for (const auto& file : files) needed += dos::SizeInBlocks(drive, file->SizeBytes());
  const std::int64_t free = dos::SettledFreeBytes(drive);
  if (free < 0 || static_cast<std::uint64_t>(free) >= needed) return;
  dos::Diagnostic("sellwick: the drive has " + std::to_string(free) +
                  " bytes free, and its file system writes changed records to new blocks: the message files and " +
                  "FILDIR may need " + std::to_string(needed));
  SweeperFatalError(files.size() > 1 ? 7 : 9);
}

// Before the first write: every file the passes will rewrite is there,
// writable, not denied to this run and held open by no other process, so a
// sweep is not left half done by what could be foreseen. The files stay open
// for the passes: conferences 0 to conferenceCount, then FILDIR.
std::vector<std::unique_ptr<dos::RecordFile>> CheckBeforeClearing(const SweepState& state) {
  const int conferenceCount = taldor::ConferenceCount(state.config);
  std::vector<std::unique_ptr<dos::RecordFile>> files;
  for (int conference = 0; conference <= conferenceCount; ++conference) {
    auto file = std::make_unique<dos::RecordFile>();
    if (!file->Open(MessageFileName(state, conference), taldor::kHeaderSize, dos::kOpenCompatibility))
      SweeperFatalError(6);
    // Many files at once: no buffers meanwhile.
    file->Rest();
    files.push_back(std::move(file));
  }
  auto fileDir = std::make_unique<dos::RecordFile>();
  if (!fileDir->Open(state.mainDirectory + taldor::kFileDirName, taldor::kFileDirRecordSize,
                     dos::kOpenCompatibility))
    SweeperFatalError(8);
  files.push_back(std::move(fileDir));
  std::vector<const dos::RecordFile*> held;
  for (const auto& file : files) held.push_back(file.get());
  // Emulators that leave no lock are seen only this way.
  const std::vector<std::size_t> holders = dos::FindOtherHolders(held);
  if (!holders.empty()) SweeperFatalError(holders.front() + 1 == files.size() ? 8 : 6);
  dos::SayWhatCantBeSeen("sellwick", state.mainDirectory);
  CheckRoomForWrites(state, files);
  return files;
}

}  // namespace

void ClearKilledReferences(const SweepState& state) {
  std::uint32_t counter = 0;
  dos::WriteLineEnd();
  dos::WriteText("Message updates :      0");
  std::vector<std::unique_ptr<dos::RecordFile>> files = CheckBeforeClearing(state);
  std::vector<dos::RecordFile*> rewritten;
  for (std::size_t i = 0; i + 1 < files.size(); ++i)
    if (SweepMessageFile(state, *files[i], &counter)) rewritten.push_back(files[i].get());
  // The closes are not checked, so what was rewritten must be on the disk
  // before them; flushed together, the files share the drive's flushes.
  if (!dos::SyncTogether(rewritten)) SweeperFatalError(7);
  for (dos::RecordFile* file : rewritten) file->Close();

  counter = 0;
  dos::WriteLineEnd();
  dos::WriteLineEnd();
  dos::WriteText("File updates    :      0");
  SweepFileDirectory(state, *files.back(), &counter);
  dos::WriteLineEnd();
  dos::WriteLineEnd();
}

}  // namespace sellwick
