/*
 * Runs one packing session from the command line to exit, keeping its state in a single Packer.
 * StartSession opens the log, reads the configuration and parses the date or count rule; RunPacker
 * then takes the copy buffer and goes through analysis, packing, the users' update and the removal
 * of header backups. Later steps rely on what earlier ones left in Packer, so their order matters.
 * A step that fails goes to FatalError, which first lets pending work settle, then shows the
 * numbered message and ends the program.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_record.h"
#include "console.h"
#include "diagnostics.h"
#include "dos_files.h"
#include "fatal_errors.h"
#include "memory.h"
#include "message_files.h"
#include "packer.h"
#include "text_utils.h"

namespace molvarin {

using taldor::NumberToText;
using taldor::TextToNumber;

void SetColor(Packer& packer, int color) {
  packer.color = color;
  dos::SetTextColor(color);
}

void LogLine(Packer& packer, std::string_view text) {
  text = text.substr(0, 80);
  // Error 3 is marked for the screen only, so its message lines don't come back here to a log that
  // has just failed.
  if (!packer.sessionLog.WriteLine(text)) FatalError(packer, 3);
  dos::WriteLine(text);
}

bool ReportLeftInBackups(const Packer& packer) {
  std::vector<std::string> names;
  if (!dos::ListDirectory(packer.mainDirectory, &names)) return false;
  const std::string recover = "; run molvarin --recover " + packer.parameters.configPath;
  const std::vector<std::string> left = taldor::ConferencesWithBackups(names);
  auto say = [&packer, &recover](const std::string& e) {
    const std::string called = "molvarin: " + dos::ForPeople(taldor::ConferenceCalled(packer.config, e));
    const int c = taldor::ConferenceOfExtension(packer.config, e);
    // What this run did to it tells which; else recovery will find out.
    const HeldConference* held = c > 0 ? packer.held[static_cast<std::size_t>(c)].get() : nullptr;
    // The order of the tests matters: a refused conference may have complete new files, yet its
    // backups are what counts, so it must fall through to the "put it back" line.
    if (held != nullptr && held->written && !held->refused)
      dos::Diagnostic(called + " is complete, its backups not all removed" + recover + " to finish it");
    else if (held != nullptr && held->reached > 0)
      dos::Diagnostic(called + " is left in its backups" + recover + " to put it back");
    else
      dos::Diagnostic(called + " is left part way through a pack" + recover);
  };
  // A run stopped part way also names each conference it packed, among
  // those left, in the order of their numbers (those left of other numbers after).
  std::size_t next = 0;
  for (int c = 1; packer.stoppedPacking && c <= taldor::kLastConference; ++c) {
    const HeldConference* held = packer.held[static_cast<std::size_t>(c)].get();
    if (held == nullptr || !held->packed) continue;
    const std::string e = packer.table[static_cast<std::size_t>(c)].extension;
    // A packed conference can still have its header backup; it is then in left and say reports it,
    // not the line below.
    if (std::find(left.begin(), left.end(), e) != left.end()) continue;
    for (; next < left.size(); ++next) {
      const int n = taldor::ConferenceOfExtension(packer.config, left[next]);
      // Merges two lists by number. With 2 and 5 left and 3 packed, c = 3 says 2, stops at 5, then
      // reports 3; the loop at the end says 5. A negative number also stops here and waits for
      // that loop.
      if (n < 0 || n > c) break;
      say(left[next]);
    }
    dos::Diagnostic("molvarin: " + dos::ForPeople(taldor::ConferenceCalled(packer.config, e)) +
                    " is complete, packed and its backups removed");
  }
  for (; next < left.size(); ++next) say(left[next]);
  return true;
}

void FatalError(Packer& packer, std::uint8_t number) {
  // What failed, before the work behind is waited for (its own failure is
  // said there): not for a main directory without its drive, nor for memory.
  if (number != 5 && number != 7) dos::ReportLastFailure();
  // Must come before the backups are reported, since it can still finish conferences already
  // written and so change what is left.
  SettleWorkBehind(packer);
  // The causes said meanwhile, right above the error.
  dos::ReleaseDiagnostics();
  dos::WriteLineEnd();
  dos::WriteLine("Error #" + NumberToText(number) + "! (See the manual MOLVARIN.DOC for information!)");
  for (const FatalErrorText& error : kFatalErrors) {
    if (error.number != number) continue;
    for (const char* line : error.lines) {
      // Unused entries are null. Error 1 fills all four, and there the array's end stops the loop;
      // its empty string is a blank line, not an end.
      if (line == nullptr) break;
      if (error.toLog) LogLine(packer, line);
      else dos::WriteLine(line);
    }
    if (number == 5) LogLine(packer, "For example C:\\" + packer.mainDirectory);
  }
  // Covers a conference between its first rename and its deletes, header backups still waiting for
  // the users' update, and a stopped run, which names even the conferences it completed.
  if (!packer.conferencesInProgress.empty() || packer.reportBackups || packer.stoppedPacking)
    ReportLeftInBackups(packer);
  SetColor(packer, kLightGrey);
  dos::WriteLineEnd();
  dos::WriteText("Any key: ");
  std::uint8_t key;
  dos::ReadKey(&key);
  dos::WriteLineEnd();
  dos::WriteLineEnd();
  packer.sessionLog.Close();
  dos::ExitProgram(1);
}

void TextPositionTooLarge(const std::string& file, std::uint64_t record) {
  dos::Diagnostic("molvarin: the text position in record " + std::to_string(record) + " of " + file +
                  " is too large to convert");
  dos::ExitProgram(207);
}

namespace {

// Both ends are accepted. kNoCountRule, 65535, lies outside the range, so a typed count can't be
// mistaken for "no rule".
bool AcceptedCount(std::int32_t count) { return count >= 1000 && count <= 40000; }

// yymmdd of a date's key, with its leading zeros.
std::string KeyText(const taldor::DateOrder& date) {
  std::string digits = std::to_string(date.key);
  // A key of 30305 has five digits and becomes 030305. The size test keeps the unsigned
  // subtraction from wrapping when there are more than six.
  return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

// The same day one year before today, on the full date.
taldor::DateOrder CutOffLimit() {
  dos::ClockReading today = dos::ReadClock();
  // Years count from 1900 and aren't cut to two digits: in 2024 the year passed is 123.
  return taldor::OrderOfDate(today.year - 1 - 1900, today.month, today.day);
}

}  // namespace

bool ParseRunArguments(std::string_view second, std::optional<std::string_view> third,
                       const taldor::DateOrder& limit, RunParameters* parameters, std::string* refusal) {
  auto refuse = [refusal](std::string_view argument, std::string_view why) {
    if (refusal) *refusal = std::string(argument) + ": " + std::string(why);
    return false;
  };
  if (!second.empty() && (second[0] == 'D' || second[0] == 'd')) {
    // For a lone D, position 1 equals the length, so substr gives an empty text instead of
    // throwing.
    parameters->cutOffDate = std::string(second.substr(1, 6));
    taldor::DateOrder cutOff;
    if (!taldor::OrderOfKey(parameters->cutOffDate, &cutOff))
      return refuse(second, "the date must be D followed by six digits yymmdd");
    // The limit itself is accepted; only a later day is refused.
    if (cutOff > limit) return refuse(second, "the date must not be later than D" + KeyText(limit) + ", a year ago today");
    parameters->dateRuleGiven = true;
  } else {
    parameters->maxMessages = TextToNumber(second);
    if (!AcceptedCount(parameters->maxMessages)) return refuse(second, "COUNT must be 1000 to 40000");
  }
  if (third) {
    // After a date this adds a count rule. After a count it replaces it: 2000 3000 leaves 3000,
    // though both must be in range.
    parameters->maxMessages = TextToNumber(*third);
    if (!AcceptedCount(parameters->maxMessages)) return refuse(*third, "COUNT must be 1000 to 40000");
  }
  return true;
}

void ReadConfiguration(Packer& packer, const char* argument) {
  packer.parameters.configPath = argument;
  packer.configHostPath = dos::ConfigArgumentPath(packer.parameters.configPath);
  {
    dos::RecordFile configFile;
    if (!configFile.OpenHost(packer.configHostPath, taldor::kConfigRecordSize, dos::kOpenDenyAll))
      FatalError(packer, 1);
    if (!configFile.Read(packer.config.bytes.data())) FatalError(packer, 1);
    configFile.Close();
  }
  packer.mainDirectory = taldor::MainDirectory(packer.config);
  char drive = packer.mainDirectory.empty() ? '\0' : packer.mainDirectory[0];
  bool driveLetter = (drive >= 'C' && drive <= 'Z') || (drive >= 'c' && drive <= 'z');
  // Drives A and B are refused too. Past this point the directory isn't empty, which packing needs
  // when it takes the first character as the drive.
  if (!driveLetter) FatalError(packer, 5);
  packer.mainDirectory = taldor::UpCaseText(packer.mainDirectory).substr(0, taldor::kMainDirectoryMax);
  dos::InferDriveRoot(packer.configHostPath, packer.mainDirectory);
  // Nothing is in the log yet: a log that is one of the board's files under
  // another name is refused before the first line.
  if (!packer.sessionLog.IsNoneOf(packer.mainDirectory, packer.configHostPath, &packer.mainEntries))
    FatalError(packer, 3);
}

void ReadRunParameters(Packer& packer, int argc, char** argv) {
  int arguments = argc - 1;
  // The syntax screen says what a command line is; the line on standard
  // error says which part of this one was refused.
  if (arguments < 2 || arguments > 3) {
    dos::Diagnostic("molvarin: " + std::to_string(arguments) + (arguments == 1 ? " argument" : " arguments") +
                    ": give CONFIG Dyymmdd [COUNT] or CONFIG COUNT [COUNT]");
    FatalError(packer, 1);
  }
  // Read before the rule is parsed, so a bad configuration file is reported ahead of a bad date or
  // count.
  ReadConfiguration(packer, argv[1]);

  std::optional<std::string_view> third;
  if (arguments == 3) third = argv[3];
  std::string refusal;
  if (!ParseRunArguments(argv[2], third, CutOffLimit(), &packer.parameters, &refusal)) {
    dos::Diagnostic("molvarin: " + refusal);
    FatalError(packer, 1);
  }
}

void OpenSession(Packer& packer) {
  dos::ConsoleStart(true);
  dos::ClearScreen();
  // Appending is tried first so that an existing log keeps its earlier sessions.
  if (!packer.sessionLog.OpenAppend(kLogName) && !packer.sessionLog.Create(kLogName))
    FatalError(packer, 3);
  // Must run before ReadConfiguration, whose configPath it would otherwise wipe.
  packer.parameters = RunParameters{};
}

void WriteBanner(Packer& packer) {
  // 0xC4 is the horizontal line of the PC character set.
  const std::string rule(47, '\xC4');
  SetColor(packer, kYellow);
  LogLine(packer, rule);
  SetColor(packer, kLightGreen);
  LogLine(packer, "Molvarin session started " + taldor::DateStamp() + " at " + taldor::TimeStamp());
  SetColor(packer, kYellow);
  LogLine(packer, rule);
  LogLine(packer, "");
}

void StartSession(Packer& packer, int argc, char** argv) {
  OpenSession(packer);
  ReadRunParameters(packer, argc, argv);
  // Last, so a refused command line leaves no banner in the log.
  WriteBanner(packer);
}

void TakeCopyBuffer(Packer& packer) {
  // CopyIndex reads blocks of 40000 bytes into this buffer, so it can't be made smaller than that.
  if (dos::LargestFreeBlock() <= kCopyBufferSize) FatalError(packer, 7);
  packer.copyBuffer = dos::AllocateBlock(kCopyBufferSize);
  if (!packer.copyBuffer) FatalError(packer, 7);
}

void RunPacker(Packer& packer) {
  TakeCopyBuffer(packer);
  if (AnalyzeConferences(packer)) {
    PackConferences(packer);
    UpdateLastReadPointers(packer);
    // Only after the users' update: until those numbers are on the disk, recovery needs the header
    // backups to raise them again.
    RemoveHeaderBackups(packer);
  } else {
    SetColor(packer, kLightRed);
    LogLine(packer, "");
    LogLine(packer, "Message packing aborted");
  }
  // A declined plan ends here too, with exit code 0 and the same closing lines.
  EndSession(packer, 0);
}

void EndSession(Packer& packer, int exitCode) {
  if (exitCode == 0) {
    SetColor(packer, kLightGreen);
    LogLine(packer, "");
    LogLine(packer, "ENDING SESSION OK");
    LogLine(packer, "");
  }
  packer.copyBuffer.reset();
  packer.sessionLog.Close();
  dos::ExitProgram(exitCode);
}

}  // namespace molvarin
