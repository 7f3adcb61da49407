// molvarin --recover: every conference that a pack cut off by a power cut, a
// kill or a fatal error left behind is put back in order from what its files
// prove. New files that are a whole pack of the backups are kept and the pack
// finished; new files that are only the beginning of one are dropped and the
// backups renamed back, once the backups are seen to agree with each other;
// a conference whose files prove neither is left as it is, since its files
// may be the board's only copy of its messages, with a line saying what the
// operator can do. Backups that belong to no conference of the board are
// moved aside into MOLVARIN.SAV, never deleted, so that the board can go on.
//
// What a power cut leaves: a file whose data was not synced may come back
// empty, short, or with zeros where its data was, in units as small as a
// sector of 512 bytes; a directory operation not synced may or may not have
// happened. So a beginning of the pack is a file no longer than the pack's,
// each of whose sectors holds the pack's bytes, or the first of them and then
// zeros (written back before it was full), or only zeros; only a file equal
// to the pack byte for byte is the pack. A zero is suspect only where the
// pack's own byte is not zero.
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
// The reads of a comparison, and the smallest unit a power cut can leave
// unwritten (a disk's sector; a page or a file system's block is a whole
// number of them).
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kSector = 512;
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

enum class Plan { kNothing, kFinish, kUndo, kRenameBack, kFinishRename, kSetAside, kLeave };

constexpr const char* kSetAsideDirectory = "MOLVARIN.SAV";

struct Conference {
  int number = -1;  // -1: no conference of this board
  std::string extension, name;
  FoundFile own[kKinds], backup[kKinds];
  // A rename made as a link and an unlink, cut off between the two: the
  // backup name is a second name of the own file, dropped first. Where the
  // file system gives a link a node of its own, the two names are known
  // only by their bytes (copied).
  bool halfRenamed[kKinds] = {false, false, false};
  bool copied[kKinds] = {false, false, false};
  std::vector<std::string> strays;  // kSetAside: the backups' own names
  Plan plan = Plan::kNothing;
  std::int32_t deleteBelow = 0;  // when finishing; 0 raises nothing
  std::string finding;           // when left as found
  std::string next;              // and what the operator can do then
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

// A new file against what the pack writes to it, read a page at a time and
// judged a sector at a time.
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
    for (std::uint64_t sector = 0; sector < n; sector += kSector) {
      const std::uint64_t end = std::min(n, sector + kSector);
      std::uint64_t i = sector;
      while (i < end && mine[i] == theirs[i]) ++i;
      for (; i < end; ++i)
        if (mine[i] != 0) return Match::kNot;
    }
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
    // Within one record and one sector (the next may be lost), and up to
    // the last byte of data there: zeros after it may be lost as well.
    const std::uint64_t recordEnd =
        (at + first) / kRecordSize[kind] * kRecordSize[kind] + (kind == kHeaders ? kHeader : kClueBytes);
    const std::uint64_t sectorEnd = (first / kSector + 1) * kSector;
    std::uint64_t last = std::min({n, sectorEnd, first + kClueBytes, recordEnd - at});
    while (page[last - 1] == 0) --last;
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

// The files a conference had before the pack, each kind's backup where it
// is there and else its own file: what renaming back gives the board.
FoundFile& OriginalOf(Conference& c, Kind kind) { return c.backup[kind].there ? c.backup[kind] : c.own[kind]; }

std::string Base(Kind kind, bool backup);

// Before they are renamed back, the originals must agree with each other as
// the board's own files do: the index numbers those of the headers record
// for record as far as both go, and every header's text inside the text
// file. Else the pack could not have read them so, and a later pack stops.
bool OriginalsAgree(Packer& packer, Conference& c, std::string* why) {
  FoundFile& index = OriginalOf(c, kIndex);
  FoundFile& headers = OriginalOf(c, kHeaders);
  FoundFile& texts = OriginalOf(c, kTexts);
  const auto name = [&](Kind kind) { return Base(kind, c.backup[kind].there); };
  Stream numbers(packer, index, 0), records(packer, headers, 1);
  const std::uint64_t shared = std::min(IndexRecords(index), Headers(headers));
  for (std::uint64_t r = 0; r < Headers(headers); ++r) {
    taldor::MessageHeader header;
    records.Take(header.bytes.data(), kHeader);
    if (r < shared) {
      std::uint8_t number[kIndexRecord];
      numbers.Take(number, kIndexRecord);
      if (taldor::GetU16(number) != header.number()) {
        *why = name(kIndex) + " and " + name(kHeaders) + " don't agree record for record";
        return false;
      }
    }
    std::int32_t offset = 0;
    const std::uint64_t length = header.textLength();
    if (length > 0 && (!header.textOffset(&offset) || offset < 0 ||
                       static_cast<std::uint64_t>(offset) + length > texts.size)) {
      *why = "the text of record " + NumberToText(static_cast<std::int32_t>(r)) + " of " + name(kHeaders) +
             " lies outside " + name(kTexts);
      return false;
    }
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

// A sector of nothing but zeros from byte `from` on: data that may never
// have reached the disk, where nothing else proves the file (the index past
// the headers, whose numbers ascend and are never a run of zeros).
bool HasZeroSector(Packer& packer, FoundFile& f, std::uint64_t from) {
  Stream s(packer, f, 2);
  std::array<std::uint8_t, kSector> sector;
  from = (from + kSector - 1) / kSector * kSector;
  s.at = from;
  for (std::uint64_t at = from; at < f.size; at += kSector) {
    const std::uint64_t n = std::min(kSector, f.size - at);
    s.Take(sector.data(), n);
    if (std::all_of(sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(n),
                    [](std::uint8_t b) { return b == 0; }))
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

// What the operator can do about a conference left as found.
const char* const kNextKeepOwn = "Next: if its own files are whole, move PACK_M? into MOLVARIN.SAV";
const char* const kNextSave = "Next: copy the main directory, then see RECOVERY in man molvarin";
const char* const kNextTwins = "Next: keep only the board's own entry of that name, then run again";
const char* const kNextLink = "Next: remove the name that is not the board's file, then run again";

void LeaveAsFound(Conference& c, const std::string& finding, const char* next = kNextSave) {
  c.plan = Plan::kLeave;
  c.finding = finding;
  c.next = next;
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
  std::string why;
  if (!anyOwn) {
    if (!OriginalsAgree(packer, c, &why)) return LeaveAsFound(c, why);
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
    // A pack never keeps zero messages, the newest always stays; its index
    // may be empty (one that ends before the first kept record).
    if (whole && c.own[kHeaders].size > 0) {
      c.plan = Plan::kFinish;
      c.deleteBelow = LastDropped(packer, c, k);
      return;
    }
    beginning = true;
  }
  if (!beginning) return LeaveAsFound(c, NotMadeFrom(failed != kKinds ? failed : static_cast<Kind>(firstClued)));
  if (!OriginalsAgree(packer, c, &why)) return LeaveAsFound(c, why);
  c.plan = Plan::kUndo;
}

// The index backup gone and the header backup there: packing had synced its
// new files whole and was deleting the backups (PACK_MI, then PACK_MT, and
// PACK_ME once the users' numbers are synced). What is left proves them: the
// headers are compared with the pack of PACK_ME, the texts with that of
// PACK_MT while it is there, else by their size; the index agrees with the
// headers record for record, and past them holds no sector of zeros.
void DecideDeletesHalfDone(Packer& packer, Conference& c) {
  const std::string ownNames = Base(kIndex, false) + ", " + Base(kHeaders, false) + " and " + Base(kTexts, false);
  const bool textBackup = c.backup[kTexts].there;
  if (!OwnFilesAgree(packer, c, true)) return LeaveAsFound(c, ownNames + " don't agree");
  if (c.own[kHeaders].size == 0) return LeaveAsFound(c, Base(kHeaders, false) + " holds no message");
  const std::uint64_t kept = Headers(c.own[kHeaders]);
  if (HasZeroSector(packer, c.own[kIndex], kIndexRecord * kept))
    return LeaveAsFound(c, Base(kIndex, false) + " holds a sector of zeros: data that may never have been synced");
  const std::uint64_t m = Headers(c.backup[kHeaders]);
  const std::string notPack = ownNames + " are not the pack of the backups";
  if (kept >= m) return LeaveAsFound(c, notPack);
  const std::uint64_t k = m - kept;
  const OldHeaders old = ReadOldHeaders(packer, c);
  PackBytes headers(packer, c, old, kHeaders, k, 2);
  if (Compare(packer, c.own[kHeaders], headers, 3) != Match::kWhole) return LeaveAsFound(c, notPack);
  if (textBackup) {
    PackBytes texts(packer, c, old, kTexts, k, 2);
    if (Compare(packer, c.own[kTexts], texts, 3) != Match::kWhole) return LeaveAsFound(c, notPack);
  } else if (c.own[kTexts].size != old.before[m] - old.before[k]) {
    return LeaveAsFound(c, notPack);
  }
  c.plan = Plan::kFinish;
  c.deleteBelow = LastDropped(packer, c, k);
}

// Two files of the same bytes, read a page at a time.
bool SameBytes(Packer& packer, FoundFile& a, FoundFile& b) {
  if (a.size != b.size) return false;
  Stream x(packer, a, 0), y(packer, b, 1);
  std::array<std::uint8_t, kPage> one, other;
  for (std::uint64_t at = 0; at < a.size; at += kPage) {
    const std::uint64_t n = std::min(kPage, a.size - at);
    x.Take(one.data(), n);
    y.Take(other.data(), n);
    if (std::memcmp(one.data(), other.data(), n) != 0) return false;
  }
  return true;
}

// A rename by a link and an unlink cut off between the two, where the link
// is a node of its own (sshfs, mergerfs): one kind under both names with the
// same bytes and mode, each other kind under one name, as a rename leaves
// them. Dropping the backup name loses nothing, whatever made the two.
void FindCopiedRename(Packer& packer, Conference& c) {
  std::size_t both = kKinds;
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (c.halfRenamed[k]) return;
    if (!c.own[k].there && !c.backup[k].there) return;
    if (c.own[k].there && c.backup[k].there) {
      if (both != kKinds) return;
      both = k;
    }
  }
  // Two names of one file have one mode; a new file not yet complete has none.
  if (both == kKinds || c.own[both].mode != c.backup[both].mode || !SameBytes(packer, c.own[both], c.backup[both]))
    return;
  c.halfRenamed[both] = c.copied[both] = true;
  c.backup[both].there = false;
}

void Decide(Packer& packer, Conference& c) {
  FindCopiedRename(packer, c);
  bool allBackups = true, anyBackup = false, oneOfEach = true, allOwn = true, anyOwn = false, halfRenamed = false;
  for (std::size_t k = 0; k < kKinds; ++k) {
    allBackups = allBackups && c.backup[k].there;
    anyBackup = anyBackup || c.backup[k].there;
    oneOfEach = oneOfEach && c.own[k].there != c.backup[k].there;
    allOwn = allOwn && c.own[k].there;
    anyOwn = anyOwn || c.own[k].there;
    halfRenamed = halfRenamed || c.halfRenamed[k];
  }
  std::string why;
  if (allBackups) return DecideWithBackups(packer, c);
  // Only a rename's second name: dropped, the conference is as before.
  if (!anyBackup && allOwn && halfRenamed) {
    c.plan = Plan::kFinishRename;
    return;
  }
  // Fewer than three backups and no file of a kind twice: renaming was cut
  // off, before any new file was made.
  if (oneOfEach) {
    if (!OriginalsAgree(packer, c, &why)) return LeaveAsFound(c, why);
    c.plan = Plan::kRenameBack;
    return;
  }
  // Backups beside none of the conference's files: no pack leaves them so,
  // and nothing here is the board's to go on with.
  if (!anyOwn) {
    for (const FoundFile& f : c.backup)
      if (f.there) c.strays.push_back(f.spelling.empty() ? f.shown : f.spelling);
    c.plan = Plan::kSetAside;
    return;
  }
  if (!c.backup[kIndex].there && allOwn && c.backup[kHeaders].there) return DecideDeletesHalfDone(packer, c);
  // PACK_MT alone: the pack deletes it before PACK_ME, so no pack of this
  // program leaves it; nothing tells whether the files beside it are whole.
  if (!c.backup[kIndex].there && !c.backup[kHeaders].there && allOwn)
    return LeaveAsFound(c, Base(kTexts, true) + " alone beside " + Base(kIndex, false) + ", " + Base(kHeaders, false) +
                        " and " + Base(kTexts, false) + ": no state of a pack",
                 kNextKeepOwn);
  std::string there;
  for (std::size_t k = 0; k < kKinds; ++k)
    if (c.backup[k].there) there += std::string(there.empty() ? "" : ", ") + Base(static_cast<Kind>(k), true);
  for (std::size_t k = 0; k < kKinds; ++k)
    if (c.own[k].there) there += std::string(there.empty() ? "" : ", ") + Base(static_cast<Kind>(k), false);
  LeaveAsFound(c, "no state of a pack: " + there, allOwn ? kNextKeepOwn : kNextSave);
}

// What a conference's names hold, its files held from here to the end.
std::unique_ptr<Conference> OpenConferenceFiles(Packer& packer, int number) {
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
      LeaveAsFound(*c, "more than one entry is named " + f->shown + " but for case", kNextTwins);
      return c;
    }
    f->there = entries == 1;
  }
  // An earlier version renamed by a link and an unlink where the file system
  // refused to rename without replacing: cut off between the two, the own
  // name and the backup name of one kind are the only two names of one
  // file. Dropping the backup name finishes either rename (the pack's or a
  // recovery's back) and loses nothing.
  for (std::size_t k = 0; k < kKinds; ++k) {
    FoundFile& own = c->own[k];
    FoundFile& backup = c->backup[k];
    if (own.there && backup.there && dos::OnlyTwoNamesOfOneFile(own.name, backup.name)) {
      c->halfRenamed[k] = true;
      backup.there = false;
    }
  }
  // Any other name linked to another: whatever is done to one is done to
  // the other.
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j)
      if (files[i]->there && files[j]->there && dos::SameFile(files[i]->name, files[j]->name)) {
        LeaveAsFound(*c, files[i]->shown + " and " + files[j]->shown + " are one file, linked", kNextLink);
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
    if (!f->file.IsOpen()) continue;
    // Left as found: nothing of it is held. Else no buffers meanwhile.
    if (c->plan == Plan::kLeave) f->file.Close();
    else if (!f->file.ReleaseBuffer()) LookFailed(packer);
  }
  return c;
}

// Backups of an extension that is no conference of this board: whose they
// are and what they hold is not for this program to guess, so they are
// only moved aside, under their own names.
std::unique_ptr<Conference> Outside(const std::string& extension, const std::vector<std::string>& names) {
  auto c = std::make_unique<Conference>();
  c->extension = extension;
  c->name = "(not in the configuration)";
  std::string e;
  for (const std::string& name : names)
    if (taldor::PackBackupExtension(name, &e) && e == extension) c->strays.push_back(name);
  c->plan = Plan::kSetAside;
  return c;
}

std::string RowText(const Conference& c) {
  switch (c.plan) {
    case Plan::kFinish: return "packed, backups left: finish the pack";
    case Plan::kUndo: return "cut off while writing: back to the backups";
    case Plan::kRenameBack: return "cut off while renaming: rename them back";
    case Plan::kFinishRename: return "a rename cut off half way: finish it";
    case Plan::kSetAside: return "of no conference: set aside in MOLVARIN.SAV";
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
    if (c->plan == Plan::kLeave) {
      LogLine(packer, kIndent + c->finding);
      LogLine(packer, kIndent + c->next);
    }
    for (std::size_t k = 0; k < kKinds; ++k)
      if (c->halfRenamed[k] && c->plan != Plan::kLeave)
        LogLine(packer, kIndent + (c->copied[k] ? c->backup[k].shown + " holds the bytes of " + c->own[k].shown
                                                : c->own[k].shown + " is also named " + c->backup[k].shown) +
                            ": that name is dropped");
    if (c->plan == Plan::kFinish && c->deleteBelow > 0 && c->number > 0)
      LogLine(packer, kIndent + "last-read numbers below " + NumberToText(c->deleteBelow) + " are raised to it");
  }
  SetColor(packer, kLightGreen);
  LogLine(packer, "");
}

void Step(Packer& packer, const std::string& text) { LogLine(packer, kIndent + text); }

// The widest permission bits a kept file may get: those the board's other
// files have between them (USERS.DAT, and conference 0's files, which no
// pack touches); the owner's alone when none can be told.
std::uint32_t BoardModes(const Packer& packer) {
  std::uint32_t modes = 0, mode = 0;
  if (dos::ModeOf(packer.mainDirectory + taldor::kUsersFileName, &mode)) modes |= mode;
  for (const char* base : kOwnBase)
    if (dos::ModeOf(taldor::ConferenceFileName(packer.mainDirectory, base, taldor::ConferenceExtension(0)), &mode))
      modes |= mode;
  return modes != 0 ? modes : 0600;
}

// The new files of a finished conference on the disk with their final mode
// before anything relies on them: that of the backup proven to be each one's
// source, else that of the header backup, which every finished conference
// has and proves; never wider than the board's other files.
void SyncKept(Packer& packer, Conference& c, std::uint32_t boardModes) {
  for (std::size_t k = 0; k < kKinds; ++k) {
    FoundFile& own = c.own[k];
    const FoundFile& source = c.backup[k].there ? c.backup[k] : c.backup[kHeaders];
    const std::uint32_t mode = source.mode & boardModes;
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

// The backup name of a rename cut off half way dropped: the file keeps its
// own name.
void DropSecondName(Packer& packer, Conference& c, Kind k) {
  Step(packer, "Dropping " + c.backup[k].shown + (c.copied[k] ? ", the bytes of " : ", a second name of ") +
                   c.own[k].shown);
  if (c.backup[k].file.IsOpen()) c.backup[k].file.Close();  // only read
  if (!dos::DeleteFile(c.backup[k].name) || !dos::SyncDirectoryOf(c.backup[k].name)) ChangeFailed(packer);
  c.halfRenamed[k] = false;
}

// Each backup of no conference moved into MOLVARIN.SAV; false when one can't
// be (its name taken there, or MOLVARIN.SAV no directory), which leaves the
// rest as found.
bool SetAsideAll(Packer& packer, Conference& c) {
  for (std::size_t i = 0; i < c.strays.size(); ++i) {
    const std::string& name = c.strays[i];
    const dos::SetAsideOutcome outcome = dos::SetAside(packer.mainDirectory + name, kSetAsideDirectory);
    if (outcome == dos::SetAsideOutcome::kFailed) ChangeFailed(packer);
    if (outcome != dos::SetAsideOutcome::kMoved) {
      SetColor(packer, kLightRed);
      Step(packer, outcome == dos::SetAsideOutcome::kNameTaken
                       ? name + " LEFT AS FOUND: " + kSetAsideDirectory + " holds a file of that name"
                       : name + " LEFT AS FOUND: " + kSetAsideDirectory + " is not a directory");
      Step(packer, std::string("Next: move ") + kSetAsideDirectory + " out of the main directory, then run again");
      return false;
    }
    Step(packer, name + " set aside in " + kSetAsideDirectory);
  }
  return true;
}

// Carries out a conference's plan; false when it is left part way after all.
bool Recover(Packer& packer, Conference& c) {
  SetColor(packer, kYellow);
  LogLine(packer, "");
  LogLine(packer, "Now recovering " + PadRight(c.name, 31));
  SetColor(packer, kLightCyan);
  packer.reportBackups = true;
  for (Kind k : {kIndex, kHeaders, kTexts})
    if (c.halfRenamed[k]) DropSecondName(packer, c, k);
  bool done = true;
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
    case Plan::kSetAside:
      for (std::size_t k = 0; k < kKinds; ++k)
        if (c.backup[k].file.IsOpen()) c.backup[k].file.Close();
      done = SetAsideAll(packer, c);
      break;
    case Plan::kFinishRename:
    case Plan::kNothing:
    case Plan::kLeave:
      break;
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (c.own[k].file.IsOpen()) c.own[k].file.Close();
    if (c.backup[k].file.IsOpen()) c.backup[k].file.Close();
  }
  return done;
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
      conferences.push_back(OpenConferenceFiles(packer, c));
  for (const std::string& e : found)
    if (taldor::ConferenceOfExtension(packer.config, e) < 0) conferences.push_back(Outside(e, names));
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
  const std::uint32_t boardModes = finishing > 0 ? BoardModes(packer) : 0;
  for (Conference* c : work)
    if (c->plan == Plan::kFinish) SyncKept(packer, *c, boardModes);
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
    if (c->plan != Plan::kLeave && !Recover(packer, *c)) ++left;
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
