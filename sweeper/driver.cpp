#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config_record.h"
#include "console.h"
#include "diagnostics.h"
#include "dos_files.h"
#include "message_files.h"
#include "sweeper.h"
#include "text_utils.h"
#include "user_files.h"

namespace sellwick {

namespace {

const char kDiskError[] = "Disk access error! Run \"CHKDSK /F\" or other disk utilities";

// Every numbered fatal error and its message line, in one place. Codes with
// no row print only the heading and the closing empty line.
struct FatalErrorText {
  std::uint8_t first, last;
  const char* line;
};
constexpr FatalErrorText kFatalErrors[] = {
    {1, 1, "Cannot find/read config file given as parameter"},
    {2, 2, "Give drive:\\path\\name to one of your Taldor config files as a parameter"},
    {3, 3, "Information in your Taldor configfile does not appear to be correct"},
    // 5 the census, 6 and 7 the message pass, 8 and 9 the file directory.
    {4, 10, kDiskError},
};

}  // namespace

std::uint32_t Count32(std::uint64_t records) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(records < kMax ? records : kMax);
}

void SweeperFatalError(std::uint8_t code) {
  if (code != 2) dos::ReportLastFailure();  // 2 is the command line's
  dos::WriteLineEnd();  // closes a line of dots or a counter
  dos::WriteLine("Error #" + taldor::NumberToText(code) + "!");
  for (const FatalErrorText& error : kFatalErrors) {
    if (code >= error.first && code <= error.last) dos::WriteLine(error.line);
  }
  dos::WriteLineEnd();
  dos::ExitProgram(1);
}

void LoadSweepConfig(SweepState& state, int argc, char** argv) {
  if (argc - 1 != 1) SweeperFatalError(2);
  // A host path, used whole: the DOS 64-character cut could name another file.
  state.configPath = argv[1];
  state.configHostPath = dos::ConfigArgumentPath(state.configPath);
  {
    dos::RecordFile configFile;
    if (!configFile.OpenHost(state.configHostPath, taldor::kConfigRecordSize,
                             dos::kOpenCompatibility))
      SweeperFatalError(1);
    if (!configFile.Read(state.config.bytes.data())) SweeperFatalError(1);
    configFile.Close();
  }
  state.mainDirectory = taldor::MainDirectory(state.config);
  dos::InferDriveRoot(state.configHostPath, state.mainDirectory);
}

void CountBoardRecords(SweepState& state) {
  // A conference part way through a pack: its headers may be only in its
  // backups, and a sweep of the partial files would leave recovery nothing
  // to prove. The board is put in order first.
  std::vector<std::string> names;
  if (!dos::ListDirectory(state.mainDirectory, &names)) SweeperFatalError(3);
  const std::vector<std::string> halfPacked = taldor::ConferencesWithBackups(names);
  for (const std::string& e : halfPacked)
    dos::Diagnostic("sellwick: " + dos::ForPeople(taldor::ConferenceCalled(state.config, e)) +
                    " is left part way through a pack; run molvarin --recover " + state.configPath);
  if (!halfPacked.empty()) SweeperFatalError(3);

  dos::RecordFile users;
  if (!users.Open(state.mainDirectory + taldor::kUsersFileName, taldor::kUserRecordSize,
                  dos::kOpenCompatibility))
    SweeperFatalError(3);
  state.userCount = Count32(users.RecordCount());
  users.Close();

  dos::RecordFile fileDir;
  if (!fileDir.Open(state.mainDirectory + taldor::kFileDirName, taldor::kFileDirRecordSize,
                    dos::kOpenCompatibility))
    SweeperFatalError(3);
  state.fileDirCount = Count32(fileDir.RecordCount());
  fileDir.Close();
}

void KilledUserCensus(SweepState& state) {
  dos::WriteLineEnd();
  dos::WriteLine("Sellwick v1.2");
  dos::WriteLine(std::string(28, '\xC4'));
  dos::WriteLineEnd();

  dos::RecordFile users;
  if (!users.Open(state.mainDirectory + taldor::kUsersFileName, taldor::kUserRecordSize,
                  dos::kOpenCompatibility))
    SweeperFatalError(5);
  users.ReadThrough();
  state.killedUsers.fill(kLive);
  state.killedCount = 0;
  taldor::UserRecord record;
  for (std::uint32_t n = 0; n < state.userCount; ++n) {
    if (!users.Read(record.bytes.data())) SweeperFatalError(5);
    // No reference can name a record from 65536 on; it is still counted.
    const bool referable = n < kUserNumbers;
    if (record.killedMark() == 0) {
      if (referable) state.killedUsers[n] = kLive;
    } else if (record.userName() != taldor::kKilledStatisticsName) {
      if (referable) state.killedUsers[n] = kKilled;
      dos::WriteProgress(".");
      ++state.killedCount;
    }
  }
  users.Close();

  dos::WriteLineEnd();
  dos::WriteLineEnd();
  dos::WriteLine("Can free your system from " + taldor::NumberToText(state.killedCount) +
                 " killed users");
  if (state.killedCount < kMinimumKilled) {
    dos::WriteLine("No need to compress userfile.");
    dos::WriteLineEnd();
    dos::ExitProgram(0);
  }
}

}  // namespace sellwick

namespace {

const char kUsage[] =
    "Usage: sellwick CONFIG\n"
    "Clears every reference to a killed user in the message headers and in the file\n"
    "directory of a Taldor board, so that the board's own \"! PUS\" can then remove\n"
    "the killed users. Nothing is changed when fewer than 10 users are killed.\n"
    "\n"
    "CONFIG is the board's configuration file. The drive X: of the board's main\n"
    "directory is the directory named by the environment variable TALDOR_DRIVE_X;\n"
    "without it, the nearest directory above CONFIG that holds the main directory.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "The manual: man sellwick (and man molvarin for the message-base packer).\n";

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  // The banner names Sellwick v1.2, whose screen this is; the version is this port's.
  if (dos::AnsweredHelpOrVersion(argc, argv, "sellwick", kUsage, "sellwick (Sellwick v1.2 for Linux) " TALDOR_VERSION,
                                 &exitCode))
    return exitCode;
  static sellwick::SweepState state;
  dos::ConsoleStart(false);
  sellwick::LoadSweepConfig(state, argc, argv);
  sellwick::CountBoardRecords(state);
  sellwick::KilledUserCensus(state);
  sellwick::ClearKilledReferences(state);
  dos::WriteLine("Sellwick OK! All killed users (max 250 at a time) can now be");
  dos::WriteLine("removed using \"! PUS\" in Taldor");
  dos::WriteLineEnd();
  dos::ExitProgram(0);
}
