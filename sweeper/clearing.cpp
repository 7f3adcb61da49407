#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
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

// Only the bytes a record's clearing changes are written, never the whole
// record as it was read: a node that wrote another field of it meanwhile
// keeps its write. The status (a header's, or FILDIR's first mark) of every
// record to change reaches the disk before any of their references is
// cleared, so whatever a power cut keeps, a record whose references were
// cleared has its status too, and one whose status alone was written still
// names the killed user, and the next run finds it again.
struct Fields {
  std::uint32_t recordSize;
  std::uint32_t status;      // offset of the status byte
  std::uint8_t statusValue;  // what it becomes
  bool statusWithFirst;      // set only when firstUserRef is cleared, else with every rewrite
  std::uint32_t first;       // offset of firstUserRef
  std::uint32_t second;      // of secondUserRef
  std::uint8_t readError, writeError;
};
constexpr Fields kHeaderFields{taldor::kHeaderSize, taldor::kStatusOffset, 2, false,
                               taldor::kFirstUserRefOffset, taldor::kSecondUserRefOffset, 6, 7};
constexpr Fields kFileDirFields{taldor::kFileDirRecordSize, taldor::kFileFirstUserMarkOffset, 0, true,
                                taldor::kFileFirstUserRefOffset, taldor::kFileSecondUserRefOffset, 8, 9};
static_assert(kHeaderFields.second == kHeaderFields.first + 2 &&
              kFileDirFields.second == kFileDirFields.first + 2);

// What of a record changes, as its read found it. A record to rewrite whose
// fields already hold their new values changes none, and is still counted.
constexpr std::uint64_t kStatus = 1, kFirst = 2, kSecond = 4;
constexpr int kChangeBits = 3;

// Records read and found to change, not yet written: record numbers shifted
// past their changes, in parts of one file each. Bounded, so that a board of
// any size needs little memory: when full, it is written before the reading
// goes on.
constexpr std::size_t kPendingLimit = std::size_t{1} << 18;
struct Pending {
  struct Part {
    dos::RecordFile* file;
    std::size_t begin;
  };
  std::vector<Part> parts;
  std::vector<std::uint64_t> records;

  Pending() { records.reserve(kPendingLimit); }
  void Add(dos::RecordFile* file, std::uint64_t record, std::uint64_t changes) {
    if (parts.empty() || parts.back().file != file) parts.push_back({file, records.size()});
    records.push_back(record << kChangeBits | changes);
  }
  bool Full() const { return records.size() >= kPendingLimit; }
  bool Holds(const dos::RecordFile* file) const { return !parts.empty() && parts.back().file == file; }
  std::size_t End(std::size_t part) const {
    return part + 1 < parts.size() ? parts[part + 1].begin : records.size();
  }
};

bool Killed(const SweepState& state, std::uint16_t reference) {
  return state.killedUsers[reference] == kKilled;
}

// Whether the record names a killed user, and so is rewritten; changes gets
// what of it changes. Both tests use the values as read.
bool ToRewrite(const SweepState& state, const Fields& fields, const std::uint8_t* record, std::uint64_t* changes) {
  const std::uint16_t first = taldor::GetU16(record + fields.first);
  const std::uint16_t second = taldor::GetU16(record + fields.second);
  const bool firstKilled = Killed(state, first), secondKilled = Killed(state, second);
  if (!firstKilled && !secondKilled) return false;
  *changes = 0;
  if ((firstKilled || !fields.statusWithFirst) && record[fields.status] != fields.statusValue) *changes |= kStatus;
  if (firstKilled && first != 0) *changes |= kFirst;
  if (secondKilled && second != 0) *changes |= kSecond;
  return true;
}

// The references a record's clearing writes, in one write: the two lie side
// by side.
std::uint32_t ReferencesAt(const Fields& fields, std::uint64_t changes) {
  return (changes & (kFirst | kSecond)) == kSecond ? fields.second : fields.first;
}
std::uint32_t ReferencesLength(std::uint64_t changes) {
  return (changes & (kFirst | kSecond)) == (kFirst | kSecond) ? 4 : 2;
}

// Redraws the last six characters of the heading; a longer value grows the line.
void ShowCounter(std::uint32_t counter) {
  std::string text = taldor::NumberToText(counter);
  if (text.size() < 6) text.insert(0, 6 - text.size(), ' ');
  dos::WriteAfterBackspaces(6, text);
}

// Writes what is pending: every status byte that changes, then their flush
// to the disk, then the references, each record counted once its last byte
// has reached the file (one whose references stay as they are, with its
// status). written gets the files written to, in their order.
void WritePending(Pending& pending, const Fields& fields, std::uint32_t* counter,
                  std::vector<dos::RecordFile*>* written) {
  std::vector<dos::RecordFile*> statusWritten;
  for (std::size_t p = 0; p < pending.parts.size(); ++p) {
    dos::RecordFile* file = pending.parts[p].file;
    for (std::size_t i = pending.parts[p].begin; i < pending.End(p); ++i) {
      if ((pending.records[i] & kStatus) != 0) {
        if (!file->WriteWithin(pending.records[i] >> kChangeBits, fields.status, &fields.statusValue, 1))
          SweeperFatalError(fields.writeError);
        if (statusWritten.empty() || statusWritten.back() != file) statusWritten.push_back(file);
      }
      if ((pending.records[i] & (kFirst | kSecond)) == 0) ShowCounter(++*counter);
    }
  }
  // Flushed together, the files share the drive's flushes.
  if (!statusWritten.empty() && !dos::SyncTogether(statusWritten)) SweeperFatalError(fields.writeError);
  static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
  std::size_t nextStatusWritten = 0;
  for (std::size_t p = 0; p < pending.parts.size(); ++p) {
    dos::RecordFile* file = pending.parts[p].file;
    bool wrote = nextStatusWritten < statusWritten.size() && statusWritten[nextStatusWritten] == file;
    if (wrote) ++nextStatusWritten;
    for (std::size_t i = pending.parts[p].begin; i < pending.End(p); ++i) {
      const std::uint64_t record = pending.records[i] >> kChangeBits;
      const std::uint64_t changes = pending.records[i] & (kFirst | kSecond);
      // The two references lie side by side: one write when both change.
      if (changes != 0) {
        const std::uint32_t at = ReferencesAt(fields, changes), length = ReferencesLength(changes);
        if (!file->WriteWithin(record, at, kZeros, length)) SweeperFatalError(fields.writeError);
        wrote = true;
        ShowCounter(++*counter);
      }
    }
    if (wrote && (written->empty() || written->back() != file)) written->push_back(file);
  }
  pending.parts.clear();
  pending.records.clear();
}

// Reads count records of the file from its start, each record to change
// added to pending (written whenever it is full). Both tests of a record use
// the values it was read with. A failed read first writes what was found
// before it, as a run record by record would have left it.
void ScanFile(const SweepState& state, dos::RecordFile& file, std::uint64_t count, const Fields& fields,
              Pending& pending, std::uint32_t* counter, std::vector<dos::RecordFile*>* written) {
  file.ReadThrough();
  for (std::uint64_t r = 0; r < count;) {
    const std::uint8_t* records = nullptr;
    std::uint64_t got = 0;
    if (!file.ReadViews(&records, &got)) {
      WritePending(pending, fields, counter, written);
      SweeperFatalError(fields.readError);
    }
    if (got > count - r) got = count - r;
    for (std::uint64_t i = 0; i < got && !pending.Full(); ++i, ++r) {
      std::uint64_t changes = 0;
      if (ToRewrite(state, fields, records + i * fields.recordSize, &changes)) pending.Add(&file, r, changes);
    }
    if (pending.Full()) {
      // What was read past the last record taken is read again after the
      // writes, which end what the read gave.
      WritePending(pending, fields, counter, written);
      if (!file.Seek(r)) SweeperFatalError(fields.readError);
    }
  }
}

std::string MessageFileName(const SweepState& state, int conference) {
  return taldor::ConferenceFileName(state.mainDirectory, taldor::kHeaderBase,
                                    taldor::ConferenceExtension(conference, kExtensionMax));
}

// The blocks a pass's writes take where every write in place takes a new
// block, counted from a read of the file ahead of the pass: in each batch
// the pass writes, the blocks of its status bytes, then those of its
// references (a block written again after the flush between them takes a
// new block once more). The batches are the pass's own.
struct BlockCount {
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t blockSize = 4096;
  std::uint64_t blocks = 0;
  std::size_t batch = 0;  // records of the batch so far
  std::uint64_t lastStatus = kNone, lastReferences = kNone;
};

void CountBlocksWritten(const SweepState& state, dos::RecordFile& file, std::uint64_t count, const Fields& fields,
                        BlockCount* counted) {
  BlockCount& c = *counted;
  c.lastStatus = c.lastReferences = BlockCount::kNone;  // blocks of another file
  file.ReadThrough();
  for (std::uint64_t r = 0; r < count;) {
    const std::uint8_t* records = nullptr;
    std::uint64_t got = 0;
    if (!file.ReadViews(&records, &got)) SweeperFatalError(fields.readError);
    if (got > count - r) got = count - r;
    for (std::uint64_t i = 0; i < got; ++i, ++r) {
      std::uint64_t changes = 0;
      if (!ToRewrite(state, fields, records + i * fields.recordSize, &changes)) continue;
      const std::uint64_t start = r * fields.recordSize;
      if ((changes & kStatus) != 0) {
        const std::uint64_t block = (start + fields.status) / c.blockSize;
        if (block != c.lastStatus) ++c.blocks;
        c.lastStatus = block;
      }
      if ((changes & (kFirst | kSecond)) != 0) {
        const std::uint64_t at = start + ReferencesAt(fields, changes);
        // Records are taken in order: a block seen before is the last one.
        for (std::uint64_t block = at / c.blockSize; block <= (at + ReferencesLength(changes) - 1) / c.blockSize;
             ++block) {
          if (block != c.lastReferences) ++c.blocks;
          c.lastReferences = block;
        }
      }
      if (++c.batch == kPendingLimit) {
        c.batch = 0;
        c.lastStatus = c.lastReferences = BlockCount::kNone;
      }
    }
  }
  // Read again from its start by the pass, with a buffer of its own then.
  if (!file.Seek(0) || !file.ReleaseBuffer()) SweeperFatalError(fields.readError);
}

// Where a write in place takes new blocks (btrfs), the drive must have room
// for every block the passes write, counted before the first; elsewhere
// they take none. The space freed by blocks written over may come back only
// later, so none of it is counted.
void CheckRoomForWrites(const SweepState& state, const std::vector<std::unique_ptr<dos::RecordFile>>& files) {
  if (!dos::TraitsOfDirectory(state.mainDirectory).copyOnWrite) return;
  const char drive = state.mainDirectory.empty() ? 'C' : state.mainDirectory[0];
  BlockCount messages;
  messages.blockSize = dos::SizeInBlocks(drive, 1);
  for (std::size_t i = 0; i + 1 < files.size(); ++i)
    CountBlocksWritten(state, *files[i], files[i]->RecordCount(), kHeaderFields, &messages);
  BlockCount fileDir;
  fileDir.blockSize = messages.blockSize;
  CountBlocksWritten(state, *files.back(), state.fileDirCount, kFileDirFields, &fileDir);
  const std::uint64_t needed = (messages.blocks + fileDir.blocks) * messages.blockSize;
  const std::int64_t free = dos::SettledFreeBytes(drive);
  if (free < 0 || static_cast<std::uint64_t>(free) >= needed) return;
  dos::Diagnostic("sellwick: the drive has " + std::to_string(free) +
                  " bytes free, and its file system writes changed records to new blocks: the sweep's writes " +
                  "to the message files and FILDIR need up to " + std::to_string(needed));
  // Refused in the message pass, before its first write.
  SweeperFatalError(7);
}

// Before the first write: every file the passes will rewrite is there,
// writable, not denied to this run and held open by no other process, so a
// sweep is not left half done by what could be foreseen. The files stay open
// for the passes: conferences 0 to conferenceCount, then FILDIR.
std::vector<std::unique_ptr<dos::RecordFile>> CheckBeforeClearing(const SweepState& state) {
  const int conferenceCount = taldor::ConferenceCount(state.config);
  // Open meanwhile, so that a file rewritten below that is the user file
  // under another name is refused, as two names of one file are.
  dos::RecordFile users;
  if (!users.Open(state.mainDirectory + taldor::kUsersFileName, taldor::kUserRecordSize, dos::kOpenCompatibility))
    SweeperFatalError(5);
  users.ReleaseBuffer();
  std::vector<std::unique_ptr<dos::RecordFile>> files;
  for (int conference = 0; conference <= conferenceCount; ++conference) {
    auto file = std::make_unique<dos::RecordFile>();
    if (!file->Open(MessageFileName(state, conference), taldor::kHeaderSize, dos::kOpenCompatibility))
      SweeperFatalError(6);
    // Many files at once: no buffers meanwhile.
    file->ReleaseBuffer();
    files.push_back(std::move(file));
  }
  auto fileDir = std::make_unique<dos::RecordFile>();
  if (!fileDir->Open(state.mainDirectory + taldor::kFileDirName, taldor::kFileDirRecordSize,
                     dos::kOpenCompatibility))
    SweeperFatalError(8);
  files.push_back(std::move(fileDir));
  // Rewritten in place: run as root, none may have other names.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files[i]->SoleName()) SweeperFatalError(i + 1 == files.size() ? 8 : 6);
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
  Pending pending;
  std::vector<dos::RecordFile*> written;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    dos::RecordFile& headers = *files[i];
    // Measured now: whole records only.
    ScanFile(state, headers, Count32(headers.RecordCount()), kHeaderFields, pending, &counter, &written);
    if (pending.Holds(&headers) || (!written.empty() && written.back() == &headers)) headers.ReleaseBuffer();
    else headers.Close();
  }
  WritePending(pending, kHeaderFields, &counter, &written);
  // The closes are not checked, so what was written must be on the disk
  // before them; flushed together, the files share the drive's flushes.
  if (!dos::SyncTogether(written)) SweeperFatalError(7);
  for (std::size_t i = 0; i + 1 < files.size(); ++i)
    if (files[i]->IsOpen()) files[i]->Close();

  counter = 0;
  dos::WriteLineEnd();
  dos::WriteLineEnd();
  dos::WriteText("File updates    :      0");
  dos::RecordFile& fileDir = *files.back();
  written.clear();
  // The count from before the census, not the size now.
  ScanFile(state, fileDir, state.fileDirCount, kFileDirFields, pending, &counter, &written);
  WritePending(pending, kFileDirFields, &counter, &written);
  if (!written.empty() && !fileDir.Sync()) SweeperFatalError(9);
  fileDir.Close();
  dos::WriteLineEnd();
  dos::WriteLineEnd();
}

}  // namespace sellwick
