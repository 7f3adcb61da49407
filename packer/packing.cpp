#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "diagnostics.h"

#include "console.h"
#include "dos_files.h"
#include "message_files.h"
#include "packer.h"
#include "text_utils.h"
#include "user_files.h"

namespace molvarin {

using taldor::NumberToText;

namespace {

constexpr std::uint32_t kIndexBlockRecords = 20000;  // 40000 bytes of the copy buffer
constexpr const char* kIndexBackupBase = "PACK_MI.";
constexpr const char* kHeaderBackupBase = "PACK_ME.";
constexpr const char* kTextBackupBase = "PACK_MT.";
const std::string kIndent(12, ' ');

[[noreturn]] void PackingFailed(Packer& packer) { FatalError(packer, 4); }

struct ConferenceFiles {
  std::string index, headers, texts;
  std::string indexBackup, headerBackup, textBackup;
};

ConferenceFiles NamesOf(const Packer& packer, const std::string& e) {
  const std::string& p = packer.mainDirectory;
  return {taldor::ConferenceFileName(p, taldor::kIndexBase, e),
          taldor::ConferenceFileName(p, taldor::kHeaderBase, e),
          taldor::ConferenceFileName(p, taldor::kTextBase, e),
          taldor::ConferenceFileName(p, kIndexBackupBase, e),
          taldor::ConferenceFileName(p, kHeaderBackupBase, e),
          taldor::ConferenceFileName(p, kTextBackupBase, e)};
}

void CopyIndex(Packer& packer, const ConferenceFiles& names, HeldConference& held,
               std::uint64_t firstKept) {
  // The backup is the original, held since the check and now under its backup name.
  dos::RecordFile& backup = held.index;
  dos::RecordFile& index = held.newIndex;
  if (!index.CreateLike(names.index, taldor::kIndexRecordSize, held.indexModel)) PackingFailed(packer);
  bool ok = backup.Seek(firstKept);
  while (ok) {
    std::uint32_t k = 0;
    if (!backup.ReadBlock(packer.copyBuffer.get(), kIndexBlockRecords, &k)) {
      ok = false;
      break;
    }
    if (k == 0) break;
    std::uint32_t written = 0;
    if (!index.WriteBlock(packer.copyBuffer.get(), k, &written) || written < k)
      PackingFailed(packer);
  }
  ok = backup.Close() && ok;
  // Flushed and closed behind, with the conference's other new files.
  ok = index.Rest() && ok;
  if (!ok) PackingFailed(packer);
}

// Appends length bytes from the text backup's current position, through the
// copy buffer, in pieces when the text is longer than the buffer.
void CopyText(Packer& packer, dos::RecordFile& from, dos::RecordFile& to, std::uint32_t length) {
  while (length > 0) {
    const std::uint32_t piece = std::min<std::uint32_t>(length, kCopyBufferSize);
    std::uint32_t moved = 0;
    if (!from.ReadBlock(packer.copyBuffer.get(), piece, &moved) || moved < piece)
      PackingFailed(packer);
    std::uint32_t written = 0;
    if (!to.WriteBlock(packer.copyBuffer.get(), piece, &written) || written < piece)
      PackingFailed(packer);
    length -= piece;
  }
}

// A kept header read ahead, with its old text position.
struct KeptHeader {
  taldor::MessageHeader header;
  std::int32_t oldOffset = 0;
};

// Headers are read a batch at a time so that the texts of neighbouring kept
// messages, wherever they lie in the backup, can come in one read.
constexpr std::size_t kHeaderBatch = 128;

struct HeaderCopy {
  Packer& packer;
  dos::RecordFile& headers;
  dos::RecordFile& textBackup;
  dos::RecordFile& texts;
  std::uint64_t textBackupSize;

  // The header with its text's place in the new file, appended.
  void WriteHeader(taldor::MessageHeader& header, bool positioned) {
    const std::uint64_t newOffset = texts.SizeBytes();
    // The new position must itself be storable.
    if (newOffset > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      PackingFailed(packer);
    header.setTextOffset(static_cast<std::int32_t>(newOffset));
    if (!headers.Write(header.bytes.data()) || !positioned) PackingFailed(packer);
  }

  // The text lies whole inside the backup, so reading it can't fail short.
  bool Readable(const KeptHeader& kept) const {
    return kept.oldOffset >= 0 &&
           static_cast<std::uint64_t>(kept.oldOffset) + kept.header.textLength() <= textBackupSize;
  }

  void CopyOne(KeptHeader& kept) {
    const bool positioned =
        kept.oldOffset >= 0 && textBackup.Seek(static_cast<std::uint64_t>(kept.oldOffset));
    WriteHeader(kept.header, positioned);
    CopyText(packer, textBackup, texts, kept.header.textLength());
  }

  // Headers [first, last) whose texts all lie within [low, high), read at once.
  void CopyGroup(KeptHeader* first, KeptHeader* last, std::uint64_t low, std::uint64_t high) {
    std::uint8_t* buffer = packer.copyBuffer.get();
    const auto span = static_cast<std::uint32_t>(high - low);
    if (span > 0) {
      std::uint32_t moved = 0;
      if (!textBackup.Seek(low) || !textBackup.ReadBlock(buffer, span, &moved) || moved < span)
        PackingFailed(packer);
    }
    for (KeptHeader* kept = first; kept != last; ++kept) {
      WriteHeader(kept->header, true);
      const std::uint32_t length = kept->header.textLength();
      if (length == 0) continue;
      std::uint32_t written = 0;
      const std::uint64_t at = static_cast<std::uint64_t>(kept->oldOffset) - low;
      if (!texts.WriteBlock(buffer + at, length, &written) || written < length) PackingFailed(packer);
    }
  }

  void CopyBatch(KeptHeader* batch, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
      std::uint64_t low = 0, high = 0;
      bool spanned = false;
      std::size_t j = i;
      for (; j < count && Readable(batch[j]); ++j) {
        const std::uint32_t length = batch[j].header.textLength();
        if (length == 0) continue;
        const auto offset = static_cast<std::uint64_t>(batch[j].oldOffset);
        const std::uint64_t newLow = spanned ? std::min(low, offset) : offset;
        const std::uint64_t newHigh = spanned ? std::max(high, offset + length) : offset + length;
        if (newHigh - newLow > kCopyBufferSize) break;
        low = newLow;
        high = newHigh;
        spanned = true;
      }
      if (j == i) {
        // A long text, or one the backup doesn't hold whole: on its own.
        CopyOne(batch[i]);
        ++i;
      } else {
        CopyGroup(batch + i, batch + j, low, high);
        i = j;
      }
    }
  }
};

void CopyHeadersAndTexts(Packer& packer, const ConferenceFiles& names, HeldConference& held,
                         std::uint64_t firstKept) {
  dos::RecordFile& headerBackup = held.headers;
  dos::RecordFile& textBackup = held.texts;
  dos::RecordFile& headers = held.newHeaders;
  dos::RecordFile& texts = held.newTexts;
  if (!headers.CreateLike(names.headers, taldor::kHeaderSize, held.headersModel)) PackingFailed(packer);
  if (!texts.CreateLike(names.texts, taldor::kTextRecordSize, held.textsModel)) PackingFailed(packer);

  HeaderCopy copy{packer, headers, textBackup, texts, textBackup.SizeBytes()};
  std::array<KeptHeader, kHeaderBatch> batch;
  // Else the copy would start at record 0 and the index and header files
  // would no longer match record for record.
  if (!headerBackup.Seek(firstKept)) PackingFailed(packer);
  while (!headerBackup.Eof()) {
    // What comes before a failing header is copied first, as it would be one by one.
    std::size_t count = 0;
    bool readFailed = false, tooLarge = false;
    while (count < kHeaderBatch && !headerBackup.Eof()) {
      KeptHeader& kept = batch[count];
      if (!headerBackup.Read(kept.header.bytes.data())) {
        readFailed = true;
        break;
      }
      if (!kept.header.textOffset(&kept.oldOffset)) {
        tooLarge = true;
        break;
      }
      ++count;
    }
    copy.CopyBatch(batch.data(), count);
    if (readFailed) PackingFailed(packer);
    if (tooLarge) TextPositionTooLarge(headerBackup.HostPath(), headerBackup.Position() - 1);
  }
  bool ok = headers.Rest();
  ok = headerBackup.Close() && ok;
  ok = textBackup.Close() && ok;
  ok = texts.Rest() && ok;
  if (!ok) PackingFailed(packer);
}

[[noreturn]] void Refuse(Packer& packer, const std::string& why, std::uint8_t number = 4) {
  dos::Diagnostic("molvarin: " + why);
  FatalError(packer, number);
}

std::string Described(const ConferenceEntry& row, int c) {
  return "conference " + std::to_string(c) + " (" + row.name + ")";
}

// Opens one of a conference's files for the run, as the one the analysis saw.
void HoldFile(Packer& packer, dos::RecordFile& file, const std::string& name, std::uint32_t recordSize,
              const dos::FileIdentity& seen, dos::FileAttributes* model) {
  // Another entry of the same name in other case would take the new file.
  if (dos::NamesIgnoringCase(name) > 1)
    Refuse(packer, "more than one entry is named " + dos::HostPathFor(name) +
                       " ignoring case; keep only the board's own file");
  if (!file.Open(name, recordSize, dos::kOpenDenyAll)) PackingFailed(packer);
  if (seen.inode != 0 && !(file.Identity() == seen))
    Refuse(packer, file.HostPath() + " changed since it was analysed; run molvarin again");
  if (!file.ReadAttributes(model)) PackingFailed(packer);
  std::string reason;
  if (!dos::CanGiveOwnership(*model, &reason))
    Refuse(packer, "the new " + file.HostPath() + " could not keep the owner of the old one: " + reason);
}

// Every kept header's text must lie inside the text file; gives the bytes
// the new files take on the drive.
std::uint64_t CheckKeptHeaders(Packer& packer, HeldConference& held, std::uint64_t firstKept) {
  const std::uint64_t textSize = held.texts.SizeBytes();
  std::uint64_t keptHeaders = 0, keptTextBytes = 0;
  if (!held.headers.Seek(firstKept)) PackingFailed(packer);
  taldor::MessageHeader header;
  while (!held.headers.Eof()) {
    if (!held.headers.Read(header.bytes.data())) PackingFailed(packer);
    std::int32_t offset = 0;
    if (!header.textOffset(&offset)) TextPositionTooLarge(held.headers.HostPath(), held.headers.Position() - 1);
    const std::uint64_t length = header.textLength();
    // A text of length 0 is never read, so its position only has to be one.
    if (offset < 0 || (length > 0 && static_cast<std::uint64_t>(offset) + length > textSize)) {
      dos::Diagnostic("molvarin: the text of record " + std::to_string(held.headers.Position() - 1) + " of " +
                      held.headers.HostPath() + " lies outside " + held.texts.HostPath());
      PackingFailed(packer);
    }
    ++keptHeaders;
    keptTextBytes += length;
  }
  const std::uint64_t indexRecords = held.index.RecordCount();
  const std::uint64_t keptIndex = indexRecords > firstKept ? indexRecords - firstKept : 0;
  const char drive = packer.mainDirectory[0];
  return dos::SizeInBlocks(drive, keptIndex * taldor::kIndexRecordSize) +
         dos::SizeInBlocks(drive, keptHeaders * taldor::kHeaderSize) + dos::SizeInBlocks(drive, keptTextBytes);
}

}  // namespace

void CheckBeforePacking(Packer& packer) {
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  // A conference's backups go while the next one is copied: both
  // conferences' new files are on the drive together.
  std::uint64_t roomNeeded = 0, previousNewBytes = 0;
  std::vector<const dos::RecordFile*> changed;
  std::vector<int> owners;  // the conference of each file in changed; 0 the user file
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    if (!row.selected) continue;
    const ConferenceFiles names = NamesOf(packer, row.extension);
    for (const std::string* backup : {&names.indexBackup, &names.headerBackup, &names.textBackup}) {
      if (dos::FileExists(*backup))
        Refuse(packer, Described(row, c) + " has a backup left by an earlier run: " + dos::HostPathFor(*backup) +
                           "; run molvarin --recover " + packer.parameters.configPath + " to put it in order");
    }
    auto held = std::make_unique<HeldConference>();
    HoldFile(packer, held->index, names.index, taldor::kIndexRecordSize, row.indexSeen, &held->indexModel);
    HoldFile(packer, held->headers, names.headers, taldor::kHeaderSize, row.headersSeen, &held->headersModel);
    HoldFile(packer, held->texts, names.texts, taldor::kTextRecordSize, dos::FileIdentity{}, &held->textsModel);
    held->newBytes = CheckKeptHeaders(packer, *held, static_cast<std::uint64_t>(row.deleteCount) + 1);
    roomNeeded = std::max(roomNeeded, previousNewBytes + held->newBytes);
    previousNewBytes = held->newBytes;
    // A run may hold every conference of the board: no buffers meanwhile.
    if (!held->index.Rest() || !held->headers.Rest() || !held->texts.Rest()) PackingFailed(packer);
    for (const dos::RecordFile* file : {&held->index, &held->headers, &held->texts}) {
      changed.push_back(file);
      owners.push_back(c);
    }
    packer.held[static_cast<std::size_t>(c)] = std::move(held);
  }
  // A drive that can't be queried is not refused.
  const std::int64_t free = dos::DiskFreeBytes(packer.mainDirectory[0]);
  if (free >= 0 && static_cast<std::uint64_t>(free) < roomNeeded)
    Refuse(packer, "the drive has " + std::to_string(free) + " bytes free, and packing needs " +
                       std::to_string(roomNeeded));
  if (!packer.users.Open(packer.mainDirectory + taldor::kUsersFileName, taldor::kUserRecordSize,
                         dos::kOpenDenyAll))
    FatalError(packer, 6);
  changed.push_back(&packer.users);
  owners.push_back(0);
  // Emulators that leave no lock are seen only this way.
  const std::vector<std::size_t> held = dos::FindOtherHolders(changed);
  if (!held.empty()) FatalError(packer, owners[held.front()] == 0 ? 6 : 4);
}

namespace {

// Free kilobytes as they would be without the new files of the conference
// being copied: the figure after the one packed behind it.
std::int64_t FreeSpaceWithout(const Packer& packer, const HeldConference* copying) {
  const char drive = packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0];
  const std::int64_t free = dos::DiskFreeBytes(drive);
  if (free < 0) return 0;
  std::uint64_t taken = 0;
  if (copying != nullptr)
    for (const dos::RecordFile* file : {&copying->newIndex, &copying->newHeaders, &copying->newTexts})
      taken += file->AllocatedBytes();
  return (free + static_cast<std::int64_t>(taken)) / 1024;
}

// Waits until the conference behind is packed, then shows it so and the
// lines held meanwhile; gives its after figure. When failing, a failure
// behind only drops the held lines.
std::int64_t FinishBehind(Packer& packer, const HeldConference* copying, bool failing) {
  const int c = packer.packedBehind;
  packer.packedBehind = 0;
  const bool ok = dos::WaitBehind();
  std::vector<HeldLine> held = std::move(packer.heldLines);
  packer.heldLines.clear();
  packer.holdingLines = false;
  // The lines of the conference after it never show, as if it had not begun.
  if (!ok) {
    if (failing) return 0;
    PackingFailed(packer);
  }
  auto& progress = packer.conferencesInProgress;
  progress.erase(std::remove(progress.begin(), progress.end(), c), progress.end());
  packer.held[static_cast<std::size_t>(c)].reset();
  const std::int64_t after = FreeSpaceWithout(packer, copying);
  SetColor(packer, kCyan);
  LogLine(packer, kIndent + NumberToText(after - packer.behindBefore) + " KB freed");
  for (const HeldLine& line : held) {
    if (line.isLine) LogLine(packer, line.text);
    else SetColor(packer, line.color);
  }
  return after;
}

void PackConference(Packer& packer, int c, const ConferenceEntry& row) {
  // With a conference behind, the figure before is the one after it, known
  // when that one is packed.
  std::int64_t before = packer.packedBehind == 0 ? FreeSpaceKB(packer) : 0;
  const ConferenceFiles names = NamesOf(packer, row.extension);
  const std::uint64_t firstKept = static_cast<std::uint64_t>(row.deleteCount) + 1;
  HeldConference& held = *packer.held[static_cast<std::size_t>(c)];

  SetColor(packer, kYellow);
  LogLine(packer, "");
  LogLine(packer, "Now packing " + taldor::PadRight(row.name, 31));

  SetColor(packer, kLightGreen);
  LogLine(packer, kIndent + "Making security backups");
  packer.conferencesInProgress.push_back(c);
  if (!dos::RenameFile(names.index, names.indexBackup)) PackingFailed(packer);
  if (!dos::RenameFile(names.headers, names.headerBackup)) PackingFailed(packer);
  if (!dos::RenameFile(names.texts, names.textBackup)) PackingFailed(packer);
  if (!dos::SyncDirectoryOf(names.index)) PackingFailed(packer);

  SetColor(packer, kLightCyan);
  LogLine(packer, kIndent + "Packing MINDEX." + row.extension);
  CopyIndex(packer, names, held, firstKept);
  LogLine(packer, kIndent + "Packing MESSAGE." + row.extension + " & MTEXT." + row.extension);
  CopyHeadersAndTexts(packer, names, held, firstKept);
  // The one before is packed before this one's backups go.
  if (packer.packedBehind != 0) before = FinishBehind(packer, &held, false);

  SetColor(packer, kLightRed);
  LogLine(packer, kIndent + "Removing backup files");
  // Behind the next conference's copy: the new files on disk, then their
  // names, and only then the old contents go.
  if (!held.newIndex.SyncAndCloseBehind() || !held.newHeaders.SyncAndCloseBehind() ||
      !held.newTexts.SyncAndCloseBehind())
    PackingFailed(packer);
  dos::SyncDirectoryBehind(names.index);
  dos::DeleteBehind(names.indexBackup);
  dos::DeleteBehind(names.headerBackup);
  dos::DeleteBehind(names.textBackup);
  if (!dos::StartBehind()) PackingFailed(packer);
  packer.packedBehind = c;
  packer.behindBefore = before;
  packer.holdingLines = true;
}

}  // namespace

std::int64_t FreeSpaceKB(const Packer& packer) {
  const char drive = packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0];
  // An unknown count (-1) truncates to 0 KB.
  return dos::DiskFreeBytes(drive) / 1024;
}

void SettleWorkBehind(Packer& packer) {
  if (packer.packedBehind == 0) return;
  // The conference being copied, if any, is the one in progress after it.
  const HeldConference* copying = nullptr;
  for (const int c : packer.conferencesInProgress)
    if (c != packer.packedBehind && packer.held[static_cast<std::size_t>(c)])
      copying = packer.held[static_cast<std::size_t>(c)].get();
  FinishBehind(packer, copying, true);
}

void PackConferences(Packer& packer) {
  CheckBeforePacking(packer);
  const std::int64_t start = FreeSpaceKB(packer);
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  bool packed = false;
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    if (!row.selected) continue;
    PackConference(packer, c, row);
    packed = true;
  }
  if (packer.packedBehind != 0) FinishBehind(packer, nullptr, false);
  // The deletes, on the disk before the users' update begins.
  if (packed && !dos::SyncDirectoryOf(packer.mainDirectory + taldor::kUsersFileName)) PackingFailed(packer);
  const std::int64_t end = FreeSpaceKB(packer);
  LogLine(packer, "");
  LogLine(packer, NumberToText(end - start) + " KB freed for all conferences");
  LogLine(packer, "");
}

}  // namespace molvarin
