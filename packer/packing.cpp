#include <algorithm>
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

void CopyHeadersAndTexts(Packer& packer, const ConferenceFiles& names, std::uint64_t firstKept) {
  dos::RecordFile headerBackup, headers, textBackup, texts;
  if (!headerBackup.Open(names.headerBackup, taldor::kHeaderSize, dos::kOpenDenyAll))
    PackingFailed(packer);
  if (!headers.Create(names.headers, taldor::kHeaderSize)) PackingFailed(packer);
  if (!textBackup.Open(names.textBackup, taldor::kTextRecordSize, dos::kOpenDenyAll))
    PackingFailed(packer);
  if (!texts.Create(names.texts, taldor::kTextRecordSize)) PackingFailed(packer);

  headerBackup.Seek(firstKept);
  taldor::MessageHeader header;
  while (!headerBackup.Eof()) {
    if (!headerBackup.Read(header.bytes.data())) PackingFailed(packer);
    std::int32_t oldOffset = 0;
    if (!header.textOffset(&oldOffset))
      TextPositionTooLarge(names.headerBackup, headerBackup.Position() - 1);
    const bool positioned = oldOffset >= 0 && textBackup.Seek(static_cast<std::uint64_t>(oldOffset));
    const std::uint64_t newOffset = texts.SizeBytes();
    // The new position must itself be storable.
    if (newOffset > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      PackingFailed(packer);
    header.setTextOffset(static_cast<std::int32_t>(newOffset));
    if (!headers.Write(header.bytes.data()) || !positioned) PackingFailed(packer);
    CopyText(packer, textBackup, texts, header.textLength());
  }
  if (!headers.Sync() || !texts.Sync()) PackingFailed(packer);
  bool ok = headers.Close();
  ok = headerBackup.Close() && ok;
  ok = textBackup.Close() && ok;
  ok = texts.Close() && ok;
  if (!ok) PackingFailed(packer);
}

void PackConference(Packer& packer, const ConferenceEntry& row) {
  const std::int64_t before = FreeSpaceKB(packer);
  const ConferenceFiles names = NamesOf(packer, row.extension);
  const std::uint64_t firstKept = static_cast<std::uint64_t>(row.deleteCount) + 1;

  SetColor(packer, kYellow);
  LogLine(packer, "");
  LogLine(packer, "Now packing " + taldor::PadRight(row.name, 31));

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
