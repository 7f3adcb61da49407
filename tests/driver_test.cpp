// molvarin's start-up, command line, log, fatal errors and console, run as a
// whole program on generated boards.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"
#include "screens.h"
#include "terminal_screen.h"

namespace {

namespace fs = std::filesystem;
using screens::molvarin::ErrorHeading;
using screens::molvarin::kAnyKeyTail;
using screens::molvarin::kSyntaxLines;
using testing_support::MolvarinPath;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::PlayOnTerminal;
using testing_support::RunResult;
using testing_support::TerminalScreen;
using testing_support::TerminalSession;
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

// Each bad command line shows the syntax screen, and one line on standard
// error names what was refused.
TEST(DriverCommandLine, EachBadCommandLineIsErrorOneOnTheScreenOnly) {
  Fixture f;
  std::string cfg = f.Config();
  const std::string kCount = ": COUNT must be 1000 to 40000\n";
  const std::string kDigits = ": the date must be D followed by six digits yymmdd\n";
  const std::string kTooRecent = ": the date must not be later than D" + KeyYearsAgo(1) + ", a year ago today\n";
  const std::string kArguments = " arguments: give CONFIG Dyymmdd [COUNT] or CONFIG COUNT [COUNT]\n";
  const std::string missing = (f.temp.path() / "missing.cfg").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string errors;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {{cfg}, "molvarin: 1 argument: give CONFIG Dyymmdd [COUNT] or CONFIG COUNT [COUNT]\n"},
      {{cfg, "1000", "1000", "1000"}, "molvarin: 4" + kArguments},
      {{cfg, "999"}, "molvarin: 999" + kCount},
      {{cfg, "40001"}, "molvarin: 40001" + kCount},
      {{cfg, "-1000"}, "molvarin: -1000" + kCount},
      {{cfg, "10x0"}, "molvarin: 10x0" + kCount},
      {{cfg, ""}, "molvarin: " + kCount},
      {{cfg, "D94010"}, "molvarin: D94010" + kDigits},  // five digits
      {{cfg, "D9401O1"}, "molvarin: D9401O1" + kDigits},  // not all digits
      {{cfg, "D830101"}, "molvarin: D830101" + kTooRecent},  // year 83 is 2083
      {{cfg, "D" + KeyYearsAgo(1, 1)}, "molvarin: D" + KeyYearsAgo(1, 1) + kTooRecent},  // a day after a year ago
      {{cfg, "d" + KeyYearsAgo(0)}, "molvarin: d" + KeyYearsAgo(0) + kTooRecent},
      {{cfg, "1000", "D940101"}, "molvarin: D940101" + kCount},  // a date in third place
      {{cfg, "D940101", "999"}, "molvarin: 999" + kCount},
      {{missing, "1000"}, "molvarin: cannot open " + missing + ": missing\n"},
      {{missing, "999"}, "molvarin: cannot open " + missing + ": missing\n"},  // the file comes first
  };
  for (const Case& c : cases) {
    const std::string shown = c.arguments.size() > 1 ? c.arguments[1] : "";
    SCOPED_TRACE(shown);
    fs::remove(f.run / "MOLVARIN.LOG");
    RunResult r = f.Run(c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + kAnyKeyTail);
    EXPECT_EQ(r.errors, c.errors);
    // The log is created before the command line is read, and nothing goes in.
    EXPECT_TRUE(fs::exists(f.run / "MOLVARIN.LOG"));
    EXPECT_EQ(f.Log(), "");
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
  options.environment = {{"TERM", "xterm"}};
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

  options.environment = {{"TERM", "xterm"}, {"NO_COLOR", "1"}};
  r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.output.find("\x1b[0;"), std::string::npos);
  EXPECT_NE(r.output.find(rule), std::string::npos);

  // A terminal whose locale is not UTF-8 gets ASCII stand-ins, never UTF-8.
  options.environment = {{"TERM", "xterm"}, {"LC_ALL", "C"}};
  r = RunProgram(MolvarinPath(), options);
  EXPECT_NE(r.output.find("\x1b[0;93m" + std::string(47, '-')), std::string::npos) << r.output;
  EXPECT_TRUE(std::none_of(r.output.begin(), r.output.end(), [](char c) { return (c & 0x80) != 0; }))
      << r.output;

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

// Started with its screen closed, molvarin must not take its log (or a
// board file) for the screen: the log holds the logged lines only.
TEST(DriverSession, AClosedScreenNeverBecomesTheLog) {
  Fixture f;
  std::string cfg = f.Config();
  RunOptions options;
  options.arguments = {cfg, "1000"};
  options.workingDirectory = f.run;
  options.unset = {"TALDOR_DRIVE_C"};
  options.closedDescriptors = {1};
  RunResult r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  const std::string analysis = screens::molvarin::kAnalysisHeading + "\r\n" + screens::molvarin::kNothingToPack;
  EXPECT_TRUE(f.Log().ends_with(kRule47 + "\r\n\r\n" + analysis + screens::molvarin::kAborted)) << f.Log();
  EXPECT_EQ(f.Log().rfind(kRule47 + "\r\n", 0), 0u) << f.Log();
}

// ------------------------------------------------------------ --help and --version

TEST(DriverCommandLine, HelpOrVersionAloneIsAnsweredAndTouchesNothing) {
  Fixture f;
  std::string cfg = f.Config();
  struct Case {
    const char* argument;
    std::vector<std::string> shown;  // each on standard output
  };
  const std::vector<Case> cases = {
      {"--help", {"molvarin CONFIG Dyymmdd [COUNT]", "molvarin CONFIG COUNT [COUNT]", "molvarin --recover CONFIG",
                  "TALDOR_DRIVE_X", "man molvarin"}},
      // The name the screens use, and the version of this build.
      {"--version", {"molvarin (MOLVARIN for Linux) " + testing_support::ProjectVersion()}},
  };
  for (const Case& c : cases) {
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(std::string(c.argument) + (terminal ? " on a terminal" : " piped"));
      RunOptions options;
      options.arguments = {c.argument};
      options.workingDirectory = f.run;
      options.terminal = terminal;
      options.environment = {{"TERM", "xterm"}};
      RunResult r = RunProgram(MolvarinPath(), options);
      EXPECT_EQ(r.exitCode, 0);
      for (const std::string& text : c.shown) EXPECT_NE(r.output.find(text), std::string::npos) << text << r.output;
      if (std::string(c.argument) == "--version") {
        EXPECT_EQ(r.output, c.shown[0] + (terminal ? "\r\n" : "\n"));
      }
      EXPECT_EQ(r.output.find("MOLVARIN.DOC"), std::string::npos);
      EXPECT_EQ(r.output.find('\x1b'), std::string::npos);  // no screen cleared, no colour
      EXPECT_EQ(r.errors, "");
      EXPECT_FALSE(fs::exists(f.run / "MOLVARIN.LOG"));
    }
  }
    // With anything more it is the program's own command line again.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help", "1000"}, {"--version", cfg}, {cfg, "--help"}}) {
    fs::remove(f.run / "MOLVARIN.LOG");
    RunResult r = f.Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.output, ErrorHeading(1) + kSyntaxLines + kAnyKeyTail) << args[0];
    EXPECT_TRUE(fs::exists(f.run / "MOLVARIN.LOG")) << args[0];
  }
}

// Both programs, as command-line tools do: an answer that could not be
// written is exit 1 and a line on standard error, never a silent 0.
TEST(DriverCommandLine, HelpOrVersionThatCannotBeWrittenIsExitOne) {
  testing_support::TempDir run;
  struct Sink {
    const char* name;
    const char* redirect;      // of the shell that starts the program
    const char* cause;
  };
  const std::vector<Sink> sinks = {
      {"a full disk", ">/dev/full", "No space left on device"},
      {"a closed standard output", ">&-", "Bad file descriptor"},
  };
  for (const std::string& program : {MolvarinPath(), testing_support::SellwickPath()}) {
    const std::string name = fs::path(program).filename().string();
    for (const char* argument : {"--help", "--version"}) {
      for (const Sink& sink : sinks) {
        SCOPED_TRACE(name + " " + argument + " on " + sink.name);
        RunOptions options;
        options.arguments = {"-c", std::string("exec \"$0\" \"$1\" ") + sink.redirect, program, argument};
        options.workingDirectory = run.path();
        RunResult r = RunProgram("/bin/sh", options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.errors, name + ": " + argument + ": cannot write to standard output: " + sink.cause + "\n");
        EXPECT_EQ(r.output, "");
        EXPECT_TRUE(fs::is_empty(run.path()));  // no log
      }
    }
  }
}

// ------------------------------------------------------------ the terminal

// One conference that a count of 1000 packs (its 1200 messages numbered
// from 1, so every last-read number below 200 is raised) and `users` users
// who each have one raised: as many dots in the users' update.
struct PackBoard : testing_support::BoardDrive {
  static constexpr int kDeleteBelow = 200;
  explicit PackBoard(int users = 20, std::string name = "Everything") : BoardDrive(31) {
    board.conferences.resize(2);
    boardgen::Conference& c = board.conferences[1];
    c.name = std::move(name);
    for (int r = 0; r < 1200; ++r) {
      boardgen::Message m;
      m.number = static_cast<std::uint16_t>(r + 1);
      m.text = testing_support::Text(1, r, static_cast<std::size_t>(10 + r % 50));
      c.messages.push_back(m);
    }
    board.conferenceCount = 1;
    for (int u = 0; u < users; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      user.lastRead[1] = static_cast<std::uint16_t>(1 + u % (kDeleteBelow - 1));
      board.users.push_back(user);
    }
    Write();
  }
  RunOptions Options(std::map<std::string, std::string> environment = {{"TERM", "xterm"}}) const {
    RunOptions options;
    options.arguments = Arguments({"1000"});
    options.workingDirectory = run;
    options.environment = Environment();
    for (const auto& [name, value] : environment) options.environment[name] = value;
    options.unset = {"NO_COLOR"};
    return options;
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Main())) files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
  }
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The key read's settings (no echo, no line editing), waited for a while.
bool KeyReadSettings(const TerminalSession& session) {
  for (int i = 0; i < 500; ++i) {
    if ((session.Settings().c_lflag & (ECHO | ICANON)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DriverConsole, EndingSignalsAtThePromptLeaveTheTerminalAsItWas) {
  struct Case {
    int signal;
    int exitCode;  // -1: ended by the signal itself
  };
  for (const Case& c : {Case{SIGTERM, -1}, Case{SIGQUIT, -1}, Case{SIGINT, 255}}) {
    SCOPED_TRACE(::strsignal(c.signal));
    PackBoard b;
    const auto files = b.Files();
    TerminalSession session(MolvarinPath(), b.Options());
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitFor("Continue [Y/N]: ")) << session.output();
    ASSERT_TRUE(KeyReadSettings(session));
    session.Signal(c.signal);
    RunResult r = session.Wait();
    if (c.exitCode < 0) {
      EXPECT_EQ(r.signal, c.signal);
    } else {
      EXPECT_EQ(r.exitCode, c.exitCode);
    }
    EXPECT_TRUE(SameSettings(session.Settings(), session.initialSettings()));
    // The line is ended, so the shell's prompt starts on a line of its own.
    EXPECT_TRUE(r.output.ends_with("Continue [Y/N]: \r\n\x1b[0m")) << r.output;
    EXPECT_TRUE(b.Files() == files);
  }
}

TEST(DriverConsole, StoppedAtThePromptTheTerminalIsGivenBackUntilTheRunGoesOn) {
  PackBoard b;
  const auto files = b.Files();
  TerminalSession session(MolvarinPath(), b.Options());
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.WaitFor("Continue [Y/N]: ")) << session.output();
  ASSERT_TRUE(KeyReadSettings(session));
  session.Signal(SIGTSTP);
  ASSERT_TRUE(session.WaitStopped());
  EXPECT_TRUE(SameSettings(session.Settings(), session.initialSettings()));
  session.Signal(SIGCONT);
  ASSERT_TRUE(session.WaitContinued());
  EXPECT_TRUE(KeyReadSettings(session));
  session.Send("n");
  RunResult r = session.Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("Message packing aborted"), std::string::npos) << r.output;
  EXPECT_TRUE(SameSettings(session.Settings(), session.initialSettings()));
  EXPECT_TRUE(b.Files() == files);
}

// 3000 dots would fill 38 lines of the screen. On a terminal they are one
// line, redrawn: its count is the number of dots; the plan above it stays.
TEST(DriverConsole, ALongRunOfDotsIsOneLineOnATerminalAndTheDotsInAPipe) {
  constexpr int kUsers = 3000;
  const std::string usersLine = "Now, wait while I update all your users!";
  {
    PackBoard b(kUsers);
    RunOptions options = b.Options();
    options.input = "Y";
    RunResult r = RunProgram(MolvarinPath(), options);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(usersLine + "\r\n" + std::string(kUsers, '.') + "\r\n" + screens::molvarin::kEnding),
              std::string::npos);
  }
  PackBoard b(kUsers);
  TerminalSession session(MolvarinPath(), b.Options());
  ASSERT_TRUE(session.WaitFor("Continue [Y/N]: "));
  session.Send("Y");
  RunResult r = session.Wait();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const TerminalScreen screen = PlayOnTerminal(r.output);
  EXPECT_FALSE(screen.wrapped);
  EXPECT_EQ(screen.rawControls, 0);
  std::size_t at = 0;
  while (at < screen.lines.size() && screen.lines[at] != usersLine) ++at;
  ASSERT_LT(at + 3, screen.lines.size()) << r.output;
  std::smatch count;
  ASSERT_TRUE(std::regex_match(screen.lines[at + 1], count, std::regex(" *([0-9]+) \\.+"))) << screen.lines[at + 1];
  EXPECT_EQ(count[1], std::to_string(kUsers));
  EXPECT_EQ(screen.lines[at + 2], "");
  EXPECT_EQ(screen.lines[at + 3], "ENDING SESSION OK");
  // The plan and the KB figures above it.
  const std::string row = "Everything" + std::string(22, ' ') + "   200" + std::string(15, ' ') + "   200";
  EXPECT_NE(std::find(screen.lines.begin(), screen.lines.end(), row), screen.lines.end()) << r.output;
  EXPECT_TRUE(std::any_of(screen.lines.begin(), screen.lines.end(),
                          [](const std::string& line) { return line.ends_with(" KB freed"); }));
}

TEST(DriverConsole, WithoutACapableTerminalNothingButText) {
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "TERM unset" : "TERM=dumb");
    PackBoard b(200);
    RunOptions options = b.Options(unset ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"TERM", "dumb"}});
    if (unset) options.unset.push_back("TERM");
    TerminalSession session(MolvarinPath(), options);
    ASSERT_TRUE(session.WaitFor("Continue [Y/N]: "));
    session.Send("Y");
    RunResult r = session.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    std::string rule;
    for (int i = 0; i < 47; ++i) rule += "\xE2\x94\x80";
    EXPECT_EQ(r.output.find(rule + "\r\n"), 0u) << r.output;  // no clear screen before it
    const TerminalScreen screen = PlayOnTerminal(r.output);
    EXPECT_FALSE(screen.wrapped);
    EXPECT_NE(std::find(screen.lines.begin(), screen.lines.end(), "ENDING SESSION OK"), screen.lines.end());
  }
}

// ESC [2J, BEL, CR and DEL in a conference name: their glyphs on a terminal,
// the bytes themselves in a pipe and in the log.
TEST(DriverConsole, ControlBytesOfAConferenceNameShowAsTheirGlyphsOnATerminal) {
  const std::string name = "Esc\x1b[2JBel\x07" "Cr\rDel\x7f";
  const std::string shown = "Esc\xE2\x86\x90[2JBel\xE2\x80\xA2" "Cr\xE2\x99\xAA" "Del\xE2\x8C\x82";
  PackBoard b(20, name);
  TerminalSession session(MolvarinPath(), b.Options());
  ASSERT_TRUE(session.WaitFor("Continue [Y/N]: "));
  session.Send("N");
  RunResult r = session.Wait();
  EXPECT_EQ(r.exitCode, 0);
  const TerminalScreen screen = PlayOnTerminal(r.output);
  EXPECT_EQ(screen.rawControls, 0);
  EXPECT_EQ(screen.bareEscapes, 0);
  std::size_t clears = 0;
  for (std::size_t at = r.output.find("\x1b[2J"); at != std::string::npos; at = r.output.find("\x1b[2J", at + 1)) ++clears;
  EXPECT_EQ(clears, 1u);  // the program's own, at the start
  const std::string row = shown + std::string(32 - name.size(), ' ') + "   200";
  EXPECT_TRUE(std::any_of(screen.lines.begin(), screen.lines.end(),
                          [&](const std::string& line) { return line.starts_with(row); }))
      << r.output;

  PackBoard piped(20, name);
  RunOptions options = piped.Options();
  options.input = "N";
  r = RunProgram(MolvarinPath(), options);
  EXPECT_NE(r.output.find("\r\n" + name + std::string(32 - name.size(), ' ') + "   200"), std::string::npos);
  EXPECT_NE(piped.Log().find("\r\n" + name + std::string(32 - name.size(), ' ') + "   200"), std::string::npos);
}

// Standard error and the screen on one pipe: the line about the unmapped
// drive comes after the lines the screen was given before it.
TEST(DriverConsole, ADiagnosticFollowsTheScreenLinesWrittenBeforeIt) {
  Fixture f;
  f.board.mainDirectory = "C:\\NOWHERE\\";
  f.board.conferenceCount = 1;
  f.board.conferences.resize(2);
  f.board.conferences[1].name = "Lost";
  std::vector<std::uint8_t> bytes = boardgen::EncodeConfigFile(f.board);
  const fs::path cfg = f.temp.path() / "TALDOR.CFG";
  WriteFile(cfg, std::string(bytes.begin(), bytes.end()));
  RunOptions options;
  options.arguments = {cfg.string(), "1000"};
  options.workingDirectory = f.run;
  options.unset = {"TALDOR_DRIVE_C"};
  options.errorsToOutput = true;
  RunResult r = RunProgram(MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 1);
  const std::size_t table = r.output.find(screens::molvarin::kAnalysisHeading);
  const std::size_t diagnostic = r.output.find("TALDOR_DRIVE_C");
  const std::size_t error = r.output.find(ErrorHeading(2));
  ASSERT_NE(table, std::string::npos) << r.output;
  ASSERT_NE(diagnostic, std::string::npos) << r.output;
  EXPECT_LT(table, diagnostic) << r.output;
  EXPECT_LT(diagnostic, error) << r.output;
}

}  // namespace
