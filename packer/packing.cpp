#include <algorithm>
#include <cctype>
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
  // Kept open, locked, until its name is gone; flushed and closed behind,
  // with the conference's other new files.
  ok = backup.ReleaseBuffer() && ok;
  ok = index.ReleaseBuffer() && ok;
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
  bool ok = headers.ReleaseBuffer();
  ok = headerBackup.ReleaseBuffer() && ok;
  ok = textBackup.ReleaseBuffer() && ok;
  ok = texts.ReleaseBuffer() && ok;
  if (!ok) PackingFailed(packer);
}

[[noreturn]] void Refuse(Packer& packer, const std::string& why, std::uint8_t number = 4) {
  dos::Diagnostic("molvarin: " + why);
  FatalError(packer, number);
}

std::string Described(const ConferenceEntry& row, int c) {
  return "conference " + std::to_string(c) + " (" + dos::ForPeople(row.name) + ")";
}

// How many entries of the main directory, as listed, are this file's name
// ignoring case: one listing serves every name of a check.
int EntriesNamed(const std::vector<std::string>& entries, std::string_view dosPath) {
  const std::string_view name = dosPath.substr(dosPath.find_last_of('\\') + 1);
  int count = 0;
  for (const std::string& entry : entries) {
    if (entry.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = std::toupper(static_cast<unsigned char>(entry[i])) == std::toupper(static_cast<unsigned char>(name[i]));
    count += same ? 1 : 0;
  }
  return count;
}

std::vector<std::string> ListMainDirectory(Packer& packer) {
  std::vector<std::string> entries;
  if (!dos::ListDirectory(packer.mainDirectory, &entries)) PackingFailed(packer);
  return entries;
}

// Opens one of a conference's files for the run, as the one the analysis saw.
void HoldFile(Packer& packer, const std::vector<std::string>& entries, dos::RecordFile& file,
              const std::string& name, std::uint32_t recordSize, const dos::FileIdentity& seen,
              dos::FileAttributes* model) {
  // Another entry of the same name in other case would take the new file.
  if (EntriesNamed(entries, name) > 1)
    Refuse(packer, "more than one entry is named " + dos::HostPathFor(name) +
                       " ignoring case; keep only the board's own file");
  if (!file.Open(name, recordSize, dos::kOpenDenyAll)) PackingFailed(packer);
  if (seen.inode != 0 && !dos::SameIdentity(seen, file.Identity()))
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

// Free bytes for the check, counted by the file system as they are; a
// drive that can't say, or whose users can't all be seen, said so.
std::int64_t FreeBeforePacking(Packer& packer) {
  dos::SayWhatCantBeSeen("molvarin", packer.mainDirectory);
  dos::SayWhatIsKeptBack("molvarin", packer.mainDirectory);
  const std::int64_t free = dos::SettledFreeBytes(packer.mainDirectory[0]);
  packer.oneAtATime = free < 0;
  if (free < 0 && dos::TraitsOfDirectory(packer.mainDirectory).freeSpaceUnknown)
    dos::Diagnostic("molvarin: the file system of " + dos::HostPathFor(packer.mainDirectory) +
                    " can't say its free space; room is not checked, and each conference is packed before the "
                    "next is written");
  return free;
}

// Where a write in place takes new blocks (btrfs), the users' update needs
// room for the whole user file, beside what the packed conferences keep
// taking until it is done (kept).
void CheckRoomForUsers(Packer& packer, std::int64_t free, std::uint64_t kept) {
  if (free < 0 || !dos::TraitsOfDirectory(packer.mainDirectory).copyOnWrite) return;
  const std::uint64_t needed = kept + dos::SizeInBlocks(packer.mainDirectory[0], packer.users.SizeBytes());
  if (static_cast<std::uint64_t>(free) < needed)
    Refuse(packer, "the drive has " + std::to_string(free) + " bytes free, and its file system writes the update of " +
                       packer.users.HostPath() + " to new blocks: it needs " + std::to_string(needed), 6);
}

}  // namespace

void CheckBeforePacking(Packer& packer) {
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  // Conferences are copied ahead of their flushes only while the drive has
  // room: the run needs no more than the largest conference's new files.
  // A drive that can't be queried is not refused; its conferences are
  // packed one at a time.
  const std::int64_t free = FreeBeforePacking(packer);
  std::uint64_t roomNeeded = 0, kept = 0;
  std::vector<const dos::RecordFile*> changed;
  const std::vector<std::string> entries = ListMainDirectory(packer);
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    if (!row.selected) continue;
    const ConferenceFiles names = NamesOf(packer, row.extension);
    for (const std::string* backup : {&names.indexBackup, &names.headerBackup, &names.textBackup}) {
      if (EntriesNamed(entries, *backup) > 0)
        Refuse(packer, Described(row, c) + " has a backup left by an earlier run: " + dos::HostPathFor(*backup) +
                           "; run molvarin --recover " + packer.parameters.configPath + " to put it in order");
    }
    auto held = std::make_unique<HeldConference>();
    HoldFile(packer, entries, held->index, names.index, taldor::kIndexRecordSize, row.indexSeen, &held->indexModel);
    HoldFile(packer, entries, held->headers, names.headers, taldor::kHeaderSize, row.headersSeen, &held->headersModel);
    HoldFile(packer, entries, held->texts, names.texts, taldor::kTextRecordSize, dos::FileIdentity{}, &held->textsModel);
    held->newBytes = CheckKeptHeaders(packer, *held, static_cast<std::uint64_t>(row.deleteCount) + 1);
    roomNeeded = std::max(roomNeeded, kept + held->newBytes);
    // What a packed conference keeps taking until the users' update is
    // done: its new files, less the index and text backups freed; its
    // header backup stays until then.
    const std::uint64_t freed = held->index.AllocatedBytes() + held->texts.AllocatedBytes();
    kept += held->newBytes > freed ? held->newBytes - freed : 0;
    if (free >= 0 && static_cast<std::uint64_t>(free) < roomNeeded)
      Refuse(packer, "the drive has " + std::to_string(free) + " bytes free, and packing " + Described(row, c) +
                         " needs " + std::to_string(roomNeeded));
    // A run may hold every conference of the board: no buffers meanwhile.
    if (!held->index.ReleaseBuffer() || !held->headers.ReleaseBuffer() || !held->texts.ReleaseBuffer()) PackingFailed(packer);
    for (const dos::RecordFile* file : {&held->index, &held->headers, &held->texts}) changed.push_back(file);
    packer.held[static_cast<std::size_t>(c)] = std::move(held);
  }
  // Rewritten in place: run as root, it must have no other names.
  const bool usersOpen = packer.users.Open(packer.mainDirectory + taldor::kUsersFileName,
                                           taldor::kUserRecordSize, dos::kOpenDenyAll) &&
                         packer.users.SoleName();
  // Emulators that leave no lock are seen only this way: one look at the
  // processes, the conferences first, as packing meets them before the user file.
  const std::size_t conferenceFiles = changed.size();
  if (usersOpen) CheckRoomForUsers(packer, free, kept);
  if (usersOpen) changed.push_back(&packer.users);
  const std::vector<std::size_t> held = dos::FindOtherHolders(changed, conferenceFiles);
  if (!held.empty() && held.front() < conferenceFiles) FatalError(packer, 4);
  if (!usersOpen || !held.empty()) FatalError(packer, 6);
}

namespace {

// Conferences copied ahead of one batch of flushes at most; fewer when the
// drive has no room for more beside their backups.
constexpr std::size_t kBatchConferences = 16;

HeldConference& HeldOf(Packer& packer, int c) { return *packer.held[static_cast<std::size_t>(c)]; }

// A conference's report lines, in their order, as far as its steps go: each
// step's line comes before the step, so a step that fails has its line shown.
// "Removing backup files" waits for the deletes, made behind.
enum ReportStep : int { kNotBegun, kRenaming, kCopyingIndex, kCopyingTexts, kRemoving, kFreed };

std::string StepText(const ConferenceEntry& row, int step) {
  switch (step) {
    case kRenaming: return "Making security backups";
    case kCopyingIndex: return "Packing MINDEX." + row.extension;
    case kCopyingTexts: return "Packing MESSAGE." + row.extension + " & MTEXT." + row.extension;
    case kRemoving: return "Removing backup files";
    default: return {};
  }
}

void ShowLineOf(Packer& packer, const ConferenceEntry& row, const HeldConference& held, int step) {
  switch (step) {
    case kRenaming:
      SetColor(packer, kYellow);
      LogLine(packer, "");
      LogLine(packer, "Now packing " + taldor::PadRight(row.name, 31));
      SetColor(packer, kLightGreen);
      break;
    case kCopyingIndex: SetColor(packer, kLightCyan); break;
    case kCopyingTexts:
      if (packer.color != kLightCyan) SetColor(packer, kLightCyan);
      break;
    case kRemoving: SetColor(packer, kLightRed); break;
    case kFreed:
      SetColor(packer, kCyan);
      LogLine(packer, kIndent + NumberToText(packer.freeSpaceUnknown ? 0 : held.freedBytes / 1024) + " KB freed");
      return;
    default: return;
  }
  LogLine(packer, kIndent + StepText(row, step));
}

// On a terminal, the conference being copied while the lines shown are
// still those of one before it, in place below them.
void ShowCopying(Packer& packer) {
  if (packer.showing >= packer.begun.size()) return;
  const int c = packer.begun.back();
  if (c == packer.begun[packer.showing]) return;
  const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
  const int step = std::min<int>(HeldOf(packer, c).reached, kCopyingTexts);
  dos::ShowStatus("Now packing " + taldor::PadRight(row.name, 31) + StepText(row, step));
}

// Shows every line that what was done allows, in the order of the
// conferences: those of a conference wait until the one before it is
// packed. When failing, each conference begun has its lines up to the step
// it reached, whatever the ones before it reached.
void ShowLines(Packer& packer, bool failing) {
  while (packer.showing < packer.begun.size()) {
    const int c = packer.begun[packer.showing];
    HeldConference& held = HeldOf(packer, c);
    while (held.shown < held.reached) ShowLineOf(packer, packer.table[static_cast<std::size_t>(c)], held, ++held.shown);
    if (held.shown < kFreed && !failing) break;
    ++packer.showing;
  }
  ShowCopying(packer);
}

void Reach(Packer& packer, int c, int step) {
  HeldOf(packer, c).reached = step;
  ShowLines(packer, false);
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view LastName(std::string_view path) { return path.substr(path.find_last_of("\\/") + 1); }

// A check the work behind made of the conference's files before its deletes
// failed: what they hold is not what was packed, or another process holds one.
bool RefusedBehind(const dos::IoError* failure) {
  if (failure == nullptr) return false;
  const std::string_view operation = failure->operation;
  return operation == "verify" || operation == "written" || operation == "held";
}

// Waits for the batch behind; its conferences whose backups are gone are
// then packed. After a failure the batch's other conferences went on (each
// is a group of its own behind): a conference whose deletes began, or whose
// first delete failed, shows its "Removing backup files"; the others stop at
// their copy. The lines allowed are shown here on the normal path; after a
// failure, by the way out, once what is written has been finished.
void FinishBatch(Packer& packer, bool failing) {
  const bool ok = dos::WaitBehind();
  if (!ok) dos::ReportLastFailure();
  auto& progress = packer.conferencesInProgress;
  for (const int c : packer.flushing) {
    HeldConference& held = HeldOf(packer, c);
    // (Its header backup stays until the users' numbers are synced.)
    if (!ok) {
      const ConferenceFiles names = NamesOf(packer, packer.table[static_cast<std::size_t>(c)].extension);
      const dos::IoError* own = dos::FailureOfGroupBehind(c);
      held.refused = held.refused || RefusedBehind(own);
      int left = 0;
      bool failedHere = false;
      for (const std::string* backup : {&names.indexBackup, &names.textBackup}) {
        left += dos::FileExists(*backup) ? 1 : 0;
        failedHere = failedHere || (own != nullptr && std::string_view(own->operation) == "delete" &&
                                    SameNameIgnoringCase(LastName(own->path), LastName(*backup)));
      }
      if (left > 0) {
        if (left < 2 || failedHere) held.reached = kRemoving;
        continue;
      }
    }
    progress.erase(std::remove(progress.begin(), progress.end(), c), progress.end());
    held.packed = true;
    held.reached = kFreed;
  }
  packer.flushing.clear();
  if (failing) return;
  if (!ok) PackingFailed(packer);
  ShowLines(packer, false);
}

// Hands the conferences copied meanwhile to the work behind, after the batch
// before them: each new file given its mode and synced, then their names,
// then each backup checked against what the check saw, and the index and
// text backups deleted, in that order. The directory is synced after the
// deletes by the next batch, or at the end. The header backups stay until
// the users' last-read numbers are synced (RemoveHeaderBackups): a run cut
// off before leaves what recovery proves the pack from and raises the
// numbers again by, and no state of a lone PACK_MT, which proves nothing.
// Each conference is a group of its own behind, so a failure of one leaves
// the others to be finished. A conference whose names are no longer the
// board's alone is left out, said on standard error, and fails the run once
// the others are handed over; on the way out (failing) it is only left out.
void StartBatch(Packer& packer, bool failing = false) {
  if (!failing) FinishBatch(packer, false);
  if (packer.window.empty()) return;
  std::vector<std::string> entries;
  if (!dos::ListDirectory(packer.mainDirectory, &entries)) {
    if (failing) {
      dos::ReportLastFailure();
      return;
    }
    PackingFailed(packer);
  }
  std::vector<int> batch;
  for (const int c : packer.window) {
    const ConferenceFiles names = NamesOf(packer, packer.table[static_cast<std::size_t>(c)].extension);
    HeldConference& held = HeldOf(packer, c);
    // An entry made since in other case would be taken for the new file, or
    // left beside the backup that is deleted.
    for (const std::string* name : {&names.index, &names.headers, &names.texts, &names.indexBackup,
                                    &names.headerBackup, &names.textBackup})
      if (!held.refused && EntriesNamed(entries, *name) != 1) {
        dos::Diagnostic("molvarin: more than one entry is named " + dos::HostPathFor(*name) +
                        " ignoring case; keep only the board's own file");
        held.refused = true;
      }
    // Its new files still its own, and complete (buffers written at the copy's end).
    for (const dos::RecordFile* file : {&held.newIndex, &held.newHeaders, &held.newTexts, &held.index,
                                        &held.headers, &held.texts})
      held.refused = held.refused || !file->IsOpen();
    if (!held.refused) batch.push_back(c);
  }
  const bool someRefused = batch.size() < packer.window.size();
  packer.window.clear();
  if (batch.empty()) {
    if (!failing) FatalError(packer, 4);
    return;
  }
  std::vector<int> handed;
  for (const int c : batch) {
    HeldConference& held = HeldOf(packer, c);
    dos::GroupBehind(c);
    // The buffers were written at the end of the copy: a hand-over that
    // fails leaves the conference with its backups, those of its files
    // handed given their modes.
    if (held.newIndex.SyncAndCloseBehind(held.indexModel.mode) &&
        held.newHeaders.SyncAndCloseBehind(held.headersModel.mode) &&
        held.newTexts.SyncAndCloseBehind(held.textsModel.mode))
      handed.push_back(c);
  }
  dos::GroupBehind(0);
  dos::SyncDirectoryBehind(packer.mainDirectory + taldor::kUsersFileName);
  for (const int c : handed) {
    dos::GroupBehind(c);
    for (dos::RecordFile* file : {&HeldOf(packer, c).index, &HeldOf(packer, c).headers, &HeldOf(packer, c).texts})
      file->VerifyBehind();
  }
  dos::GroupBehind(0);
  dos::LookForHoldersBehind();
  for (const int c : handed) {
    const ConferenceFiles names = NamesOf(packer, packer.table[static_cast<std::size_t>(c)].extension);
    dos::GroupBehind(c);
    dos::DeleteBehind(names.indexBackup);
    dos::DeleteBehind(names.textBackup);
  }
  // Locked until their names are gone.
  dos::GroupBehind(0);
  for (const int c : handed)
    for (dos::RecordFile* file : {&HeldOf(packer, c).index, &HeldOf(packer, c).texts}) file->CloseBehind();
  packer.flushing = handed;
  const bool started = dos::StartBehind();
  if (failing) return;
  if (!started) PackingFailed(packer);
  // What failed is said; the others go on behind, and are finished on the
  // way out.
  if (someRefused || handed.size() < batch.size()) FatalError(packer, 4);
}

// Before a conference's new files are made: when they would not fit beside
// those written and not yet synced, these are packed first.
void MakeRoomFor(Packer& packer, const HeldConference& held) {
  if (packer.window.empty() && packer.flushing.empty()) return;
  if (packer.oneAtATime) {
    StartBatch(packer);
    FinishBatch(packer, false);
    return;
  }
  // What the conferences not yet packed wrote is counted against the reading
  // (a file system may count it only later); only when that leaves too
  // little is the file system made to count, and read again.
  std::uint64_t pending = 0;
  for (const std::vector<int>* list : {&packer.window, &packer.flushing})
    for (const int c : *list) pending += HeldOf(packer, c).newBytes;
  std::int64_t free = dos::DiskFreeBytes(packer.mainDirectory[0]);
  if (free < 0 || static_cast<std::uint64_t>(free) >= held.newBytes + pending) return;
  free = dos::SettledFreeBytes(packer.mainDirectory[0]);
  if (free < 0 || static_cast<std::uint64_t>(free) >= held.newBytes) return;
  StartBatch(packer);
  FinishBatch(packer, false);
}

// The bytes a conference's files take on the drive, whoever holds them.
std::int64_t AllocatedBytes(const dos::RecordFile& a, const dos::RecordFile& b, const dos::RecordFile& c) {
  return static_cast<std::int64_t>(a.AllocatedBytes() + b.AllocatedBytes() + c.AllocatedBytes());
}

void PackConference(Packer& packer, int c, const ConferenceEntry& row) {
  const ConferenceFiles names = NamesOf(packer, row.extension);
  const std::uint64_t firstKept = static_cast<std::uint64_t>(row.deleteCount) + 1;
  HeldConference& held = HeldOf(packer, c);
  MakeRoomFor(packer, held);
  // The files are still the ones the check saw, whichever the analysis read.
  for (const dos::RecordFile* file : {&held.index, &held.headers, &held.texts})
    if (!file->Unchanged())
      Refuse(packer, file->HostPath() + " changed since it was checked; run molvarin again");
  // A node that opened one since the check would write into the backup,
  // which goes when the conference is packed: one look at the processes.
  if (!dos::FindOtherHolders({&held.index, &held.headers, &held.texts}).empty()) PackingFailed(packer);

  packer.begun.push_back(c);
  Reach(packer, c, kRenaming);
  packer.conferencesInProgress.push_back(c);
  // One listing serves the three: none of the backup names may be there in any case.
  const std::vector<std::string> entries = ListMainDirectory(packer);
  if (!dos::RenameFile(names.index, names.indexBackup, entries)) PackingFailed(packer);
  if (!dos::RenameFile(names.headers, names.headerBackup, entries)) PackingFailed(packer);
  if (!dos::RenameFile(names.texts, names.textBackup, entries)) PackingFailed(packer);
  for (dos::RecordFile* file : {&held.index, &held.headers, &held.texts})
    if (!file->TakeRenamedIdentity())
      Refuse(packer, file->HostPath() + " changed while it was renamed; nothing of it was deleted");

  Reach(packer, c, kCopyingIndex);
  CopyIndex(packer, names, held, firstKept);
  Reach(packer, c, kCopyingTexts);
  CopyHeadersAndTexts(packer, names, held, firstKept);
  held.written = true;

  held.freedBytes = AllocatedBytes(held.index, held.headers, held.texts) -
                    AllocatedBytes(held.newIndex, held.newHeaders, held.newTexts);
  packer.window.push_back(c);
  if (packer.window.size() >= kBatchConferences) StartBatch(packer);
}

}  // namespace

std::int64_t FreeSpaceKB(const Packer& packer) {
  const char drive = packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0];
  // An unknown count (-1) truncates to 0 KB.
  return dos::SettledFreeBytes(drive) / 1024;
}

void SettleWorkBehind(Packer& packer) {
  // The packing stopped part way: conferences begun, the users' update not
  // (once only: a failure on the way out comes back here).
  const bool stopped = !packer.stoppedPacking && !packer.begun.empty() && !packer.usersUpdateBegun;
  packer.stoppedPacking = packer.stoppedPacking || stopped;
  if (packer.flushing.empty() && packer.showing >= packer.begun.size() && !stopped) return;
  FinishBatch(packer, true);
  // A stop leaves no conference closed to the board: those written are
  // finished as the batches are, each that still passes its checks.
  if (stopped && !packer.window.empty()) {
    StartBatch(packer, true);
    FinishBatch(packer, true);
  }
  ShowLines(packer, true);
  if (!stopped) return;
  bool packed = false;
  for (const auto& held : packer.held) packed = packed || (held && held->packed);
  if (!packed) return;
  // Their users' numbers raised as after a whole run, once the deletes are
  // on the disk.
  if (!dos::SyncDirectoryOf(packer.mainDirectory + taldor::kUsersFileName) || !RaiseLastReadNumbers(packer, true)) {
    dos::ReportLastFailure();
    dos::Diagnostic("molvarin: the users' last-read numbers of the conferences packed were not all raised");
    return;
  }
  // Their header backups kept until then, for recovery to raise them from.
  RemoveHeaderBackups(packer, true);
}

bool RemoveHeaderBackups(Packer& packer, bool failing) {
  bool any = false;
  for (int c = 1; c <= taldor::kLastConference; ++c) {
    HeldConference* held = packer.held[static_cast<std::size_t>(c)].get();
    if (held == nullptr || !held->packed || !held->headers.IsOpen()) continue;
    const ConferenceFiles names = NamesOf(packer, packer.table[static_cast<std::size_t>(c)].extension);
    const std::string changed = held->headers.HostPath() + " changed while it was packed; nothing of it was deleted";
    if (!held->headers.Unchanged()) {
      if (!failing) Refuse(packer, changed);
      dos::Diagnostic("molvarin: " + changed);
      continue;
    }
    held->headers.Close();
    any = true;
    if (dos::DeleteFile(names.headerBackup)) continue;
    if (!failing) PackingFailed(packer);
    dos::ReportLastFailure();
    return false;
  }
  if (any && !dos::SyncDirectoryOf(packer.mainDirectory + taldor::kUsersFileName)) {
    if (!failing) PackingFailed(packer);
    dos::ReportLastFailure();
    return false;
  }
  packer.reportBackups = false;
  return true;
}

void PackConferences(Packer& packer) {
  CheckBeforePacking(packer);
  const std::int64_t startBytes = dos::DiskFreeBytes(packer.mainDirectory[0]);
  // A drive that can't be queried shows every figure as 0.
  packer.freeSpaceUnknown = startBytes < 0;
  const std::int64_t start = startBytes / 1024;
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  bool packed = false;
  // A failure's cause comes after the lines of what was done, which may wait
  // for the work behind: FatalError lets it go once they are shown.
  dos::HoldDiagnostics();
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    if (!row.selected) continue;
    PackConference(packer, c, row);
    packed = true;
  }
  StartBatch(packer);
  FinishBatch(packer, false);
  dos::ReleaseDiagnostics();
  // The deletes, on the disk before the users' update begins.
  if (packed && !dos::SyncDirectoryOf(packer.mainDirectory + taldor::kUsersFileName)) PackingFailed(packer);
  // Until the header backups go, a failure names the conferences they are of.
  packer.reportBackups = packed;
  // The header backups are freed right after the users' update; counted as
  // freed here, as each conference's own figure counts them.
  // One reading of the drive (an unknown count, -1, truncates to 0 KB).
  const std::int64_t free = dos::SettledFreeBytes(packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0]);
  std::int64_t end = free / 1024;
  if (free >= 0) {
    std::int64_t pending = 0;
    for (const auto& held : packer.held)
      if (held && held->packed && held->headers.IsOpen())
        pending += static_cast<std::int64_t>(held->headers.AllocatedBytes());
    end = (free + pending) / 1024;
  }
  LogLine(packer, "");
  LogLine(packer, NumberToText(end - start) + " KB freed for all conferences");
  LogLine(packer, "");
}

}  // namespace molvarin
