#include <cstdint>
#include <string>

#include "console.h"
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

void SweepMessageFile(const SweepState& state, int conference, std::uint32_t* counter) {
  const std::string name = taldor::ConferenceFileName(
      state.mainDirectory, taldor::kHeaderBase, taldor::ConferenceExtension(conference, kExtensionMax));
  dos::RecordFile headers;
  if (!headers.Open(name, taldor::kHeaderSize, dos::kOpenCompatibility)) SweeperFatalError(6);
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
  // The close is not checked, so what was rewritten must be on the disk before it.
  if (rewritten && !headers.Sync()) SweeperFatalError(7);
  headers.Close();
}

void SweepFileDirectory(const SweepState& state, std::uint32_t* counter) {
  dos::RecordFile fileDir;
  if (!fileDir.Open(state.mainDirectory + taldor::kFileDirName, taldor::kFileDirRecordSize,
                    dos::kOpenCompatibility))
    SweeperFatalError(8);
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

}  // namespace

void ClearKilledReferences(const SweepState& state) {
  std::uint32_t counter = 0;
  dos::WriteLineEnd();
  dos::WriteText("Message updates :      0");
  const int conferenceCount = taldor::ConferenceCount(state.config);
  for (int conference = 0; conference <= conferenceCount; ++conference)
    SweepMessageFile(state, conference, &counter);

  counter = 0;
  dos::WriteLineEnd();
  dos::WriteLineEnd();
  dos::WriteText("File updates    :      0");
  SweepFileDirectory(state, &counter);
  dos::WriteLineEnd();
  dos::WriteLineEnd();
}

}  // namespace sellwick
