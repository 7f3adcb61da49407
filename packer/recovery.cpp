// molvarin --recover: every conference that a pack cut off by a power cut, a
// kill or a fatal error left behind is put back in order from what its files
// prove. New files that are a whole pack of the backups are kept and the pack
// finished; new files that are only the beginning of one are dropped and the
// backups renamed back; a conference whose files prove neither is left as it
// is, since its files may be the board's only copy of its messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "console.h"
#include "diagnostics.h"
#include "dos_files.h"
#include "message_files.h"
#include "packer.h"
#include "text_utils.h"
#include "user_files.h"

namespace molvarin {

using taldor::NumberToText;
using taldor::PadRight;

namespace {

// A conference's files in the order packing renames them.
enum Kind : std::size_t { kIndex, kHeaders, kTexts, kKinds };
constexpr const char* kOwnBase[kKinds] = {taldor::kIndexBase, taldor::kHeaderBase, taldor::kTextBase};
constexpr const char* kBackupBase[kKinds] = {"PACK_MI.", "PACK_ME.", "PACK_MT."};
constexpr std::uint64_t kHeader = taldor::kHeaderSize;
constexpr std::uint64_t kIndexRecord = taldor::kIndexRecordSize;
const std::string kIndent(12, ' ');

[[noreturn]] void LookFailed(Packer& packer) { FatalError(packer, 2); }
[[noreturn]] void ChangeFailed(Packer& packer) { FatalError(packer, 4); }

struct FoundFile {
  std::string name;   // DOS path, as the program spells it
  std::string shown;  // base name and extension
  bool there = false;
  dos::RecordFile file;  // held deny-all and read as bytes
  std::uint64_t size = 0;
  std::string spelling;  // the entry's own name
};

enum class Plan { kNothing, kFinish, kUndo, kRenameBack, kLeave };

struct Conference {
  int number = 0;
  std::string extension, name;
  FoundFile own[kKinds], backup[kKinds];
  Plan plan = Plan::kNothing;
  std::int32_t deleteBelow = 0;  // when finishing; 0 raises nothing
  std::string finding;           // when left as found
};

// Reads a held file through a quarter of the copy buffer, a block at a time,
// so that a comparison costs no call per record.
struct Stream {
  Packer& packer;
  FoundFile& found;
  std::uint8_t* buffer;
  static constexpr std::uint32_t kCapacity = kCopyBufferSize / 4;
  std::uint64_t base = 0;    // file position of buffer[0]
  std::uint32_t length = 0;  // bytes buffered
  std::uint64_t at = 0;      // the next byte

  Stream(Packer& p, FoundFile& f, int quarter)
      : packer(p), found(f), buffer(p.copyBuffer.get() + quarter * kCapacity) {}

  // The byte at `at` buffered; false at the end of the file.
  bool Fill() {
    if (at >= base && at < base + length) return true;
    if (at >= found.size) return false;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCapacity, found.size - at));
    std::uint32_t moved = 0;
    const bool placed = found.file.Position() == at || found.file.Seek(at);
    if (!placed || !found.file.ReadBlock(buffer, want, &moved) || moved != want) LookFailed(packer);
    base = at;
    length = want;
    return true;
  }
  std::uint32_t Buffered() const { return static_cast<std::uint32_t>(base + length - at); }
  const std::uint8_t* Data() const { return buffer + (at - base); }
  // n bytes that the file holds from `at` on.
  void Take(std::uint8_t* into, std::uint64_t n) {
    while (n > 0) {
      if (!Fill()) LookFailed(packer);
      const std::uint64_t piece = std::min<std::uint64_t>(n, Buffered());
      std::memcpy(into, Data(), piece);
      into += piece;
      at += piece;
      n -= piece;
    }
  }
};

// Whether the next n bytes of both streams, which both hold, are the same.
bool SameRun(Stream& a, Stream& b, std::uint64_t n) {
  while (n > 0) {
    if (!a.Fill() || !b.Fill()) LookFailed(a.packer);
    const std::uint64_t piece = std::min<std::uint64_t>({n, a.Buffered(), b.Buffered()});
    if (std::memcmp(a.Data(), b.Data(), piece) != 0) return false;
    a.at += piece;
    b.at += piece;
    n -= piece;
  }
  return true;
}

bool SameAs(Stream& s, const std::uint8_t* bytes, std::uint64_t n) {
  while (n > 0) {
    if (!s.Fill()) LookFailed(s.packer);
    const std::uint64_t piece = std::min<std::uint64_t>(n, s.Buffered());
    if (std::memcmp(s.Data(), bytes, piece) != 0) return false;
    s.at += piece;
    bytes += piece;
    n -= piece;
  }
  return true;
}

std::uint64_t IndexRecords(const FoundFile& f) { return f.size / kIndexRecord; }
std::uint64_t Headers(const FoundFile& f) { return f.size / kHeader; }

// The new index is the index backup's whole records from k on.
bool IndexIsTail(Packer& packer, Conference& c, std::uint64_t k) {
  FoundFile& own = c.own[kIndex];
  const std::uint64_t n = IndexRecords(c.backup[kIndex]);
  if (own.size != kIndexRecord * (n > k ? n - k : 0)) return false;
  Stream backup(packer, c.backup[kIndex], 0), index(packer, own, 1);
  backup.at = kIndexRecord * k;
  return SameRun(backup, index, own.size);
}

// The new index, cut off in its copy, is the beginning of the backup's
// records from some record on.
bool IndexIsPartOfTail(Packer& packer, Conference& c) {
  FoundFile& own = c.own[kIndex];
  if (own.size == 0) return true;
  Stream index(packer, own, 1);
  std::uint8_t first[kIndexRecord] = {};
  const std::uint64_t compared = std::min<std::uint64_t>(own.size, kIndexRecord);
  index.Take(first, compared);
  const std::uint64_t n = IndexRecords(c.backup[kIndex]);
  Stream scan(packer, c.backup[kIndex], 0);
  for (std::uint64_t k = 0; k < n && kIndexRecord * (n - k) >= own.size; ++k) {
    std::uint8_t record[kIndexRecord];
    scan.at = kIndexRecord * k;
    scan.Take(record, kIndexRecord);
    if (std::memcmp(record, first, compared) != 0) continue;
    Stream candidate(packer, c.backup[kIndex], 2);
    candidate.at = kIndexRecord * k;
    index.at = 0;
    if (SameRun(candidate, index, own.size)) return true;
  }
  return false;
}

struct PackCheck {
  bool beginning = true;  // each new header and text file there begins as the pack does
  bool whole = false;     // both are the whole pack
};

// The new header and text files against what packing the header and text
// backups from record k on writes. Without a text backup only the place of
// each text is known.
PackCheck CheckHeadersAndTexts(Packer& packer, Conference& c, std::uint64_t k) {
  FoundFile& headerBackup = c.backup[kHeaders];
  FoundFile& textBackup = c.backup[kTexts];
  FoundFile& headers = c.own[kHeaders];
  FoundFile& texts = c.own[kTexts];
  Stream oldHeaders(packer, headerBackup, 0), newHeaders(packer, headers, 1), newTexts(packer, texts, 2),
      oldTexts(packer, textBackup, 3);
  const std::uint64_t m = Headers(headerBackup);
  oldHeaders.at = kHeader * k;
  std::uint64_t written = 0;  // size of the new text file
  std::uint64_t packed = 0;   // headers packing gets through
  bool all = true;
  for (std::uint64_t r = k; r < m; ++r, ++packed) {
    taldor::MessageHeader header;
    oldHeaders.Take(header.bytes.data(), kHeader);
    std::int32_t offset = 0;
    const std::uint64_t length = header.textLength();
    // Packing stops at a header whose text it can't copy or place.
    if (!header.textOffset(&offset) || offset < 0 ||
        written > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
        (textBackup.there && length > 0 && static_cast<std::uint64_t>(offset) + length > textBackup.size)) {
      all = false;
      break;
    }
    header.setTextOffset(static_cast<std::int32_t>(written));
    const std::uint64_t at = kHeader * packed;
    if (headers.there && at < headers.size) {
      newHeaders.at = at;
      if (!SameAs(newHeaders, header.bytes.data(), std::min(kHeader, headers.size - at))) return {false, false};
    }
    if (texts.there && textBackup.there && length > 0 && written < texts.size) {
      oldTexts.at = static_cast<std::uint64_t>(offset);
      newTexts.at = written;
      if (!SameRun(oldTexts, newTexts, std::min(length, texts.size - written))) return {false, false};
    }
    written += length;
  }
  PackCheck check;
  check.beginning = (!headers.there || headers.size <= kHeader * packed) && (!texts.there || texts.size <= written);
  check.whole = check.beginning && all && headers.there && texts.there && headers.size == kHeader * packed &&
                texts.size == written;
  return check;
}

// The new index and header files agree record for record as far as both go,
// and hold whole records; with asPack, each text lies right after the one
// before it from byte 0 and the text file holds exactly them.
bool OwnFilesAgree(Packer& packer, Conference& c, bool asPack) {
  FoundFile& index = c.own[kIndex];
  FoundFile& headers = c.own[kHeaders];
  if (index.size % kIndexRecord != 0 || headers.size % kHeader != 0) return false;
  Stream numbers(packer, index, 0), records(packer, headers, 1);
  const std::uint64_t shared = std::min(IndexRecords(index), Headers(headers));
  std::uint64_t written = 0;
  for (std::uint64_t r = 0; r < Headers(headers); ++r) {
    taldor::MessageHeader header;
    records.Take(header.bytes.data(), kHeader);
    if (r < shared) {
      std::uint8_t number[kIndexRecord];
      numbers.Take(number, kIndexRecord);
      if (taldor::GetU16(number) != header.number()) return false;
    }
    if (!asPack) continue;
    std::int32_t offset = 0;
    if (!header.textOffset(&offset) || offset < 0 || static_cast<std::uint64_t>(offset) != written) return false;
    written += header.textLength();
  }
  return !asPack || c.own[kTexts].size == written;
}

std::uint16_t HeaderNumber(Packer& packer, FoundFile& f, std::uint64_t record) {
  Stream s(packer, f, 0);
  s.at = kHeader * record;
  std::uint8_t number[2];
  s.Take(number, 2);
  return taldor::GetU16(number);
}

// The number of the last header the pack dropped, the header backup's record
// just before the kept ones; 0 when none was dropped.
std::int32_t LastDropped(Packer& packer, Conference& c, std::uint64_t k) {
  const std::uint64_t before = std::min(k, Headers(c.backup[kHeaders]));
  return before == 0 ? 0 : HeaderNumber(packer, c.backup[kHeaders], before - 1);
}

// Without the header backup: one below the first kept message.
std::int32_t BelowFirstKept(Packer& packer, Conference& c) {
  if (c.own[kHeaders].size >= kHeader) return HeaderNumber(packer, c.own[kHeaders], 0) - 1;
  if (c.own[kIndex].size >= kIndexRecord) {
    Stream s(packer, c.own[kIndex], 0);
    std::uint8_t number[2];
    s.Take(number, 2);
    return taldor::GetU16(number) - 1;
  }
  return 0;
}

void Leave(Conference& c, const std::string& finding) {
  c.plan = Plan::kLeave;
  c.finding = finding;
}

std::string Shown(const Conference& c, Kind kind, bool backup) {
  return (backup ? kBackupBase[kind] : kOwnBase[kind]) + c.extension;
}

// A file named in a finding: its row shows the extension.
std::string Base(Kind kind, bool backup) {
  const std::string base = backup ? kBackupBase[kind] : kOwnBase[kind];
  return base.substr(0, base.size() - 1);
}

// All three backups there: packing had moved every file aside, so the
// conference's own names hold new files, whole or in part, or nothing.
void DecideWithBackups(Packer& packer, Conference& c) {
  const bool index = c.own[kIndex].there, headers = c.own[kHeaders].there, texts = c.own[kTexts].there;
  if (!index) {
    if (headers || texts)
      return Leave(c, Base(headers ? kHeaders : kTexts, false) + " beside its backups, but no " + Base(kIndex, false));
    c.plan = Plan::kRenameBack;
    return;
  }
  if (texts && !headers) return Leave(c, Base(kTexts, false) + " beside its backups, but no " + Base(kHeaders, false));
  const std::string indexNotMade = Base(kIndex, false) + " is not made from " + Base(kIndex, true);
  if (!headers) {
    // Cut off in the index copy.
    if (!IndexIsPartOfTail(packer, c)) return Leave(c, indexNotMade);
    c.plan = Plan::kUndo;
    return;
  }
  // The index is written whole and flushed before the header file is made,
  // so it tells which records were kept.
  const std::uint64_t n = IndexRecords(c.backup[kIndex]);
  const std::uint64_t indexSize = c.own[kIndex].size;
  if (indexSize % kIndexRecord != 0 || indexSize / kIndexRecord > n) return Leave(c, indexNotMade);
  const std::uint64_t k = indexSize > 0 ? n - indexSize / kIndexRecord : std::max(n, Headers(c.backup[kHeaders]));
  if (!IndexIsTail(packer, c, k)) return Leave(c, indexNotMade);
  const PackCheck check = CheckHeadersAndTexts(packer, c, k);
  if (!check.beginning)
    return Leave(c, Base(kHeaders, false) + " and " + Base(kTexts, false) + " are not made from " +
                        Base(kHeaders, true) + " and " + Base(kTexts, true));
  if (!check.whole) {
    c.plan = Plan::kUndo;
    return;
  }
  c.plan = Plan::kFinish;
  c.deleteBelow = LastDropped(packer, c, k);
}

// The index backup gone, the others partly: packing had written its new
// files whole and was deleting the backups.
void DecideDeletesHalfDone(Packer& packer, Conference& c) {
  const std::string ownNames = Base(kIndex, false) + ", " + Base(kHeaders, false) + " and " + Base(kTexts, false);
  if (!OwnFilesAgree(packer, c, !c.backup[kHeaders].there)) return Leave(c, ownNames + " don't agree");
  if (!c.backup[kHeaders].there) {
    c.plan = Plan::kFinish;
    c.deleteBelow = BelowFirstKept(packer, c);
    return;
  }
  const std::uint64_t m = Headers(c.backup[kHeaders]);
  const std::uint64_t kept = c.own[kHeaders].size / kHeader;
  const std::string notPack = ownNames + " are not the pack of the backups";
  if (kept > m) return Leave(c, notPack);
  const PackCheck check = CheckHeadersAndTexts(packer, c, m - kept);
  if (!check.whole) return Leave(c, notPack);
  c.plan = Plan::kFinish;
  c.deleteBelow = LastDropped(packer, c, m - kept);
}

void Decide(Packer& packer, Conference& c) {
  bool allBackups = true, oneOfEach = true, allOwn = true;
  for (std::size_t k = 0; k < kKinds; ++k) {
    allBackups = allBackups && c.backup[k].there;
    oneOfEach = oneOfEach && c.own[k].there != c.backup[k].there;
    allOwn = allOwn && c.own[k].there;
  }
  if (allBackups) return DecideWithBackups(packer, c);
  // Fewer than three backups and no file of a kind twice: renaming was cut
  // off, before any new file was made.
  if (oneOfEach) {
    c.plan = Plan::kRenameBack;
    return;
  }
  if (!c.backup[kIndex].there && allOwn) return DecideDeletesHalfDone(packer, c);
  std::string there;
  for (std::size_t k = 0; k < kKinds; ++k)
    if (c.backup[k].there) there += std::string(there.empty() ? "" : ", ") + Base(static_cast<Kind>(k), true);
  for (std::size_t k = 0; k < kKinds; ++k)
    if (c.own[k].there) there += std::string(there.empty() ? "" : ", ") + Base(static_cast<Kind>(k), false);
  Leave(c, "no state of a pack: " + there);
}

// What a conference's names hold, its files held from here to the end. A
// conference without backups needs nothing and is not opened.
std::unique_ptr<Conference> Look(Packer& packer, int number) {
  auto c = std::make_unique<Conference>();
  c->number = number;
  c->extension = taldor::ConferenceExtension(number);
  c->name = taldor::ConferenceName(packer.config, number).substr(0, taldor::kConferenceNameMax);
  bool anyBackup = false;
  std::vector<FoundFile*> files;
  for (std::size_t k = 0; k < kKinds; ++k) {
    c->own[k].name = taldor::ConferenceFileName(packer.mainDirectory, kOwnBase[k], c->extension);
    c->backup[k].name = taldor::ConferenceFileName(packer.mainDirectory, kBackupBase[k], c->extension);
    c->own[k].shown = Shown(*c, static_cast<Kind>(k), false);
    c->backup[k].shown = Shown(*c, static_cast<Kind>(k), true);
    anyBackup = anyBackup || dos::FileExists(c->backup[k].name);
    files.push_back(&c->own[k]);
    files.push_back(&c->backup[k]);
  }
  if (!anyBackup) return c;
  for (FoundFile* f : files) {
    const int entries = dos::NamesIgnoringCase(f->name);
    if (entries < 0) LookFailed(packer);
    // Which of the two is the board's is not for this program to guess.
    if (entries > 1) {
      Leave(*c, "more than one entry is named " + f->shown + " but for case");
      return c;
    }
    f->there = entries == 1;
  }
  for (FoundFile* f : files) {
    if (!f->there) continue;
    if (!f->file.Open(f->name, 1, dos::kOpenDenyAll)) LookFailed(packer);
    f->size = f->file.SizeBytes();
    dos::FileAttributes attributes;
    if (!f->file.ReadAttributes(&attributes)) LookFailed(packer);
    f->spelling = attributes.name;
  }
  Decide(packer, *c);
  for (FoundFile* f : files) {
    if (!f->there) continue;
    // Left as found: nothing of it is held. Else no buffers meanwhile.
    if (c->plan == Plan::kLeave) f->file.Close();
    else if (!f->file.Rest()) LookFailed(packer);
  }
  return c;
}

std::string RowText(const Conference& c) {
  switch (c.plan) {
    case Plan::kFinish: return "packed, backups left: finish the pack";
    case Plan::kUndo: return "cut off while writing: back to the backups";
    case Plan::kRenameBack: return "cut off while renaming: rename them back";
    case Plan::kLeave: return "LEFT AS FOUND";
    case Plan::kNothing: break;
  }
  return "";
}

void ShowPlan(Packer& packer, const std::vector<Conference*>& work) {
  SetColor(packer, kLightRed);
  LogLine(packer, "Looking for conferences left part way through a pack");
  LogLine(packer, "");
  SetColor(packer, kLightCyan);
  LogLine(packer, PadRight("Conference name", 31) + "Ext Found, and what is done");
  LogLine(packer, std::string(79, '\xC4'));
  for (const Conference* c : work) {
    SetColor(packer, c->plan == Plan::kLeave ? kLightRed : kLightGreen);
    LogLine(packer, PadRight(c->name, 31) + PadRight(c->extension, 4) + RowText(*c));
    if (c->plan == Plan::kLeave) LogLine(packer, kIndent + c->finding);
    if (c->plan == Plan::kFinish && c->deleteBelow > 0 && c->number > 0)
      LogLine(packer, kIndent + "last-read numbers below " + NumberToText(c->deleteBelow) + " are raised to it");
  }
  SetColor(packer, kLightGreen);
  LogLine(packer, "");
}

void Step(Packer& packer, const std::string& text) { LogLine(packer, kIndent + text); }

// Each change reaches the disk before the next, so a recovery cut off at
// any point leaves a state the next one knows.
void Remove(Packer& packer, FoundFile& f) {
  Step(packer, "Removing " + f.shown);
  f.file.Close();  // only read
  if (!dos::DeleteFile(f.name) || !dos::SyncDirectoryOf(f.name)) ChangeFailed(packer);
  f.there = false;
}

// A pack cut short leaves its new files without permission bits: kept,
// they get those of the files they replace, on the disk before a backup goes.
void GiveFinalModes(Packer& packer, Conference& c) {
  dos::FileAttributes model;
  bool known = false;
  for (FoundFile& backup : c.backup)
    if (!known && backup.there && backup.file.IsOpen()) known = backup.file.ReadAttributes(&model);
  if (!known) return;
  for (FoundFile& own : c.own) {
    dos::FileAttributes now;
    if (!own.there || !own.file.IsOpen() || !own.file.ReadAttributes(&now) || now.mode != 0) continue;
    if (!own.file.GiveMode(model.mode) || !own.file.Sync()) ChangeFailed(packer);
  }
}

void RenameBack(Packer& packer, FoundFile& backup, const FoundFile& own) {
  // The new file had the spelling of the one it replaced.
  const std::string to = own.spelling.empty() ? own.name : packer.mainDirectory + own.spelling;
  Step(packer, "Renaming " + backup.shown + " to " + own.shown);
  if (!dos::RenameFile(backup.name, to) || !dos::SyncDirectoryOf(to)) ChangeFailed(packer);
}

void Recover(Packer& packer, Conference& c) {
  SetColor(packer, kYellow);
  LogLine(packer, "");
  LogLine(packer, "Now recovering " + PadRight(c.name, 31));
  SetColor(packer, kLightCyan);
  packer.reportBackups = true;
  switch (c.plan) {
    case Plan::kFinish:
      GiveFinalModes(packer, c);
      // The header backup last: while it is there, a recovery cut off here
      // finds the same number to raise last-read pointers to.
      for (Kind k : {kIndex, kTexts, kHeaders})
        if (c.backup[k].there) Remove(packer, c.backup[k]);
      break;
    case Plan::kUndo:
      // From the end: what is left is still the beginning of the pack.
      for (Kind k : {kTexts, kHeaders, kIndex})
        if (c.own[k].there) Remove(packer, c.own[k]);
      [[fallthrough]];
    case Plan::kRenameBack:
      for (Kind k : {kIndex, kHeaders, kTexts})
        if (c.backup[k].there) RenameBack(packer, c.backup[k], c.own[k]);
      break;
    case Plan::kNothing:
    case Plan::kLeave:
      break;
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (c.own[k].file.IsOpen()) c.own[k].file.Close();
    if (c.backup[k].file.IsOpen()) c.backup[k].file.Close();
  }
}

}  // namespace

int RecoverConferences(Packer& packer) {
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  if (conferenceCount > taldor::kLastConference) LookFailed(packer);
  // A main directory that can't be read would show as one without backups.
  if (dos::NamesIgnoringCase(packer.mainDirectory + taldor::kUsersFileName) < 0) LookFailed(packer);
  std::vector<std::unique_ptr<Conference>> conferences;
  std::vector<Conference*> work;
  int left = 0, raising = 0;
  for (int c = 0; c <= conferenceCount; ++c) {
    conferences.push_back(Look(packer, c));
    Conference& found = *conferences.back();
    if (found.plan == Plan::kNothing) continue;
    work.push_back(&found);
    left += found.plan == Plan::kLeave ? 1 : 0;
    // Conference 0 has no last-read numbers.
    raising += (found.plan == Plan::kFinish && found.deleteBelow > 0 && c > 0) ? 1 : 0;
  }
  ShowPlan(packer, work);
  if (work.empty()) {
    LogLine(packer, "Found no conferences left part way through a pack.");
    return 0;
  }
  if (static_cast<int>(work.size()) == left) return left;
  SetColor(packer, kWhite);
  if (!OperatorConfirms()) {
    SetColor(packer, kLightRed);
    LogLine(packer, "");
    LogLine(packer, "Recovery aborted");
    return left;
  }

  // From here a fatal error names every conference still left in backups.
  packer.reportBackups = !work.empty();

  // Everything that can be foreseen before the first change.
  std::vector<const dos::RecordFile*> held;
  std::vector<int> owners;  // 0 for the user file
  for (const Conference* c : work) {
    for (const FoundFile* f : {&c->own[0], &c->own[1], &c->own[2], &c->backup[0], &c->backup[1], &c->backup[2]}) {
      if (!f->file.IsOpen()) continue;
      held.push_back(&f->file);
      owners.push_back(1);
    }
  }
  if (raising > 0) {
    if (!packer.users.Open(packer.mainDirectory + taldor::kUsersFileName, taldor::kUserRecordSize,
                           dos::kOpenDenyAll))
      FatalError(packer, 6);
    held.push_back(&packer.users);
    owners.push_back(0);
  }
  const std::vector<std::size_t> holders = dos::FindOtherHolders(held);
  if (!holders.empty()) FatalError(packer, owners[holders.front()] == 0 ? 6 : 4);

  // The pointers first: until its last backup is gone, a finished conference
  // is found again and its pointers raised again, to the same number.
  for (const Conference* c : work) {
    ConferenceEntry& row = packer.table[static_cast<std::size_t>(c->number)];
    row.name = c->name;
    row.extension = c->extension;
    row.selected = c->number > 0 && c->plan == Plan::kFinish && c->deleteBelow > 0;
    row.deleteBelow = c->deleteBelow;
  }
  if (raising > 0) UpdateLastReadPointers(packer);
  for (Conference* c : work)
    if (c->plan != Plan::kLeave) Recover(packer, *c);
  packer.reportBackups = false;
  return left;
}

void RunRecovery(Packer& packer, int argc, char** argv) {
  OpenSession(packer);
  if (argc != 3) {
    dos::Diagnostic("molvarin: --recover takes one argument, the configuration file");
    FatalError(packer, 1);
  }
  ReadConfiguration(packer, argv[2]);
  WriteBanner(packer);
  TakeCopyBuffer(packer);
  const int left = RecoverConferences(packer);
  if (left > 0) {
    SetColor(packer, kLightRed);
    LogLine(packer, "");
    LogLine(packer, "RECOVERY NOT COMPLETE: " + NumberToText(left) + (left == 1 ? " conference" : " conferences") +
                        " left as found");
    LogLine(packer, "");
  }
  EndSession(packer, left > 0 ? kLeftAsFoundExit : 0);
}

}  // namespace molvarin
