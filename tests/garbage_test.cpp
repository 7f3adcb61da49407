// Both programs on boards of garbage: random record bytes and random file
// sizes (empty, truncated, partial records, missing files), with only the
// main directory kept valid so the files are found. Whatever the bytes, a run
// ends by itself with one of the program's own exit codes, and under the
// sanitizer build without a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boardgen.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr std::size_t kConfigRecord = 19934;
constexpr std::size_t kHeader = 62;
constexpr std::size_t kUser = 1024;
constexpr std::size_t kFileDir = 256;
constexpr int kBoards = 80;
// A hang, not a speed limit: the largest board takes well under a second.
constexpr std::chrono::milliseconds kHangTimeout{60000};

class Garbage {
 public:
  explicit Garbage(std::uint32_t seed) : random_(seed) {}
  std::uint32_t Below(std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
  }
  bool OneIn(std::uint32_t n) { return Below(n) == 0; }
  std::string Bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(Below(256));
    return bytes;
  }
  // Mostly a few records, now and then none, a partial one or enough
  // records to pass the packer's 1000-message thresholds.
  std::size_t Size(std::size_t record, std::size_t many) {
    switch (Below(6)) {
      case 0: return 0;
      case 1: return Below(static_cast<std::uint32_t>(record));  // less than a record
      case 2: return (many + Below(1000)) * record + Below(static_cast<std::uint32_t>(record));
      case 3: return (many + Below(1000)) * record;
      default: return Below(40) * record + (OneIn(3) ? Below(static_cast<std::uint32_t>(record)) : 0);
    }
  }

 private:
  std::mt19937 random_;
};

void PutU16(std::string& b, std::size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// The six bytes of a whole number below 2^31 as a Real6.
void PutReal6(std::string& b, std::size_t at, std::uint32_t v) {
  const std::array<std::uint8_t, 6> real = boardgen::EncodeReal6(v);
  b.replace(at, 6, reinterpret_cast<const char*>(real.data()), 6);
}

struct GarbageBoard {
  fs::path driveRoot;
  fs::path configPath;
  std::string description;  // for the failure message
};

// A board of garbage below dir. Half the boards get headers whose text
// positions and lengths point into or just past their MTEXT file, so that
// packing goes past its first header; the rest stay raw bytes throughout.
GarbageBoard MakeGarbageBoard(Garbage& g, const fs::path& dir) {
  GarbageBoard board;
  board.driveRoot = dir / "c";
  const fs::path main = board.driveRoot / "TALDOR";
  fs::create_directories(main);

  std::string config = g.Bytes(kConfigRecord + (g.OneIn(4) ? g.Below(3000) : 0));
  if (g.OneIn(12)) config.resize(g.Below(kConfigRecord));  // no whole record
  const std::string directory = g.OneIn(3) ? "c:\\taldor\\" : "C:\\TALDOR\\";
  if (config.size() > 339 + 61) {
    config[339] = static_cast<char>(directory.size());
    config.replace(340, directory.size(), directory);
  }
  // Mostly a few conferences, so their files exist; now and then any count.
  unsigned conferences = g.OneIn(8) ? g.Below(65536) : g.Below(7);
  if (config.size() > 329) PutU16(config, 327, conferences);
  const bool placeTexts = g.OneIn(2);
  if (config.size() >= kConfigRecord && !g.OneIn(4)) {
    for (unsigned c = 0; c <= conferences && c <= 225; ++c) {  // options that let it be packed
      const std::size_t at = c <= 75 ? 3581 + c : 18699 + c;
      config[at] = static_cast<char>(config[at] & ~0xC4);
    }
  }
  board.configPath = main / "TALDOR.CFG";
  WriteFile(board.configPath, config);
  board.description = "config " + std::to_string(config.size()) + " bytes, " +
                      std::to_string(conferences) + " conferences" + (placeTexts ? ", placed texts" : "");

  for (unsigned c = 0; c <= conferences && c <= 8; ++c) {
    if (g.OneIn(15)) continue;  // this conference's files are missing
    const std::string extension = (c < 10 ? "0" : "") + std::to_string(c);
    std::string index = g.Bytes(g.Size(2, 1000));
    std::string headers = g.Bytes(g.OneIn(3) ? index.size() / 2 * kHeader : g.Size(kHeader, 1000));
    std::string texts = g.Bytes(g.OneIn(5) ? 0 : g.Below(300000));
    if (placeTexts) {
      for (std::size_t at = 0; at + kHeader <= headers.size(); at += kHeader) {
        PutU16(headers, at + 54, g.Below(g.OneIn(10) ? 65536 : 2000));
        PutReal6(headers, at + 56, g.Below(static_cast<std::uint32_t>(texts.size()) + 100));
        headers[at + 39] = static_cast<char>(84 + g.Below(16));  // years the date rule reads
      }
    }
    WriteFile(main / ("MINDEX." + extension), index);
    WriteFile(main / ("MESSAGE." + extension), headers);
    WriteFile(main / ("MTEXT." + extension), texts);
    board.description += ", " + extension + ": " + std::to_string(index.size()) + "/" +
                         std::to_string(headers.size()) + "/" + std::to_string(texts.size());
  }
  if (!g.OneIn(15)) WriteFile(main / "USERS.DAT", g.Bytes(g.Size(kUser, 0)));
  if (!g.OneIn(15)) WriteFile(main / "FILDIR", g.Bytes(g.Size(kFileDir, 0)));
  return board;
}

// Text a sanitizer writes when it finds a fault.
bool HasSanitizerReport(const std::string& errors) {
  for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                             "runtime error:", "SUMMARY: "}) {
    if (errors.find(marker) != std::string::npos) return true;
  }
  return false;
}

RunResult RunOn(const std::string& program, const GarbageBoard& board, const fs::path& cwd,
                std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.input = "Y";
  options.workingDirectory = cwd;
  options.environment["TALDOR_DRIVE_C"] = board.driveRoot.string();
  options.timeout = kHangTimeout;
  return RunProgram(program, options);
}

void ExpectCleanEnd(const RunResult& result, const std::vector<int>& exitCodes) {
  EXPECT_EQ(result.signal, 0) << "ended by signal " << result.signal
                              << (result.signal == SIGKILL ? " at the timeout: it hung" : "") << "\n"
                              << result.errors;
  EXPECT_NE(std::find(exitCodes.begin(), exitCodes.end(), result.exitCode), exitCodes.end())
      << "exit code " << result.exitCode << "\n" << result.errors;
  EXPECT_FALSE(HasSanitizerReport(result.errors)) << result.errors;
}

// Date or count arguments the packer accepts, as an operator would type them.
std::vector<std::string> PackerArguments(Garbage& g, const fs::path& config) {
  auto two = [&](unsigned low, unsigned count) {
    const unsigned n = low + g.Below(count);
    return std::string(n < 10 ? "0" : "") + std::to_string(n);
  };
  const std::string date = "D" + two(84, 16) + two(1, 12) + two(1, 28);
  const std::string count = std::to_string(1000 + g.Below(300));
  switch (g.Below(3)) {
    case 0: return {config.string(), date};
    case 1: return {config.string(), count};
    default: return {config.string(), date, count};
  }
}

TEST(Garbage, MolvarinEndsCleanlyOnEveryBoard) {
  Garbage g(20240501);
  std::map<int, int> exits;
  int packed = 0;
  for (int i = 0; i < kBoards; ++i) {
    TempDir dir;
    const GarbageBoard board = MakeGarbageBoard(g, dir.path());
    SCOPED_TRACE("board " + std::to_string(i) + ": " + board.description);
    const RunResult result = RunOn(testing_support::MolvarinPath(), board, dir.path(),
                                   PackerArguments(g, board.configPath));
    ExpectCleanEnd(result, {0, 1, 207});
    ++exits[result.exitCode];
    packed += result.output.find("Now packing") != std::string::npos;
  }
  // Not all stopped at the door: some boards were analysed and packed.
  EXPECT_GT(exits[0], 0);
  EXPECT_GT(packed, 0);
}

TEST(Garbage, SellwickEndsCleanlyOnEveryBoard) {
  Garbage g(19940715);
  std::map<int, int> exits;
  int swept = 0;
  for (int i = 0; i < kBoards; ++i) {
    TempDir dir;
    const GarbageBoard board = MakeGarbageBoard(g, dir.path());
    SCOPED_TRACE("board " + std::to_string(i) + ": " + board.description);
    const RunResult result =
        RunOn(testing_support::SellwickPath(), board, dir.path(), {board.configPath.string()});
    ExpectCleanEnd(result, {0, 1});
    ++exits[result.exitCode];
    swept += result.output.find("File updates") != std::string::npos;
  }
  EXPECT_GT(exits[0], 0);
  EXPECT_GT(swept, 0);
}

// Random command lines on a board of garbage: no argument, too many, random
// bytes, dates and counts near their limits.
TEST(Garbage, BothProgramsEndCleanlyOnRandomCommandLines) {
  Garbage g(873);
  const std::vector<std::string> pieces = {"D", "d", "D83", "D840101", "D9912319", "$", "$FFFFFFFF",
                                           "-1000", "+40000", "40001", " 1000", "", "C:", "C:\\",
                                           "C:\\TALDOR\\..\\..\\..", "C:\\TALDOR\\TALDOR.CFG"};
  for (int i = 0; i < 40; ++i) {
    TempDir dir;
    const GarbageBoard board = MakeGarbageBoard(g, dir.path());
    std::vector<std::string> arguments;
    const unsigned count = g.Below(5);
    for (unsigned a = 0; a < count; ++a) {
      switch (g.Below(3)) {
        case 0: arguments.push_back(board.configPath.string()); break;
        case 1: arguments.push_back(pieces[g.Below(static_cast<std::uint32_t>(pieces.size()))]); break;
        default: {
          std::string bytes = g.Bytes(g.Below(30));
          for (char& c : bytes) c = c == '\0' ? 'x' : c;  // an argument holds no NUL
          arguments.push_back(bytes);
        }
      }
    }
    std::string shown;
    for (const auto& a : arguments) shown += " [" + a + "]";
    SCOPED_TRACE("command line " + std::to_string(i) + ":" + shown);
    ExpectCleanEnd(RunOn(testing_support::MolvarinPath(), board, dir.path(), arguments), {0, 1, 207});
    ExpectCleanEnd(RunOn(testing_support::SellwickPath(), board, dir.path(), arguments), {0, 1});
  }
}

}  // namespace
