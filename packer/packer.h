// MOLVARIN, the message-base packer: the state of one run and the operations
// over it, one file per step (driver, analysis, packing, last-read update).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_record.h"
#include "dos_files.h"
#include "text_utils.h"

namespace molvarin {

// PC text colours.
constexpr int kCyan = 3;
constexpr int kLightGrey = 7;
constexpr int kLightGreen = 10;
constexpr int kLightCyan = 11;
constexpr int kLightRed = 12;
constexpr int kYellow = 14;
constexpr int kWhite = 15;

constexpr std::size_t kCopyBufferSize = 41000;
constexpr std::int32_t kNoCountRule = 65535;
constexpr const char* kLogName = "MOLVARIN.LOG";

struct RunParameters {
  std::string configPath;             // as typed
  std::string cutOffDate = "000000";  // yymmdd
  bool dateRuleGiven = false;         // D000000 is a date too
  std::int32_t maxMessages = kNoCountRule;
};

struct ConferenceEntry {
  std::string extension;  // at most 6 characters
  std::string name;       // at most 30 characters
  bool selected = false;
  std::int32_t firstNumber = 0;
  std::int32_t lastNumber = 0;
  std::int32_t deleteBelow = 0;
  std::int32_t deleteCount = 0;
  // The files as the analysis saw them; packing refuses files that changed since.
  dos::FileIdentity indexSeen, headersSeen;
};

// A selected conference's files, held deny-all from the check before packing
// until the conference is packed, and what its new files must look like.
struct HeldConference {
  dos::RecordFile index, headers, texts;
  dos::RecordFile newIndex, newHeaders, newTexts;  // until handed to the work behind
  dos::FileAttributes indexModel, headersModel, textsModel;
  std::uint64_t newBytes = 0;  // on the drive, in whole blocks
  std::int64_t freedBytes = 0;  // the old files' blocks less the new ones'
  bool written = false;         // its three new files complete
  bool packed = false;          // synced and its backups deleted
  // A check before its deletes failed (a file changed or held, a twin
  // name): its backups are what recovery must go by.
  bool refused = false;
  // The last of its report lines that what was done allows, and the last
  // one shown; the order of the lines is that of the steps.
  int reached = 0, shown = 0;
};

// Row i belongs to conference i; row 0 is never used.
using ConferenceTable = std::array<ConferenceEntry, taldor::kLastConference + 1>;

struct Packer {
  RunParameters parameters;
  taldor::BbsConfigRecord config;
  std::string mainDirectory;  // upper-cased at start-up
  std::string configHostPath;
  // The main directory as listed at start-up, for the analysis's look at it.
  std::vector<std::string> mainEntries;
  ConferenceTable table;
  std::array<std::unique_ptr<HeldConference>, taldor::kLastConference + 1> held;
  dos::RecordFile users;  // held from the check before packing to the users' update
  // From their first rename until their backups are gone.
  std::vector<int> conferencesInProgress;
  // A recovery that has begun its changes: a fatal error names what is left.
  bool reportBackups = false;
  // A recovery whose plan was declined (N), or not answered (end of input).
  bool recoveryDeclined = false, recoveryUnanswered = false;
  // Conferences whose new files are written but not yet synced: those not
  // yet handed to the work behind, and those of the batch it runs.
  std::vector<int> window, flushing;
  // The drive can't tell its free space: each conference is packed, its
  // backups gone, before the next one is written.
  bool oneAtATime = false;
  bool freeSpaceUnknown = false;  // at the start of the packing
  // Conferences begun, in their order, and the first of them whose lines
  // are not all shown: the lines of those after it wait for it.
  std::vector<int> begun;
  std::size_t showing = 0;
  // A fatal error met the packing part way: the conferences written by then
  // were finished on the way out, and standard error names every one begun.
  bool stoppedPacking = false;
  bool usersUpdateBegun = false;
  std::unique_ptr<std::uint8_t[]> copyBuffer;
  dos::TextFile sessionLog;
  int color = kLightGrey;
};

void StartSession(Packer& packer, int argc, char** argv);
// Screen cleared and the log opened for appending.
void OpenSession(Packer& packer);
// The configuration file named on the command line, read and checked; the
// main directory upper-cased and its drive mapped.
void ReadConfiguration(Packer& packer, const char* argument);
void WriteBanner(Packer& packer);
void ReadRunParameters(Packer& packer, int argc, char** argv);
// The date or count argument and the optional count after it, into the
// parameters; false when the command line is to be refused, and then, given
// refusal, the refused argument and why ("999: COUNT must be 1000 to 40000").
// limit is the latest cut-off date accepted.
bool ParseRunArguments(std::string_view second, std::optional<std::string_view> third,
                       const taldor::DateOrder& limit, RunParameters* parameters,
                       std::string* refusal = nullptr);
void TakeCopyBuffer(Packer& packer);
[[noreturn]] void RunPacker(Packer& packer);
// The closing lines when exitCode is 0, then the copy buffer and the log
// given back, and the end of the program.
[[noreturn]] void EndSession(Packer& packer, int exitCode);

// Colour for the screen lines that follow.
void SetColor(Packer& packer, int color);
// One line, cut to 80 characters, to the log and then to the screen.
void LogLine(Packer& packer, std::string_view text);
// Reports a numbered error (1 to 7) and ends the run with exit code 1.
[[noreturn]] void FatalError(Packer& packer, std::uint8_t number);
// A text position too large to convert ends the program with exit code 207.
[[noreturn]] void TextPositionTooLarge(const std::string& file, std::uint64_t record);

// Every conference with a pack backup in the main directory, whatever its
// number: one line each on standard error, telling the operator how to put it
// back. False when the directory can't be read.
bool ReportLeftInBackups(const Packer& packer);
// True when the operator confirmed the plan. A board with a conference part
// way through a pack, in range or not, is refused with error 2 before any
// conference file is opened.
bool AnalyzeConferences(Packer& packer);
// "Continue [Y/N]: " and keys until Y or N in either case; the end of input
// answers N, and then answered, when given, is false.
bool OperatorConfirms(bool* answered = nullptr);
// Every failure that can be foreseen, for every selected conference and the
// user file, before the first change; holds their files for the run.
void CheckBeforePacking(Packer& packer);
void PackConferences(Packer& packer);
// After the users' update has synced USERS.DAT: the packed conferences'
// header backups deleted, then their directory synced. On the way out
// (failing) a failure is said and leaves them; false then.
bool RemoveHeaderBackups(Packer& packer, bool failing = false);
// On the way out after a failure: lets the work behind finish; when the
// packing was part way, finishes the conferences written that pass their
// checks and raises the users' numbers of those packed, then removes their
// header backups; shows the lines of what was done.
void SettleWorkBehind(Packer& packer);
// Free kilobytes on the main directory's drive; 0 when it can't be queried.
std::int64_t FreeSpaceKB(const Packer& packer);
void UpdateLastReadPointers(Packer& packer);
// The users' update, of the conferences packed alone when packedOnly (on the
// way out after a failure); false, with the file's failure as the last
// error, where UpdateLastReadPointers ends with error 6.
bool RaiseLastReadNumbers(Packer& packer, bool packedOnly);

// molvarin --recover CONFIG: a session that puts back in order the
// conferences an interrupted pack left behind.
[[noreturn]] void RunRecovery(Packer& packer, int argc, char** argv);
// Finds what the files of every conference with a backup hold, shows what is
// to be done and, after Y, does it; returns how many conferences it leaves
// part way: those left as found because their files prove no state of a
// pack, or every one found when the plan is declined or not answered.
int RecoverConferences(Packer& packer);
// Exit code of a recovery that left a conference part way.
constexpr int kLeftAsFoundExit = 2;

}  // namespace molvarin
