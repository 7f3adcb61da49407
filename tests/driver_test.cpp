// molvarin's start-up, command line, log, fatal errors and console, run as a
// whole program on generated boards.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using screens::molvarin::ErrorHeading;
using screens::molvarin::kAnyKeyTail;
using screens::molvarin::kSyntaxLines;
using testing_support::MolvarinPath;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::WriteFile;

const std::string kRule47(47, '\xC4');

// A board with no conferences to pack, in <temp>/drive, run from <temp>/run;
// Run maps no drive (TALDOR_DRIVE_C unset) and takes the whole command line.
struct Fixture : testing_support::BoardDrive {
  Fixture() : BoardDrive(11) { board.conferenceCount = 0; }
  std::string Config() {
    EXPECT_TRUE(boardgen::WriteBoard(board, drive));
    return ConfigPath().string();
  }
  RunResult Run(std::vector<std::string> arguments, std::string input = "") {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.input = std::move(input);
    options.workingDirectory = run;
    options.unset = {"TALDOR_DRIVE_C", "NO_COLOR"};
    return RunProgram(MolvarinPath(), options);
  }
};

// The same day a year ago, as the limit of the cut-off date.
std::string KeyYearsAgo(int years, int dayShift = 0) {
  std::time_t now = std::time(nullptr) + dayShift * 86400;
  std::tm t{};
  ::localtime_r(&now, &t);
  auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return two((t.tm_year + 1900 - years) % 100) + two(t.tm_mon + 1) + two(t.tm_mday);
}

TEST(DriverCommandLine, EachBadCommandLineIsErrorOneOnTheScreenOnly) {
  Fixture f;
  std::string cfg = f.Config();
  const std::vector<std::vector<std::string>> cases = {
      {cfg},
      {cfg, "1000", "1000", "1000"},
      {cfg, "999"},
      {cfg, "40001"},
      {cfg, "-1000"},
      {cfg, "10x0"},
      {cfg, "D94010"},         // five digits
      {cfg, "D830101"},        // year 83 is 2083
      {cfg, "D9401O1"},        // not all digits
      {cfg, "D" + KeyYearsAgo(1, 1)},  // a day later than a year ago
      {cfg, "D" + KeyYearsAgo(0)},
      {cfg, "1000", "D940101"},  // a date in third place
      {cfg, "D940101", "999"},
      {(f.temp.path() / "missing.cfg").string(), "1000"},
  };
  for (const auto& args : cases) {
    fs::remove(f.run / "MOLVARIN.LOG");
    RunResult r = f.Run(args);
    std::string shown = args.size() > 1 ? args[1] : "";
    EXPECT_EQ(r.exitCode, 1) << shown;
    EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + kAnyKeyTail) << shown;
    // The log is created before the command line is read, and nothing goes in.
    EXPECT_TRUE(fs::exists(f.run / "MOLVARIN.LOG")) << shown;
    EXPECT_EQ(f.Log(), "") << shown;
  }
}

TEST(DriverCommandLine, AcceptedArgumentsReachTheClosingLines) {
  Fixture f;
  std::string cfg = f.Config();
  const std::vector<std::vector<std::string>> cases = {
      {cfg, "1000"},
      {cfg, "40000"},
      {cfg, "$3E8"},
      {cfg, "D940101"},
      {cfg, "d940101"},
      {cfg, "D940101trailing"},  // only six characters are the date
      {cfg, "D" + KeyYearsAgo(1)},  // exactly a year ago
      {cfg, "D000000"},
      {cfg, "D940101", "40000"},
      {cfg, "2000", "1000"},  // the third count replaces the second
  };
  for (const auto& args : cases) {
    RunResult r = f.Run(args);
    EXPECT_EQ(r.exitCode, 0) << args[1] << r.output;
    EXPECT_NE(r.output.find("ENDING SESSION OK\r\n\r\n"), std::string::npos) << args[1];
  }
}

TEST(DriverSession, BannerAndClosingLinesOnScreenAndInTheAppendedLog) {
  Fixture f;
  std::string cfg = f.Config();
  WriteFile(f.run / "molvarin.log", "earlier run\r\n");  // found ignoring case, appended to
  RunResult r = f.Run({cfg, "1000"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string started = "Molvarin session started (Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\d\\d\\.\\d\\d\\.\\d\\d at \\d\\d:\\d\\d";
  const std::string banner = kRule47 + "\r\n" + started + "\r\n" + kRule47 + "\r\n\r\n";
  const std::string analysis = screens::molvarin::kAnalysisHeading + "\r\n" + screens::molvarin::kNothingToPack;
  const std::string& closing = screens::molvarin::kAborted;
  EXPECT_TRUE(std::regex_match(r.output, std::regex(banner + analysis + closing))) << r.output;
  std::string log = ReadFile(f.run / "molvarin.log");
  EXPECT_FALSE(fs::exists(f.run / "MOLVARIN.LOG") && !fs::equivalent(f.run / "MOLVARIN.LOG", f.run / "molvarin.log"));
  EXPECT_TRUE(std::regex_match(log, std::regex("earlier run\r\n" + banner + analysis + closing))) << log;
  // The date and time are today's.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char date[16];
  std::strftime(date, sizeof date, "%a %d.%m.%y", &t);
  EXPECT_NE(r.output.find(std::string("started ") + date), std::string::npos);
}

TEST(DriverSession, MainDirectoryWithoutADriveLetterIsErrorFive) {
  for (std::string path : {"A:\\TALDOR\\", "B:\\TALDOR\\", "\\TALDOR\\", ""}) {
    Fixture f;
    f.board.mainDirectory = path;
    f.board.configName = "TALDOR.CFG";
    // The board's files still need a home: put the configuration beside the run.
    boardgen::Board b = f.board;
    std::vector<std::uint8_t> bytes = boardgen::EncodeConfigFile(b);
    fs::path cfg = f.temp.path() / "TALDOR.CFG";
    WriteFile(cfg, std::string(bytes.begin(), bytes.end()));
    RunResult r = f.Run({cfg.string(), "D940101"});
    EXPECT_EQ(r.exitCode, 1) << path;
    const std::string lines =
        "In your Taldor config file, the path to the MAIN directory is not\r\n"
        "specified with a drive letter! You need to change that.\r\n"
        "For example C:\\" + path + "\r\n";
    EXPECT_EQ(r.output, ErrorHeading(5) + lines + kAnyKeyTail) << path;
    EXPECT_EQ(f.Log(), lines) << path;  // no banner: the error comes first
  }
}

TEST(DriverSession, LowerCaseDriveLetterIsAcceptedAndTheConfigMayBeLonger) {
  Fixture f;
  f.board.mainDirectory = "e:\\taldor\\";
  f.board.configExtraBytes = 5000;
  std::string cfg = f.Config();
  RunResult r = f.Run({cfg, "1000"});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
}

TEST(DriverSession, ShortConfigurationFileIsErrorOne) {
  Fixture f;
  f.board.configTruncateTo = 19933;
  std::string cfg = f.Config();
  RunResult r = f.Run({cfg, "1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + kAnyKeyTail);
}

TEST(DriverSession, UnwritableLogIsErrorThree) {
  Fixture f;
  std::string cfg = f.Config();
  fs::create_directory(f.run / "MOLVARIN.LOG");  // neither opened nor created
  RunResult r = f.Run({cfg, "1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, ErrorHeading(3) + screens::molvarin::kError3Lines + kAnyKeyTail);
}

TEST(DriverSession, ConfigurationHeldByAnotherProgramIsErrorOne) {
  Fixture f;
  std::string cfg = f.Config();
  testing_support::LockHolder holder(cfg, testing_support::LockHolder::kShared);
  ASSERT_TRUE(holder.held());
  RunResult r = f.Run({cfg, "1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + kAnyKeyTail);
}

TEST(DriverConsole, CtrlCAtTheKeyPromptEndsWith255) {
  Fixture f;
  std::string cfg = f.Config();
  RunOptions options;
  options.arguments = {cfg};  // error 1, then "Any key: "
  options.keepInputOpen = true;
  options.workingDirectory = f.run;
  options.interruptAfter = "Any key: ";
  RunResult r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + "\r\nAny key: ");  // nothing more written
}

TEST(DriverConsole, TerminalGetsColoursAndUtf8AndPipesGetDosBytes) {
  Fixture f;
  std::string cfg = f.Config();
  RunOptions options;
  options.arguments = {cfg, "1000"};
  options.workingDirectory = f.run;
  options.terminal = true;
  options.unset = {"NO_COLOR"};
  RunResult r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 0);
  // Clear screen, yellow (PC 14 is ANSI bright yellow), the rule as UTF-8 box lines.
  EXPECT_EQ(r.output.rfind("\x1b[H\x1b[2J", 0), 0u) << r.output;
  std::string rule;
  for (int i = 0; i < 47; ++i) rule += "\xE2\x94\x80";
  EXPECT_NE(r.output.find("\x1b[0;93m" + rule), std::string::npos);
  EXPECT_NE(r.output.find("\x1b[0;92mMolvarin session started"), std::string::npos);
  EXPECT_NE(r.output.find("\x1b[0;91m"), std::string::npos);  // light red, PC 12
  EXPECT_EQ(r.output.find('\xC4'), std::string::npos);
  // The log still holds code page bytes.
  EXPECT_NE(f.Log().find(kRule47 + "\r\n"), std::string::npos);

  options.environment = {{"NO_COLOR", "1"}};
  r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.output.find("\x1b[0;"), std::string::npos);
  EXPECT_NE(r.output.find(rule), std::string::npos);

  // A closed screen does not stop the run.
  options.terminal = false;
  r = f.Run({cfg, "1000"});
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
  EXPECT_NE(r.output.find(kRule47 + "\r\n"), std::string::npos);
}

TEST(DriverConsole, AConfigPathWithADriveLetterIsMappedLikeTheMainDirectory) {
  Fixture f;
  f.Config();
  RunOptions options;
  options.arguments = {"C:\\TALDOR\\TALDOR.CFG", "1000"};
  options.workingDirectory = f.run;
  options.environment = {{"TALDOR_DRIVE_C", f.drive.string()}};
  RunResult r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
