// molvarin --recover: every conference that a pack cut off by a power cut, a
// kill or a fatal error left behind is put back in order from what its files
// prove. New files that are a whole pack of the backups are kept and the pack
// finished; new files that are only the beginning of one are dropped and the
// backups renamed back; a conference whose files prove neither is left as it
// is, since its files may be the board's only copy of its messages.
//
// What a power cut leaves: a file whose data was not synced may come back
// empty, short, or with pages of zeros where its data was; a directory
// operation not synced may or may not have happened. So a beginning of the
// pack is a file no longer than the pack's, each of whose pages holds the
// pack's bytes, or the first of them and then zeros (a page written back
// before it was full), or only zeros.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "config_record.h"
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
constexpr std::uint64_t kRecordSize[kKinds] = {kIndexRecord, kHeader, 1};
// The unit in which the system writes a file's data back to the disk.
constexpr std::uint64_t kPage = 4096;
// Bytes of a new file's first data matched against the backups to find where
// the pack began, and the most beginnings that are then compared whole.
constexpr std::uint64_t kClueBytes = 16;
constexpr std::size_t kMostCandidates = 16;
constexpr std::uint64_t kLargestPosition = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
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
  std::uint32_t mode = 0;
};

enum class Plan { kNothing, kFinish, kUndo, kRenameBack, kLeave };

struct Conference {
  int number = -1;  // -1: no conference of this board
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

std::uint64_t IndexRecords(const FoundFile& f) { return f.size / kIndexRecord; }
std::uint64_t Headers(const FoundFile& f) { return f.size / kHeader; }

// The header backup as packing reads it: where each header's text lies, and
// how many text bytes the headers before it hold.
struct OldHeaders {
  std::vector<std::int64_t> offset;     // -1: packing stops at this header
  std::vector<std::uint64_t> before;    // one more entry than headers
  std::vector<std::uint64_t> nextStop;  // the first stopping header from here on
  std::uint64_t count = 0;
};

OldHeaders ReadOldHeaders(Packer& packer, Conference& c) {
  OldHeaders old;
  FoundFile& backup = c.backup[kHeaders];
  const FoundFile& texts = c.backup[kTexts];
  old.count = backup.there ? Headers(backup) : 0;
  old.offset.resize(old.count);
  old.before.resize(old.count + 1);
  old.nextStop.resize(old.count + 1);
  Stream s(packer, backup, 0);
  for (std::uint64_t r = 0; r < old.count; ++r) {
    taldor::MessageHeader header;
    s.Take(header.bytes.data(), kHeader);
    std::int32_t offset = 0;
    const std::uint64_t length = header.textLength();
    // As the check before packing would refuse it; without the text backup
    // only the place of each text is known.
    const bool placed = header.textOffset(&offset) && offset >= 0 &&
                        (!texts.there || length == 0 || static_cast<std::uint64_t>(offset) + length <= texts.size);
    old.offset[r] = placed ? offset : -1;
    old.before[r + 1] = old.before[r] + length;
  }
  old.nextStop[old.count] = old.count;
  for (std::uint64_t r = old.count; r-- > 0;) old.nextStop[r] = old.offset[r] < 0 ? r : old.nextStop[r + 1];
  return old;
}

// The bytes that packing the backups from record k on writes to one of the
// new files, produced in order or from any position on.
struct PackBytes {
  Packer& packer;
  const OldHeaders& old;
  Kind kind;
  std::uint64_t k;
  Stream source;          // the backup the bytes come from
  std::uint64_t end = 0;  // packing gets through headers [k, end)
  std::uint64_t total = 0;
  std::uint64_t at = 0;
  std::uint64_t text = 0;  // texts: the header whose text holds `at`
  std::uint64_t indexRecords = 0;

  PackBytes(Packer& p, Conference& c, const OldHeaders& o, Kind which, std::uint64_t first, int quarter)
      : packer(p),
        old(o),
        kind(which),
        k(first),
        source(p, c.backup[which], quarter),
        indexRecords(IndexRecords(c.backup[kIndex])) {
    Restart(first);
  }
  // The pack from record `first` on instead, from its first byte.
  void Restart(std::uint64_t first) {
    k = first;
    at = 0;
    text = k;
    if (kind == kIndex) {
      total = indexRecords > k ? kIndexRecord * (indexRecords - k) : 0;
      return;
    }
    end = k;
    total = 0;
    if (k >= old.count) return;  // nothing kept
    // A text position past the 32-bit range stops packing as well.
    const auto last =
        std::upper_bound(old.before.begin() + static_cast<std::ptrdiff_t>(k),
                         old.before.begin() + static_cast<std::ptrdiff_t>(old.count), old.before[k] + kLargestPosition);
    end = std::min<std::uint64_t>(old.nextStop[k], static_cast<std::uint64_t>(last - old.before.begin()));
    total = kind == kHeaders ? kHeader * (end - k) : old.before[end] - old.before[k];
  }
  // Packing wrote every header of the backup from k on.
  bool Whole() const { return kind == kIndex || end == old.count; }

  void Seek(std::uint64_t position) {
    at = position;
    if (kind != kTexts || position >= total) return;
    // The last header from k on whose text begins at or before the position.
    const auto after =
        std::upper_bound(old.before.begin() + static_cast<std::ptrdiff_t>(k),
                         old.before.begin() + static_cast<std::ptrdiff_t>(end), old.before[k] + position);
    text = static_cast<std::uint64_t>(after - old.before.begin()) - 1;
  }

  // Up to n bytes from `at` on; how many there were.
  std::uint64_t Next(std::uint8_t* into, std::uint64_t n) {
    n = at < total ? std::min(n, total - at) : 0;
    for (std::uint64_t done = 0; done < n;) {
      std::uint64_t piece = n - done;
      if (kind == kIndex) {
        source.at = kIndexRecord * k + at;
        source.Take(into + done, piece);
      } else if (kind == kHeaders) {
        const std::uint64_t r = k + at / kHeader, within = at % kHeader;
        taldor::MessageHeader header;
        source.at = kHeader * r;
        source.Take(header.bytes.data(), kHeader);
        header.setTextOffset(static_cast<std::int32_t>(old.before[r] - old.before[k]));
        piece = std::min(piece, kHeader - within);
        std::memcpy(into + done, header.bytes.data() + within, piece);
      } else {
        while (old.before[text + 1] - old.before[k] <= at) ++text;
        const std::uint64_t within = at - (old.before[text] - old.before[k]);
        piece = std::min(piece, old.before[text + 1] - old.before[k] - at);
        source.at = static_cast<std::uint64_t>(old.offset[text]) + within;
        source.Take(into + done, piece);
      }
      done += piece;
      at += piece;
    }
    return n;
  }
};

enum class Match { kWhole, kBeginning, kNot };

// A new file against what the pack writes to it, a page at a time.
Match Compare(Packer& packer, FoundFile& own, PackBytes& pack, int quarter) {
  Stream s(packer, own, quarter);
  std::array<std::uint8_t, kPage> mine, theirs;
  bool whole = true;
  pack.Seek(0);
  for (std::uint64_t at = 0; at < own.size; at += kPage) {
    const std::uint64_t n = std::min(kPage, own.size - at);
    if (pack.Next(theirs.data(), n) < n) return Match::kNot;  // longer than the pack
    s.Take(mine.data(), n);
    if (std::memcmp(mine.data(), theirs.data(), n) == 0) continue;
    whole = false;
    std::uint64_t i = 0;
    while (i < n && mine[i] == theirs[i]) ++i;
    for (; i < n; ++i)
      if (mine[i] != 0) return Match::kNot;
  }
  return whole && own.size == pack.total && pack.Whole() ? Match::kWhole : Match::kBeginning;
}

// A few bytes of a new file's first data, that only the pack from the right
// record on has there.
struct Clue {
  bool any = false;
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;
};

Clue FirstData(Packer& packer, FoundFile& own, Kind kind) {
  Clue clue;
  Stream s(packer, own, 1);
  std::array<std::uint8_t, kPage> page;
  for (std::uint64_t at = 0; at < own.size; at += kPage) {
    const std::uint64_t n = std::min(kPage, own.size - at);
    s.Take(page.data(), n);
    std::uint64_t first = 0;
    while (first < n && page[first] == 0) ++first;
    if (first == n) continue;
    // Up to the last byte of data in the page, and within one record.
    std::uint64_t last = n;
    while (page[last - 1] == 0) --last;
    const std::uint64_t recordEnd =
        (at + first) / kRecordSize[kind] * kRecordSize[kind] + (kind == kHeaders ? kHeader : kClueBytes);
    last = std::min({last, first + kClueBytes, recordEnd - at});
    clue.any = true;
    clue.at = at + first;
    clue.bytes.assign(page.begin() + static_cast<std::ptrdiff_t>(first),
                      page.begin() + static_cast<std::ptrdiff_t>(last));
    return clue;
  }
  return clue;
}

// Every k from 1 on (a pack always drops record 0) at which the pack holds
// the clues (or only that of one kind), up to the most compared; with no
// clue at all, 1, whose pack is the longest.
std::vector<std::uint64_t> Beginnings(Packer& packer, Conference& c, const OldHeaders& old, Clue clues[kKinds],
                                      std::size_t only = kKinds) {
  std::vector<std::uint64_t> found;
  bool anyClue = false;
  for (std::size_t kind = 0; kind < kKinds; ++kind) anyClue = anyClue || clues[kind].any;
  if (!anyClue) return {1};
  const auto used = [&](std::size_t kind) { return clues[kind].any && (only == kKinds || only == kind); };
  const std::uint64_t last = std::max(IndexRecords(c.backup[kIndex]), old.count);
  std::vector<std::unique_ptr<PackBytes>> packs;
  for (std::size_t kind = 0; kind < kKinds; ++kind)
    packs.push_back(
        used(kind) ? std::make_unique<PackBytes>(packer, c, old, static_cast<Kind>(kind), 1, static_cast<int>(kind))
                   : nullptr);
  std::vector<std::uint8_t> bytes(kClueBytes);
  for (std::uint64_t k = 1; k < last && found.size() < kMostCandidates; ++k) {
    bool fits = true;
    for (std::size_t kind = 0; kind < kKinds && fits; ++kind) {
      const Clue& clue = clues[kind];
      if (!used(kind)) continue;
      PackBytes& pack = *packs[kind];
      pack.Restart(k);
      pack.Seek(clue.at);
      fits = pack.Next(bytes.data(), clue.bytes.size()) == clue.bytes.size() &&
             std::memcmp(bytes.data(), clue.bytes.data(), clue.bytes.size()) == 0;
    }
    if (fits) found.push_back(k);
  }
  return found;
}

// The index and header backups agree record for record as far as both go,
// as a board's own two files do.
bool BackupsAgree(Packer& packer, Conference& c) {
  Stream numbers(packer, c.backup[kIndex], 0), records(packer, c.backup[kHeaders], 1);
  const std::uint64_t shared = std::min(IndexRecords(c.backup[kIndex]), Headers(c.backup[kHeaders]));
  for (std::uint64_t r = 0; r < shared; ++r) {
    std::uint8_t number[kIndexRecord], header[kIndexRecord];
    numbers.Take(number, kIndexRecord);
    records.at = kHeader * r;
    records.Take(header, kIndexRecord);
    if (taldor::GetU16(number) != taldor::GetU16(header)) return false;
  }
  return true;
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

// A page (or the last, short one) of nothing but zeros: data that never
// reached the disk, as no index, header file or text run holds.
bool HasZeroPage(Packer& packer, FoundFile& f) {
  Stream s(packer, f, 2);
  std::array<std::uint8_t, kPage> page;
  for (std::uint64_t at = 0; at < f.size; at += kPage) {
    const std::uint64_t n = std::min(kPage, f.size - at);
    s.Take(page.data(), n);
    if (std::all_of(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; }))
      return true;
  }
  return false;
}

std::uint16_t HeaderNumber(Packer& packer, FoundFile& f, std::uint64_t record) {
  Stream s(packer, f, 0);
  s.at = kHeader * record;
  std::uint8_t number[2];
  s.Take(number, 2);
  return taldor::GetU16(number);
}

// The number of the last header the pack dropped, the header backup's record
// just before the kept ones.
std::int32_t LastDropped(Packer& packer, Conference& c, std::uint64_t k) {
  const std::uint64_t before = std::min(k, Headers(c.backup[kHeaders]));
  return before == 0 ? 0 : HeaderNumber(packer, c.backup[kHeaders], before - 1);
}

// Without the header backup: one below the first kept message.
std::int32_t BelowFirstKept(Packer& packer, Conference& c) { return HeaderNumber(packer, c.own[kHeaders], 0) - 1; }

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

std::string NotMadeFrom(Kind kind) {
  const std::string from = kind == kIndex     ? Base(kIndex, true)
                           : kind == kHeaders ? Base(kHeaders, true)
                                              : Base(kHeaders, true) + " and " + Base(kTexts, true);
  return Base(kind, false) + " is not made from " + from;
}

// All three backups there: packing had moved every file aside, so each of
// the conference's own names holds a new file, whole or in part, or nothing.
// Packing flushes the new files only once all three are written, so after a
// power cut any of them may be missing, empty, short or zero in part, the
// index as well as the others: where the pack began (k) is found from
// whichever new file holds data, and each is then compared with the pack.
void DecideWithBackups(Packer& packer, Conference& c) {
  bool anyOwn = false, allOwn = true;
  for (const FoundFile& f : c.own) {
    anyOwn = anyOwn || f.there;
    allOwn = allOwn && f.there;
  }
  if (!anyOwn) {
    c.plan = Plan::kRenameBack;
    return;
  }
  const OldHeaders old = ReadOldHeaders(packer, c);
  Clue clues[kKinds];
  for (std::size_t kind = 0; kind < kKinds; ++kind)
    if (c.own[kind].there) clues[kind] = FirstData(packer, c.own[kind], static_cast<Kind>(kind));
  std::vector<std::uint64_t> beginnings = Beginnings(packer, c, old, clues);
  // None fits them all: the first file with data tells where the pack began,
  // and comparing the others then shows which is not of it.
  std::size_t firstClued = 0;
  while (firstClued < kKinds && !clues[firstClued].any) ++firstClued;
  if (beginnings.empty()) beginnings = Beginnings(packer, c, old, clues, firstClued);
  bool beginning = false;
  Kind failed = kKinds;
  for (const std::uint64_t k : beginnings) {
    bool fits = true, whole = allOwn;
    for (std::size_t kind = 0; kind < kKinds && fits; ++kind) {
      if (!c.own[kind].there) continue;
      PackBytes pack(packer, c, old, static_cast<Kind>(kind), k, 2);
      const Match match = Compare(packer, c.own[kind], pack, 3);
      fits = match != Match::kNot;
      whole = whole && match == Match::kWhole;
      if (!fits && failed == kKinds) failed = static_cast<Kind>(kind);
    }
    if (!fits) continue;
    // A pack never keeps zero messages: the newest always stays.
    if (whole && c.own[kIndex].size > 0 && c.own[kHeaders].size > 0) {
      c.plan = Plan::kFinish;
      c.deleteBelow = LastDropped(packer, c, k);
      return;
    }
    beginning = true;
  }
  if (!beginning) return Leave(c, NotMadeFrom(failed != kKinds ? failed : static_cast<Kind>(firstClued)));
  // Without data in the new index nothing ties the index backup to the
  // header backup but the board's own rule: renamed back, they must agree.
  if (!clues[kIndex].any && !BackupsAgree(packer, c))
    return Leave(c, Base(kIndex, true) + " and " + Base(kHeaders, true) + " don't agree record for record");
  c.plan = Plan::kUndo;
}

// The index backup gone, the others partly: packing had synced its new
// files whole and was deleting the backups. Only what is left proves them:
// the headers and texts are compared with their backups where those are
// there; the index beyond the header backup, and a file whose backup is
// gone, are proven by agreeing with the other new files (each text right
// after the one before, the index numbers those of the headers) and by
// holding no page of zeros. With only the text backup left nothing tells
// where a text lay in it, so the texts are not compared.
void DecideDeletesHalfDone(Packer& packer, Conference& c) {
  const std::string ownNames = Base(kIndex, false) + ", " + Base(kHeaders, false) + " and " + Base(kTexts, false);
  const bool headerBackup = c.backup[kHeaders].there, textBackup = c.backup[kTexts].there;
  if (!OwnFilesAgree(packer, c, !headerBackup)) return Leave(c, ownNames + " don't agree");
  if (c.own[kIndex].size == 0 || c.own[kHeaders].size == 0) return Leave(c, ownNames + " hold no message");
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    const bool compared = (kind == kHeaders && headerBackup) || (kind == kTexts && headerBackup && textBackup);
    if (!compared && HasZeroPage(packer, c.own[kind]))
      return Leave(
          c, Base(static_cast<Kind>(kind), false) + " holds a page of zeros: data that may never have been synced");
  }
  if (!headerBackup) {
    c.plan = Plan::kFinish;
    c.deleteBelow = BelowFirstKept(packer, c);
    return;
  }
  const std::uint64_t m = Headers(c.backup[kHeaders]);
  const std::uint64_t kept = Headers(c.own[kHeaders]);
  const std::string notPack = ownNames + " are not the pack of the backups";
  if (kept >= m) return Leave(c, notPack);
  const std::uint64_t k = m - kept;
  const OldHeaders old = ReadOldHeaders(packer, c);
  PackBytes headers(packer, c, old, kHeaders, k, 2);
  if (Compare(packer, c.own[kHeaders], headers, 3) != Match::kWhole) return Leave(c, notPack);
  if (textBackup) {
    PackBytes texts(packer, c, old, kTexts, k, 2);
    if (Compare(packer, c.own[kTexts], texts, 3) != Match::kWhole) return Leave(c, notPack);
  } else if (c.own[kTexts].size != old.before[m] - old.before[k]) {
    return Leave(c, notPack);
  }
  c.plan = Plan::kFinish;
  c.deleteBelow = LastDropped(packer, c, k);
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

// What a conference's names hold, its files held from here to the end.
std::unique_ptr<Conference> Look(Packer& packer, int number) {
  auto c = std::make_unique<Conference>();
  c->number = number;
  c->extension = taldor::ConferenceExtension(number);
  c->name = taldor::ConferenceName(packer.config, number).substr(0, taldor::kConferenceNameMax);
  std::vector<FoundFile*> files;
  for (std::size_t k = 0; k < kKinds; ++k) {
    c->own[k].name = taldor::ConferenceFileName(packer.mainDirectory, kOwnBase[k], c->extension);
    c->backup[k].name = taldor::ConferenceFileName(packer.mainDirectory, kBackupBase[k], c->extension);
    c->own[k].shown = Shown(*c, static_cast<Kind>(k), false);
    c->backup[k].shown = Shown(*c, static_cast<Kind>(k), true);
    files.push_back(&c->own[k]);
    files.push_back(&c->backup[k]);
  }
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
  // A name linked to another: whatever is done to one is done to the other.
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j)
      if (files[i]->there && files[j]->there && dos::SameFile(files[i]->name, files[j]->name)) {
        Leave(*c, files[i]->shown + " and " + files[j]->shown + " are one file, linked");
        return c;
      }
  for (std::size_t k = 0; k < kKinds; ++k) {
    for (FoundFile* f : {&c->own[k], &c->backup[k]}) {
      if (!f->there) continue;
      // A new file cut off before it was complete has no permission bits.
      const bool opened =
          f == &c->own[k] ? f->file.OpenUnfinished(f->name, 1) : f->file.Open(f->name, 1, dos::kOpenDenyAll);
      if (!opened) LookFailed(packer);
      f->size = f->file.SizeBytes();
      dos::FileAttributes attributes;
      if (!f->file.ReadAttributes(&attributes)) LookFailed(packer);
      f->spelling = attributes.name;
      f->mode = attributes.mode;
    }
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

// Backups of an extension that is no conference of this board: whose they
// are and what they hold is not for this program to guess.
std::unique_ptr<Conference> Outside(Packer& packer, const std::string& extension) {
  auto c = std::make_unique<Conference>();
  c->extension = extension;
  c->name = "(not in the configuration)";
  Leave(*c, "no conference of this board, whose last is " + NumberToText(taldor::ConferenceCount(packer.config)) +
                ": not looked at");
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

// The new files of a finished conference on the disk with their final mode,
// that of the files they replace, before anything relies on them.
void SyncKept(Packer& packer, Conference& c) {
  std::uint32_t anyMode = 0;
  for (const FoundFile& f : c.backup)
    if (f.there) anyMode = f.mode;
  for (std::size_t k = 0; k < kKinds; ++k) {
    FoundFile& own = c.own[k];
    const std::uint32_t mode = c.backup[k].there ? c.backup[k].mode : own.mode != 0 ? own.mode : anyMode;
    if ((own.mode != mode && !own.file.GiveMode(mode)) || !own.file.Sync()) ChangeFailed(packer);
    own.mode = mode;
  }
}

// Each change reaches the disk before the next, so a recovery cut off at
// any point, by a kill or a power cut, leaves a state the next one knows.
void Remove(Packer& packer, FoundFile& f) {
  Step(packer, "Removing " + f.shown);
  f.file.Close();  // only read
  if (!dos::DeleteFile(f.name) || !dos::SyncDirectoryOf(f.name)) ChangeFailed(packer);
  f.there = false;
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
      // The header backup last: while it is there, a recovery cut off here
      // finds the same number to raise last-read pointers to.
      for (Kind k : {kIndex, kTexts, kHeaders})
        if (c.backup[k].there) Remove(packer, c.backup[k]);
      break;
    case Plan::kUndo:
      // The partial files go first, as their names are wanted back; the
      // originals stay whole under the backup names meanwhile, and from the
      // end what is left is still a beginning of the pack.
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
  // Every backup name of the main directory, whatever conference it names.
  std::vector<std::string> names;
  if (!dos::ListDirectory(packer.mainDirectory, &names)) LookFailed(packer);
  std::vector<std::string> found = taldor::ConferencesWithBackups(names);
  std::sort(found.begin(), found.end());
  std::vector<std::unique_ptr<Conference>> conferences;
  for (int c = 0; c <= conferenceCount; ++c)
    if (std::find(found.begin(), found.end(), taldor::ConferenceExtension(c)) != found.end())
      conferences.push_back(Look(packer, c));
  for (const std::string& e : found)
    if (taldor::ConferenceOfExtension(packer.config, e) < 0) conferences.push_back(Outside(packer, e));
  std::vector<Conference*> work;
  int left = 0, raising = 0, finishing = 0;
  for (const auto& c : conferences) {
    work.push_back(c.get());
    left += c->plan == Plan::kLeave ? 1 : 0;
    finishing += c->plan == Plan::kFinish ? 1 : 0;
    // Conference 0 has no last-read numbers.
    raising += (c->plan == Plan::kFinish && c->deleteBelow > 0 && c->number > 0) ? 1 : 0;
  }
  ShowPlan(packer, work);
  if (work.empty()) {
    LogLine(packer, "Found no conferences left part way through a pack.");
    return 0;
  }
  if (static_cast<int>(work.size()) == left) return left;
  SetColor(packer, kWhite);
  bool answered = true;
  if (!OperatorConfirms(&answered)) {
    packer.recoveryDeclined = answered;
    packer.recoveryUnanswered = !answered;
    SetColor(packer, kLightRed);
    LogLine(packer, "");
    LogLine(packer, "Recovery aborted");
    // Every conference found is still part way.
    return static_cast<int>(work.size());
  }

  // From here a fatal error names every conference still left in backups.
  packer.reportBackups = true;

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
                           dos::kOpenDenyAll) ||
        !packer.users.SoleName())
      FatalError(packer, 6);
    held.push_back(&packer.users);
    owners.push_back(0);
  }
  const std::vector<std::size_t> holders = dos::FindOtherHolders(held);
  if (!holders.empty()) FatalError(packer, owners[holders.front()] == 0 ? 6 : 4);

  // The files kept and their names on the disk before any last-read number
  // is raised and before any backup goes: else a power cut could leave the
  // raised numbers over the originals, or neither the originals nor the pack.
  for (Conference* c : work)
    if (c->plan == Plan::kFinish) SyncKept(packer, *c);
  if (finishing > 0 && !dos::SyncDirectoryOf(packer.mainDirectory + taldor::kUsersFileName)) ChangeFailed(packer);

  // The pointers next: until its last backup is gone, a finished conference
  // is found again and its pointers raised again, to the same number.
  for (const Conference* c : work) {
    if (c->number < 0) continue;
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
  // Any conference still part way, for whatever reason, is told by the exit
  // status, so that a script starts no board half packed.
  const int left = RecoverConferences(packer);
  if (left > 0) {
    SetColor(packer, kLightRed);
    LogLine(packer, "");
    const std::string conferences = NumberToText(left) + (left == 1 ? " conference" : " conferences");
    if (packer.recoveryDeclined || packer.recoveryUnanswered)
      LogLine(packer, std::string("RECOVERY NOT COMPLETE: ") + (packer.recoveryDeclined ? "declined" : "not answered") +
                          ", " + conferences + " still part way through a pack");
    else
      LogLine(packer, "RECOVERY NOT COMPLETE: " + conferences + " left as found");
    LogLine(packer, "");
  }
  EndSession(packer, left > 0 ? kLeftAsFoundExit : 0);
}

}  // namespace molvarin
