#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "console.h"
#include "dos_files.h"
#include "message_files.h"
#include "packer.h"
#include "text_utils.h"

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

void CopyIndex(Packer& packer, const ConferenceFiles& names, std::uint64_t firstKept) {
  dos::RecordFile backup, index;
  if (!backup.Open(names.indexBackup, taldor::kIndexRecordSize, dos::kOpenDenyAll))
    PackingFailed(packer);
  if (!index.Create(names.index, taldor::kIndexRecordSize)) PackingFailed(packer);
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
  // On disk before any backup is deleted.
  if (!index.Sync()) PackingFailed(packer);
  ok = backup.Close() && ok;
  ok = index.Close() && ok;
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

void CopyHeadersAndTexts(Packer& packer, const ConferenceFiles& names, std::uint64_t firstKept) {
  dos::RecordFile headerBackup, headers, textBackup, texts;
  if (!headerBackup.Open(names.headerBackup, taldor::kHeaderSize, dos::kOpenDenyAll))
    PackingFailed(packer);
  if (!headers.Create(names.headers, taldor::kHeaderSize)) PackingFailed(packer);
  if (!textBackup.Open(names.textBackup, taldor::kTextRecordSize, dos::kOpenDenyAll))
    PackingFailed(packer);
  if (!texts.Create(names.texts, taldor::kTextRecordSize)) PackingFailed(packer);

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
    if (tooLarge) TextPositionTooLarge(names.headerBackup, headerBackup.Position() - 1);
  }
  if (!headers.Sync() || !texts.Sync()) PackingFailed(packer);
  bool ok = headers.Close();
  ok = headerBackup.Close() && ok;
  ok = textBackup.Close() && ok;
  ok = texts.Close() && ok;
  if (!ok) PackingFailed(packer);
}

// Room asked for beyond the new files' own size: allocation rounding, the
// log, and other programs writing to the drive meanwhile.
std::uint64_t FreeSpaceMargin(std::uint64_t newBytes) {
  constexpr std::uint64_t kLeast = 1024 * 1024;
  return std::max(kLeast, newBytes / 100);
}

// Before any file is renamed: every kept header's text must lie inside the
// text file and the drive must hold the new files, so a corrupt header or a
// nearly full disk stops the run with the conference's files as they were.
void CheckConferenceBeforePacking(Packer& packer, const ConferenceFiles& names,
                                  std::uint64_t firstKept) {
  dos::RecordFile index, headers, texts;
  if (!index.Open(names.index, taldor::kIndexRecordSize, dos::kOpenDenyAll)) PackingFailed(packer);
  if (!headers.Open(names.headers, taldor::kHeaderSize, dos::kOpenDenyAll)) PackingFailed(packer);
  if (!texts.Open(names.texts, taldor::kTextRecordSize, dos::kOpenDenyAll)) PackingFailed(packer);
  const std::uint64_t textSize = texts.SizeBytes();
  std::uint64_t keptHeaders = 0, keptTextBytes = 0;
  if (!headers.Seek(firstKept)) PackingFailed(packer);
  taldor::MessageHeader header;
  while (!headers.Eof()) {
    if (!headers.Read(header.bytes.data())) PackingFailed(packer);
    std::int32_t offset = 0;
    if (!header.textOffset(&offset)) TextPositionTooLarge(names.headers, headers.Position() - 1);
    const std::uint64_t length = header.textLength();
    // A text of length 0 is never read, so its position only has to be one.
    if (offset < 0 || (length > 0 && static_cast<std::uint64_t>(offset) + length > textSize))
      PackingFailed(packer);
    ++keptHeaders;
    keptTextBytes += length;
  }
  const std::uint64_t indexRecords = index.RecordCount();
  const std::uint64_t keptIndex = indexRecords > firstKept ? indexRecords - firstKept : 0;
  const std::uint64_t newBytes = keptIndex * taldor::kIndexRecordSize +
                                 keptHeaders * taldor::kHeaderSize + keptTextBytes;
  bool ok = index.Close();
  ok = headers.Close() && ok;
  ok = texts.Close() && ok;
  if (!ok) PackingFailed(packer);
  // A drive that can't be queried is not refused.
  const std::int64_t free = dos::DiskFreeBytes(packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0]);
  if (free >= 0 && static_cast<std::uint64_t>(free) < newBytes + FreeSpaceMargin(newBytes))
    PackingFailed(packer);
}

void PackConference(Packer& packer, const ConferenceEntry& row) {
  const std::int64_t before = FreeSpaceKB(packer);
  const ConferenceFiles names = NamesOf(packer, row.extension);
  const std::uint64_t firstKept = static_cast<std::uint64_t>(row.deleteCount) + 1;

  SetColor(packer, kYellow);
  LogLine(packer, "");
  LogLine(packer, "Now packing " + taldor::PadRight(row.name, 31));

  CheckConferenceBeforePacking(packer, names, firstKept);

  SetColor(packer, kLightGreen);
  LogLine(packer, kIndent + "Making security backups");
  if (!dos::RenameFile(names.index, names.indexBackup)) PackingFailed(packer);
  if (!dos::RenameFile(names.headers, names.headerBackup)) PackingFailed(packer);
  if (!dos::RenameFile(names.texts, names.textBackup)) PackingFailed(packer);
  if (!dos::SyncDirectoryOf(names.index)) PackingFailed(packer);

  SetColor(packer, kLightCyan);
  LogLine(packer, kIndent + "Packing MINDEX." + row.extension);
  CopyIndex(packer, names, firstKept);
  LogLine(packer, kIndent + "Packing MESSAGE." + row.extension + " & MTEXT." + row.extension);
  CopyHeadersAndTexts(packer, names, firstKept);

  SetColor(packer, kLightRed);
  LogLine(packer, kIndent + "Removing backup files");
  // The new files' names are on disk before the old contents go.
  if (!dos::SyncDirectoryOf(names.index)) PackingFailed(packer);
  if (!dos::DeleteFile(names.indexBackup)) PackingFailed(packer);
  if (!dos::DeleteFile(names.headerBackup)) PackingFailed(packer);
  if (!dos::DeleteFile(names.textBackup)) PackingFailed(packer);
  if (!dos::SyncDirectoryOf(names.index)) PackingFailed(packer);

  const std::int64_t after = FreeSpaceKB(packer);
  SetColor(packer, kCyan);
  LogLine(packer, kIndent + NumberToText(after - before) + " KB freed");
}

}  // namespace

std::int64_t FreeSpaceKB(const Packer& packer) {
  const char drive = packer.mainDirectory.empty() ? 'C' : packer.mainDirectory[0];
  // An unknown count (-1) truncates to 0 KB.
  return dos::DiskFreeBytes(drive) / 1024;
}

void PackConferences(Packer& packer) {
  const std::int64_t start = FreeSpaceKB(packer);
  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    if (row.selected) PackConference(packer, row);
  }
  const std::int64_t end = FreeSpaceKB(packer);
  LogLine(packer, "");
  LogLine(packer, NumberToText(end - start) + " KB freed for all conferences");
  LogLine(packer, "");
}

}  // namespace molvarin
