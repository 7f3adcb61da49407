#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "console.h"
#include "diagnostics.h"
#include "dos_files.h"
#include "message_files.h"
#include "packer.h"
#include "text_utils.h"

namespace molvarin {

using taldor::NumberToText;
using taldor::PadLeft;
using taldor::PadRight;

namespace {

constexpr std::uint8_t kExcludedOptions = 0xC4;  // bits 2, 6 and 7
constexpr std::int32_t kLargestCountRule = 40000;
constexpr std::uint64_t kFewestDateRuleHeaders = 1000;  // this many or fewer: never packed
constexpr std::uint64_t kFirstScannedHeader = 2;

[[noreturn]] void AnalysisFailed(Packer& packer) { FatalError(packer, 2); }

taldor::DateOrder DateOfHeader(const taldor::MessageHeader& header) {
  return taldor::OrderOfDate(header.year(), header.month(), header.day());
}

// The date order as one number, for the scan's comparison: the key has six
// digits at most.
std::int64_t DayNumber(const taldor::DateOrder& order) {
  return static_cast<std::int64_t>(order.century) * 1000000 + order.key;
}

std::int64_t DayOfHeader(const std::uint8_t* header) {
  const unsigned year = header[taldor::kYearOffset], month = header[taldor::kMonthOffset],
                 day = header[taldor::kDayOffset];
  // The same number without the key's text when month and day take two
  // digits; the full year as FullYear gives it, without its branches.
  if ((month < 100) & (day < 100)) return std::int64_t{year + (year < 84 ? 2000u : 1900u)} * 10000 + month * 100 + day;
  return DayNumber(taldor::OrderOfDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)));
}

// How many headers from the first of count on are older than the cut-off:
// where the scan ends, or count when all are.
std::uint64_t OlderHeaders(const std::uint8_t* headers, std::uint64_t count, std::int64_t cutOffDay) {
  std::uint64_t older = 0;
  for (const std::uint8_t* header = headers; older < count && cutOffDay > DayOfHeader(header);
       header += taldor::kHeaderSize)
    ++older;
  return older;
}

void ApplyCountRule(Packer& packer, ConferenceEntry& row) {
  const std::int32_t maxMessages = packer.parameters.maxMessages;
  dos::RecordFile index;
  if (!index.Open(taldor::ConferenceFileName(packer.mainDirectory, taldor::kIndexBase, row.extension),
                  taldor::kIndexRecordSize, dos::kOpenDenyAll))
    AnalysisFailed(packer);
  row.indexSeen = index.Identity();
  // Two records, the first and the last: nothing around them.
  index.ReadScattered();
  const std::uint64_t n = index.RecordCount();
  if (n <= static_cast<std::uint64_t>(maxMessages)) {
    row.selected = false;
    index.Close();  // unchecked
    return;
  }
  std::uint8_t record[taldor::kIndexRecordSize];
  if (!index.Read(record)) AnalysisFailed(packer);
  row.firstNumber = taldor::GetU16(record);
  // A positioning that failed would leave the read at record 1.
  if (!index.Seek(n - 1) || !index.Read(record)) AnalysisFailed(packer);
  row.lastNumber = taldor::GetU16(record);
  if (!index.Close()) AnalysisFailed(packer);
  if (row.lastNumber - row.firstNumber > maxMessages) {
    row.deleteBelow = row.lastNumber - maxMessages;
    row.deleteCount = static_cast<std::int32_t>(n - static_cast<std::uint64_t>(maxMessages));
  } else {
    row.selected = false;
  }
}

void ApplyDateRule(Packer& packer, ConferenceEntry& row, const taldor::DateOrder& cutOff) {
  dos::RecordFile headers;
  if (!headers.Open(taldor::ConferenceFileName(packer.mainDirectory, taldor::kHeaderBase, row.extension),
                    taldor::kHeaderSize, dos::kOpenDenyAll))
    AnalysisFailed(packer);
  row.headersSeen = headers.Identity();
  if (headers.RecordCount() <= kFewestDateRuleHeaders) {
    // Even when the count rule chose it: with a date given, such a conference stays.
    row.selected = false;
    headers.Close();  // unchecked
    return;
  }
  // Most of the analysis is this loop: headers are looked at in place, as
  // many at a time as the read window holds. The scan reads on while the
  // header read last is older and the file goes on.
  if (!headers.Seek(kFirstScannedHeader)) AnalysisFailed(packer);
  const std::int64_t cutOffDay = DayNumber(cutOff);
  for (;;) {
    const std::uint8_t* scanned = nullptr;
    std::uint64_t count = 0;
    if (!headers.ReadViews(&scanned, &count)) AnalysisFailed(packer);
    const std::uint64_t older = OlderHeaders(scanned, count, cutOffDay);
    if (older < count) {
      // That header ended the scan: the position is just past it.
      const std::uint64_t unread = count - older - 1;
      if (unread > 0 && !headers.Seek(headers.Position() - unread)) AnalysisFailed(packer);
      break;
    }
    if (headers.Eof()) break;
  }
  taldor::MessageHeader header;
  // The header just before the one that ended the scan is the last to go.
  const std::uint64_t p = headers.Position() - 2;
  if (!headers.Seek(p) || !headers.Read(header.bytes.data())) AnalysisFailed(packer);
  if (!headers.Close()) AnalysisFailed(packer);
  const std::int32_t dateCount = static_cast<std::int32_t>(p);
  if (cutOff > DateOfHeader(header)) {
    if (row.deleteCount < dateCount || row.deleteCount == 0) {
      row.deleteCount = dateCount;
      row.deleteBelow = header.number();
      row.selected = true;
    }
  } else if (row.deleteCount == 0) {
    row.selected = false;
  }
}

std::string TableRow(const ConferenceEntry& row) {
  return PadRight(row.name, 32) + PadRight(PadLeft(NumberToText(row.deleteBelow), 6), 21) +
         PadLeft(NumberToText(row.deleteCount), 6);
}

}  // namespace

// Keys until Y or N in either case; the end of input answers N.
bool OperatorConfirms(bool* answered) {
  dos::WriteText("Continue [Y/N]: ");
  bool confirmed = false;
  if (answered != nullptr) *answered = true;
  for (;;) {
    std::uint8_t key = 0;
    if (!dos::ReadKey(&key)) {
      if (answered != nullptr) *answered = false;
      break;
    }
    if (key == 'Y' || key == 'y') {
      confirmed = true;
      break;
    }
    if (key == 'N' || key == 'n') break;
  }
  dos::WriteLineEnd();
  return confirmed;
}

bool AnalyzeConferences(Packer& packer) {
  SetColor(packer, kLightRed);
  LogLine(packer, "Analyzing conference system");
  LogLine(packer, "");
  SetColor(packer, kLightCyan);
  LogLine(packer, "Conference name   Delete below message   Messages to delete");
  LogLine(packer, std::string(59, '\xC4'));
  SetColor(packer, kLightGreen);

  // Packing or planning over a conference whose messages are partly only in
  // its backups would lose them: recovery puts it in order first.
  // The listing that start-up took serves, a moment old and nothing changed since.
  std::vector<std::string> names = std::move(packer.mainEntries);
  packer.mainEntries.clear();
  if (names.empty() && !dos::ListDirectory(packer.mainDirectory, &names)) AnalysisFailed(packer);
  if (!taldor::ConferencesWithBackups(names).empty()) {
    ReportLeftInBackups(packer);
    AnalysisFailed(packer);
  }

  const std::uint16_t conferenceCount = taldor::ConferenceCount(packer.config);
  // The table and the configuration record end at conference 225.
  if (conferenceCount > taldor::kLastConference) {
    dos::Diagnostic("molvarin: " + packer.configHostPath + " gives " + std::to_string(conferenceCount) +
                    " conferences, more than the " + std::to_string(taldor::kLastConference) + " its table holds");
    AnalysisFailed(packer);
  }
  const bool countRule = packer.parameters.maxMessages <= kLargestCountRule;
  taldor::DateOrder cutOff;
  const bool dateRule = packer.parameters.dateRuleGiven &&
                        taldor::OrderOfKey(packer.parameters.cutOffDate, &cutOff);

  std::uint16_t rowsShown = 0;
  for (int i = 1; i <= conferenceCount; ++i) {
    ConferenceEntry& row = packer.table[static_cast<std::size_t>(i)];
    row.deleteBelow = 0;
    row.deleteCount = 0;
    row.indexSeen = row.headersSeen = dos::FileIdentity{};
    row.name = taldor::ConferenceName(packer.config, i).substr(0, taldor::kConferenceNameMax);
    row.selected = (taldor::ConferenceOptions(packer.config, i) & kExcludedOptions) == 0;
    if (!row.selected) continue;
    row.extension = taldor::ConferenceExtension(i);
    if (countRule) ApplyCountRule(packer, row);
    if (dateRule) ApplyDateRule(packer, row, cutOff);
    if (row.selected) {
      LogLine(packer, TableRow(row));
      ++rowsShown;
    }
  }
  LogLine(packer, "");
  if (rowsShown == 0) {
    LogLine(packer, "Found no conferences to pack according to the given spesifications.");
    return false;
  }
  SetColor(packer, kWhite);
  return OperatorConfirms();
}

}  // namespace molvarin
