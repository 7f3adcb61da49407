// Failures of the file operations of both programs, a disk that is full, the
// check before a conference's files are renamed, and other processes that
// hold the board's files. Faults are injected through the test builds
// molvarin_faults and sellwick_faults (TALDOR_FAULTS); the expected files are
// computed from the generated board.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"
#include "screens.h"
#include "terminal_screen.h"

namespace {

namespace fs = std::filesystem;
using boardgen::Conference;
using boardgen::Message;
using faults::Classify;
using faults::Operation;
using faults::ReadTrace;
using faults::State;
using faults::StateName;
using screens::molvarin::kEnding;
using screens::molvarin::PackingLine;
using testing_support::BoardDrive;
using testing_support::Bytes;
using testing_support::ConferenceBytes;
using testing_support::LockHolder;
using testing_support::Original;
using testing_support::Packed;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::U16;
using testing_support::WriteFile;

const std::string kMolvarinFaults = MOLVARIN_FAULTS_PATH;
const std::string kSellwickFaults = SELLWICK_FAULTS_PATH;

// The packer's fatal errors as the operator sees them, and what reaches the log.
struct PackerError {
  std::string lines;
  bool toLog;
};
const std::map<int, PackerError> kPackerErrors = {
    {1, {screens::molvarin::kSyntaxLines, false}}, {2, {screens::molvarin::kError2Lines, true}},
    {3, {screens::molvarin::kError3Lines, false}}, {4, {screens::molvarin::kError4Lines, true}},
    {6, {screens::molvarin::kError6Lines, true}},
};

std::string PackerErrorScreen(int number) {
  return screens::molvarin::ErrorScreen(number, kPackerErrors.at(number).lines);
}
std::string PackerErrorLog(int number) { return kPackerErrors.at(number).lines; }

std::string SweeperErrorScreen(int code) {
  using namespace screens::sellwick;
  static const std::map<int, std::string> lines = {
      {1, kConfigLine}, {3, kBoardLine},
      {5, kDiskLine}, {6, kDiskLine}, {7, kDiskLine}, {8, kDiskLine}, {9, kDiskLine}};
  return Fatal(code, lines.at(code));
}

std::vector<Message> Messages(int conference, int count) {
  std::vector<Message> messages(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    Message& m = messages[static_cast<std::size_t>(r)];
    m.number = static_cast<std::uint16_t>(1 + r);
    m.year = 95;
    m.month = static_cast<std::uint8_t>(1 + r % 12);
    m.day = 15;
    m.text = Text(conference, r, r % 7 == 3 ? 0 : static_cast<std::size_t>(5 + (r * 17) % 90));
  }
  return messages;
}

// A conference the count rule of 1000 packs while keeping few headers: its
// index runs `extra` records past its `headers` headers, so d is
// headers + extra - 1000 and 999 - extra headers stay.
Conference& Small(boardgen::Board& b, int c, const char* name, int headers, std::size_t extra) {
  Conference& conference = b.conferences[static_cast<std::size_t>(c)];
  conference.name = name;
  conference.messages = Messages(c, headers);
  conference.extraIndexRecords = extra;
  return conference;
}

struct Drive : BoardDrive {
  Drive() : BoardDrive(23) { fs::create_directories(drive); }
  // The board as generated; later calls put the same bytes back (faster
  // than generating it again for every run of a sweep).
  void Write() {
    std::error_code ignored;
    fs::remove_all(Main(), ignored);
    if (written.empty()) {
      ASSERT_TRUE(boardgen::WriteBoard(board, drive));
      written = Snapshot();
      return;
    }
    fs::create_directories(Main());
    for (const auto& [name, bytes] : written) WriteFile(Main() / name, bytes);
  }
  std::map<std::string, std::string> written;
  // With a fault plan (TALDOR_FAULTS) when one is given.
  std::map<std::string, std::string> Environment(const std::string& plan = "") const {
    std::map<std::string, std::string> env = BoardDrive::Environment();
    if (!plan.empty()) env["TALDOR_FAULTS"] = plan;
    return env;
  }
  RunResult Run(const std::string& program, const std::vector<std::string>& rules, const std::string& plan = "",
                const std::string& keys = "Y", const std::string& trace = "") {
    RunOptions options = MolvarinOptions(rules, keys);
    options.environment = Environment(plan);
    if (!trace.empty()) options.environment["TALDOR_FAULT_TRACE"] = trace;
    return RunProgram(program, options);
  }
  RunResult Sweep(const std::string& program, const std::string& plan = "", const std::string& trace = "") {
    RunOptions options;
    options.arguments = Arguments({});
    options.workingDirectory = run;
    options.environment = Environment(plan);
    if (!trace.empty()) options.environment["TALDOR_FAULT_TRACE"] = trace;
    return RunProgram(program, options);
  }
  // Every file of the board, by name.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Main())) files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
  }
};

std::uint16_t LastIndexNumber(const std::string& index) { return U16(index, index.size() - 2); }

// ------------------------------------------------------------------ packer

// Conference 2 is excluded; 1, 3 and 4 are packed by a count of 1000 and keep
// 9, 9 and 14 headers: in order; with gaps, a text longer than the copy
// buffer, an empty one, two headers sharing a text and one pointing at a
// dropped message's text; reversed.
struct PackerBoard {
  Drive d;
  const std::vector<int> selected = {1, 3, 4};
  std::map<int, ConferenceBytes> original, packed;
  std::map<int, std::uint16_t> deleteBelow;
  std::string users, raisedUsers;

  PackerBoard() {
    boardgen::Board& b = d.board;
    b.conferences.resize(5);
    Small(b, 0, "Zero", 12, 0);
    Small(b, 1, "In order", 20, 990);
    Small(b, 2, "Excluded", 30, 990).options = 0x40;
    Conference& three = Small(b, 3, "Gaps, long and shared texts", 20, 990);
    three.layout = boardgen::TextLayout::WithGaps;
    three.messages[12].text = Text(3, 12, 50000);
    three.messages[13].text.clear();
    boardgen::TextPlacement place = boardgen::PlaceTexts(b, 3);
    auto pointAt = [&](std::size_t r, std::size_t source) {
      Message& m = b.conferences[3].messages[r];
      m.overrideText = true;
      m.textOffset = place.offsets[source];
      m.textLength = static_cast<std::uint16_t>(b.conferences[3].messages[source].text.size());
    };
    pointAt(15, 14);
    pointAt(17, 5);
    Small(b, 4, "Reversed", 30, 985).layout = boardgen::TextLayout::Reversed;
    b.conferenceCount = 4;
    const std::vector<std::vector<std::pair<int, std::uint16_t>>> lastRead = {
        {}, {{1, 3}, {3, 9}}, {{1, 10}, {4, 14}}, {{2, 1}, {3, 1}}, {{4, 1}, {1, 11}}, {{1, 9}}};
    for (const auto& numbers : lastRead) {
      boardgen::User user;
      user.name = "User " + std::to_string(b.users.size());
      for (auto [c, n] : numbers) user.lastRead[static_cast<std::size_t>(c)] = n;
      b.users.push_back(user);
    }
    // Not resize(): GCC 12 at -O3 reports a false stringop-overflow there.
    b.fileDir.assign(3, boardgen::FileDirEntry{});
    for (int c = 0; c <= 4; ++c) original[c] = Original(b, c);
    for (int c : selected) {
      const std::string& index = original[c].files[0];
      packed[c] = Packed(original[c], index.size() / 2 - 1000);
      deleteBelow[c] = static_cast<std::uint16_t>(LastIndexNumber(index) - 1000);
    }
    users = Bytes(boardgen::EncodeUsersFile(b));
    raisedUsers = RaisedFor(selected);
  }

  // The user file with the last-read numbers of the conferences given raised
  // to their delete-below numbers.
  std::string RaisedFor(const std::vector<int>& conferences) const {
    boardgen::Board raised = d.board;
    for (int c : conferences)
      for (boardgen::User& user : raised.users) {
        std::uint16_t& n = user.lastRead[static_cast<std::size_t>(c)];
        if (n > 0 && n < deleteBelow.at(c)) n = deleteBelow.at(c);
      }
    return Bytes(boardgen::EncodeUsersFile(raised));
  }

  // The conferences packed now, as a stop finishes them.
  std::vector<int> PackedNow() {
    std::vector<int> packedNow;
    for (int c : selected)
      if (Classify(d.Main(), c, original[c], packed[c]) == State::kPacked) packedNow.push_back(c);
    return packedNow;
  }

  void ExpectUntouched(const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(ReadFile(boardgen::ConfigPath(d.board, d.drive)), Bytes(boardgen::EncodeConfigFile(d.board)));
    EXPECT_EQ(ReadFile(boardgen::FileDirPath(d.board, d.drive)), Bytes(boardgen::EncodeFileDirFile(d.board)));
    for (int c : {0, 2})
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFile(d.File(faults::kOwnBase[i], c)), original[c].files[i]) << "conference " << c;
  }

  // Conferences copied come first (packed, or left written or part way
  // deleted by a failure of their own), then at most one caught in its
  // renames or its copy, then ones not yet begun; every one recoverable.
  std::vector<State> States() {
    std::vector<State> states;
    for (int c : selected) states.push_back(Classify(d.Main(), c, original[c], packed[c]));
    return states;
  }
  static bool InOrder(const std::vector<State>& states) {
    std::vector<State> copied = states;
    for (State& s : copied)
      if (s == State::kWritten || s == State::kDeleting) s = State::kPacked;
    return faults::InPackingOrder(copied);
  }
  static std::string Describe(const std::vector<State>& states) {
    std::string text;
    for (State s : states) text += std::string(text.empty() ? "" : ", ") + StateName(s);
    return text;
  }

  // Each user record as it was or as raised, the raised ones first.
  void ExpectUsersPartlyRaised() {
    const std::string now = ReadFile(d.Users());
    ASSERT_EQ(now.size(), users.size());
    bool stillRaising = true;
    for (std::size_t at = 0; at + 1024 <= now.size(); at += 1024) {
      const std::string record = now.substr(at, 1024), before = users.substr(at, 1024), after = raisedUsers.substr(at, 1024);
      if (before == after) {
        EXPECT_EQ(record, before) << "user " << at / 1024;
      } else if (record == after) {
        EXPECT_TRUE(stillRaising) << "user " << at / 1024 << " raised after one that was not";
      } else {
        EXPECT_EQ(record, before) << "user " << at / 1024;
        stillRaising = false;
      }
    }
  }

  // The operator's restore, then a run without faults: the packed board.
  void RestoreAndRepack(const std::string& context) {
    SCOPED_TRACE(context + ", restored and packed again");
    for (int c : selected) faults::RestoreConference(d.Main(), c);
    for (int c : selected) {
      State s = Classify(d.Main(), c, original[c], packed[c]);
      EXPECT_TRUE(s == State::kBefore || s == State::kPacked) << "conference " << c << ": " << StateName(s);
    }
    RunResult r = d.Run(testing_support::MolvarinPath(), {"1000"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (int c : selected)
      EXPECT_EQ(Classify(d.Main(), c, original[c], packed[c]), State::kPacked) << "conference " << c;
  }
};

// Where in the packer's run an operation lies, from the order of its steps:
// the configuration is read, the analysis opens conference files, packing
// begins with its first free-space figure, the users' update with opening
// USERS.DAT.
// The analysis, the check before packing (conference files, then the user
// file), the packing and the users' update.
// kHeaders: the header backups deleted once the users' numbers are synced.
enum class Stage { kStart, kCheck, kCheckUsers, kPacking, kUsers, kHeaders };

TEST(PackerFaultSweep, EveryOperationThatFailsStopsItsPhaseAndLeavesTheBoardRecoverable) {
  PackerBoard p;
  Drive& d = p.d;
  const std::string earlierSession = "An earlier session";
  const fs::path trace = d.temp.path() / "trace";
  d.Write();
  WriteFile(d.run / "MOLVARIN.LOG", earlierSession + "\r\n");
  RunResult clean = d.Run(kMolvarinFaults, {"1000"}, "", "Y", trace.string());
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  for (int c : p.selected) ASSERT_EQ(Classify(d.Main(), c, p.original[c], p.packed[c]), State::kPacked) << c;
  ASSERT_EQ(ReadFile(d.Users()), p.raisedUsers);
  const std::vector<Operation> operations = ReadTrace(trace);
  ASSERT_GT(operations.size(), 100u);

  const std::string config = d.board.configName;
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  std::map<std::string, int> seen;
  std::map<std::string, std::set<int>> errorsByKind;
  std::set<std::string> statesSeen;
  Stage stage = Stage::kStart;
  int failedRuns = 0, firstIndexOpens = 0;
  for (const Operation& op : operations) {
    const int n = ++seen[op.kind];
    // The check opens the first selected conference's index a second time.
    if (op.kind == "open" && same(op.name, "MINDEX.01") && ++firstIndexOpens == 2) stage = Stage::kCheck;
    if (op.kind == "open" && same(op.name, "USERS.DAT")) stage = Stage::kCheckUsers;
    if (op.kind == "freespace" && stage == Stage::kCheckUsers) stage = Stage::kPacking;
    if (op.kind == "read" && same(op.name, "USERS.DAT")) stage = Stage::kUsers;
    if (op.kind == "delete" && stage == Stage::kUsers) stage = Stage::kHeaders;
    const std::string plan = op.kind + ":*:" + std::to_string(n);
    const std::string context = plan + " (" + op.name + ")";
    SCOPED_TRACE(context);
    d.Write();
    WriteFile(d.run / "MOLVARIN.LOG", earlierSession + "\r\n");
    RunResult r = d.Run(kMolvarinFaults, {"1000"}, plan);

    // Failures the run goes on after: closes left unchecked, a log that can't
    // be appended to (it is created afresh), a drive that can't be queried.
    // (A header backup is only read: its close before its delete, too.)
    const bool unchecked = (op.kind == "close" && (same(op.name, config) || same(op.name, "USERS.DAT") ||
                                                   op.name.rfind("PACK_ME.", 0) == 0)) ||
                           op.kind == "logopen" || op.kind == "freespace";
    if (unchecked) {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_TRUE(r.output.ends_with(kEnding)) << r.output;
      for (int c : p.selected) EXPECT_EQ(Classify(d.Main(), c, p.original[c], p.packed[c]), State::kPacked);
      EXPECT_EQ(ReadFile(d.Users()), p.raisedUsers);
      if (op.kind == "logopen") {
        EXPECT_EQ(d.Log().find(earlierSession), std::string::npos);
      }
      p.ExpectUntouched(context);
      continue;
    }
    ++failedRuns;
    int expected = stage == Stage::kStart                                                             ? 2
                   : stage == Stage::kCheck || stage == Stage::kPacking || stage == Stage::kHeaders ? 4
                                                                                                    : 6;
    if (same(op.name, config)) expected = 1;
    if (op.kind == "logwrite") expected = 3;
    errorsByKind[op.kind].insert(expected);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(expected))) << r.output;
    const std::string log = d.Log();
    if (kPackerErrors.at(expected).toLog) {
      EXPECT_TRUE(log.ends_with(PackerErrorLog(expected))) << log;
    }
    if (expected == 1) {
      EXPECT_EQ(log, earlierSession + "\r\n");
    }

    p.ExpectUntouched(context);
    const std::vector<State> states = p.States();
    for (State s : states) statesSeen.insert(StateName(s));
    EXPECT_TRUE(PackerBoard::InOrder(states)) << PackerBoard::Describe(states);
    // A stop finishes every conference written but the one whose own file
    // failed (the flushes of a batch run together, so which one that is may
    // vary); a failed flush of the directory stops its whole batch.
    if (!(op.kind == "sync" && same(op.name, d.Main().filename().string()))) {
      EXPECT_LE(std::count_if(states.begin(), states.end(),
                              [](State s) { return s == State::kWritten || s == State::kDeleting; }),
                1)
          << PackerBoard::Describe(states);
    }
    if (stage == Stage::kStart || stage == Stage::kCheck || stage == Stage::kCheckUsers) {
      for (State s : states) EXPECT_EQ(s, State::kBefore);
    }
    if (stage == Stage::kUsers || stage == Stage::kHeaders) {
      // Each header backup stays until its numbers are on the disk, and
      // recovery then finishes what the run left.
      for (State s : states) EXPECT_TRUE(s == State::kHeadersKept || (stage == Stage::kHeaders && s == State::kPacked));
      if (stage == Stage::kUsers) p.ExpectUsersPartlyRaised();
      else EXPECT_EQ(ReadFile(d.Users()), p.raisedUsers);
      RunOptions recover;
      recover.arguments = {"--recover", d.ConfigPath().string()};
      recover.input = "Y";
      recover.workingDirectory = d.run;
      recover.environment = d.Environment();
      const RunResult recovered = RunProgram(testing_support::MolvarinPath(), recover);
      EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
      for (State s : p.States()) EXPECT_EQ(s, State::kPacked);
    } else {
      // A stop in the packing finishes what it wrote, and raises the
      // numbers of the conferences packed, as a whole run does.
      EXPECT_EQ(ReadFile(d.Users()), p.RaisedFor(p.PackedNow()));
    }
    if (stage != Stage::kUsers && stage != Stage::kHeaders) p.RestoreAndRepack(context);
    if (testing::Test::HasFailure()) break;  // one fault at a time is enough to read
  }
  // The sweep reached every phase with the kinds that occur there.
  EXPECT_EQ(errorsByKind["open"], (std::set<int>{1, 2, 4, 6}));
  EXPECT_EQ(errorsByKind["read"], (std::set<int>{1, 2, 4, 6}));
  EXPECT_EQ(errorsByKind["write"], (std::set<int>{4, 6}));
  EXPECT_EQ(errorsByKind["create"], (std::set<int>{4}));
  EXPECT_EQ(errorsByKind["rename"], (std::set<int>{4}));
  EXPECT_EQ(errorsByKind["delete"], (std::set<int>{4}));
  EXPECT_EQ(errorsByKind["sync"], (std::set<int>{4, 6}));
  EXPECT_EQ(errorsByKind["logwrite"], (std::set<int>{3}));
  for (const char* state : {"before packing", "renaming", "backed up", "being written", "written", "deleting backups",
                            "header backup kept", "packed"})
    EXPECT_TRUE(statesSeen.count(state)) << state;
  std::string counts;
  for (const auto& [kind, count] : seen) counts += " " + kind + "=" + std::to_string(count);
  RecordProperty("operations", counts);
  std::printf("packer sweep: %zu operations, %d failed runs;%s\n", operations.size(), failedRuns, counts.c_str());

  // No fault left to inject: one past the last of each kind passes.
  for (const auto& [kind, count] : seen) {
    d.Write();
    RunResult r = d.Run(kMolvarinFaults, {"1000"}, kind + ":*:" + std::to_string(count + 1));
    EXPECT_EQ(r.exitCode, 0) << kind;
  }
}

// Conferences are copied ahead of one batch of flushes and deletes (here
// all three). A failure stops the run, but not before every conference it
// did not touch is finished: one written and not yet handed behind, or one
// of the failing batch, is synced, given its modes and its backups deleted,
// and its users' numbers are raised, as a whole run would. The one the
// failure met is left recoverable (half deleted, written, or part way in
// its copy), those not begun are untouched. Standard error names every
// conference begun, in their order: complete, or left and what recovery does.
TEST(WorkBehind, AFailureFinishesTheConferencesItDidNotTouchAndLeavesTheRestRecoverable) {
  struct Case {
    const char* plan;
    std::vector<State> states;  // conferences 1, 3, 4
  };
  const Case cases[] = {
      // Behind, in the batch of all three:
      {"delete:PACK_MT.01:1", {State::kDeleting, State::kPacked, State::kPacked}},
      {"delete:PACK_MI.03:1", {State::kPacked, State::kWritten, State::kPacked}},
      {"sync:MESSAGE.01:1", {State::kWritten, State::kPacked, State::kPacked}},
      {"sync:MINDEX.04:1:ENOSPC", {State::kPacked, State::kPacked, State::kWritten}},
      {"chmod:MTEXT.04:1", {State::kPacked, State::kPacked, State::kWritten}},
      {"chmod:MINDEX.01:1", {State::kWritten, State::kPacked, State::kPacked}},
      {"close:MESSAGE.03:1", {State::kPacked, State::kWritten, State::kPacked}},
      {"verify:PACK_ME.03:1", {State::kPacked, State::kWritten, State::kPacked}},
      // The flush of their directory: none of the batch can go.
      {"sync:TALDOR:1", {State::kWritten, State::kWritten, State::kWritten}},
      // In a copy: those written before it are finished on the way out.
      {"write:MTEXT.03:1", {State::kPacked, State::kBeingWritten, State::kBefore}},
      {"write:MINDEX.04:1:ENOSPC", {State::kPacked, State::kPacked, State::kBeingWritten}},
      {"create:MESSAGE.01:1", {State::kBeingWritten, State::kBefore, State::kBefore}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.plan);
    PackerBoard p;
    ASSERT_EQ(p.d.Main().filename(), "TALDOR");
    p.d.Write();
    RunResult r = p.d.Run(kMolvarinFaults, {"1000"}, test.plan);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
    EXPECT_EQ(p.States(), test.states) << PackerBoard::Describe(p.States());
    // Its lines: FailureReport below.
    std::string named;
    std::vector<int> packed;
    for (std::size_t i = 0; i < p.selected.size(); ++i) {
      const int c = p.selected[i];
      const std::string called = "molvarin: conference " + std::to_string(c) + " (" +
                                 p.d.board.conferences[static_cast<std::size_t>(c)].name + ") is ";
      const std::string recover = "; run molvarin --recover " + p.d.ConfigPath().string();
      switch (test.states[i]) {
        case State::kPacked:
          named += called + "complete, packed and its backups removed\n";
          packed.push_back(c);
          break;
        case State::kWritten:
        case State::kDeleting:
          // A file that changed while it was packed is not taken for complete.
          named += called + (std::string(test.plan).starts_with("verify")
                                 ? "left in its backups" + recover + " to put it back\n"
                                 : "complete, its backups not all removed" + recover + " to finish it\n");
          break;
        case State::kBefore: break;
        default: named += called + "left in its backups" + recover + " to put it back\n"; break;
      }
    }
    std::string shown;
    std::istringstream errors(r.errors);
    for (std::string line; std::getline(errors, line);)
      if (line.starts_with("molvarin: conference ")) shown += line + "\n";
    EXPECT_EQ(shown, named) << r.errors;
    EXPECT_EQ(ReadFile(p.d.Users()), p.RaisedFor(packed));
    // Nothing of a finished conference is closed to the board.
    for (const int c : packed)
      for (const std::string& base : faults::kOwnBase) {
        struct stat st {};
        ASSERT_EQ(::stat(p.d.File(base, c).c_str(), &st), 0);
        EXPECT_NE(st.st_mode & 0777, 0u) << base << c;
      }
    p.RestoreAndRepack(test.plan);
  }
}

// Twenty conferences, each packed by a count of 1000 to 9 headers, so that
// the first batch of the work behind (16) is flushed while the next ones are
// copied. Conference 5's name has a national letter.
struct ManyBoard {
  static constexpr int kConferences = 20;
  Drive d;
  std::map<int, ConferenceBytes> original, packed;

  static std::string Name(int c) { return c == 5 ? "B\x9bker" : "Conf " + std::to_string(c); }

  ManyBoard() {
    boardgen::Board& b = d.board;
    b.conferences.resize(kConferences + 1);
    Small(b, 0, "Zero", 12, 0);
    for (int c = 1; c <= kConferences; ++c) Small(b, c, Name(c).c_str(), 12, 990);
    b.conferenceCount = kConferences;
    b.users.resize(2);
    b.fileDir.assign(1, boardgen::FileDirEntry{});
    for (int c = 1; c <= kConferences; ++c) {
      original[c] = Original(b, c);
      packed[c] = Packed(original[c], original[c].files[0].size() / 2 - 1000);
    }
  }
  State StateOf(int c) { return Classify(d.Main(), c, original[c], packed[c]); }

  // A conference's report lines, each ended by CR LF, its first `count` of them.
  static std::string Lines(int c, std::size_t count) {
    const std::string e = boardgen::ConferenceExtension(c), in(12, ' ');
    const std::vector<std::string> lines = {"",
                                            "Now packing " + Name(c) + std::string(31 - Name(c).size(), ' '),
                                            in + "Making security backups",
                                            in + "Packing MINDEX." + e,
                                            in + "Packing MESSAGE." + e + " & MTEXT." + e,
                                            in + "Removing backup files",
                                            in + "# KB freed"};
    std::string text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) text += lines[i] + "\r\n";
    return text;
  }
};

// Every line of standard error starts with the program's name (its test
// build's name is its own); the cause of the failure stands there once, whole.
void ExpectCauseOnce(const std::string& errors, const std::string& program, const std::string& cause) {
  std::istringstream lines(errors);
  std::string each;
  int found = 0;
  while (std::getline(lines, each)) {
    const std::string name = each.substr(0, each.find(": "));
    EXPECT_TRUE(name == program || name == program + "_faults") << each;
    found += each == name + ": " + cause ? 1 : 0;
  }
  EXPECT_EQ(found, 1) << "wanted once: " << cause << "\nstandard error:\n" << errors;
}

// The packing lines of a screen or a log, from the first conference's, its
// "KB freed" figures shown as #.
std::string PackingPart(const std::string& text, const std::string& end) {
  const std::size_t from = text.find("\r\nNow packing");
  const std::size_t to = text.rfind(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "(not found)";
  static const std::regex freed("( {12})-?[0-9]+ KB freed");
  return std::regex_replace(text.substr(from, to - from), freed, "$1# KB freed");
}

// The lines of a failed run tell what was done, in the order the steps of
// packing have: each conference begun shows its lines up to its last step
// made (up to the one that failed), "Removing backup files" only where its
// deletes were made or the one that failed, the KB freed only when packed.
// Standard error names every conference begun, in conference order, its
// name in the locale's characters: complete, or left in its backups.
TEST(FailureReport, TheScreenAndTheLogShowWhatWasDoneAndStandardErrorNamesWhatIsLeft) {
  struct Case {
    const char* plan;
    std::string cause;          // on standard error, | the file's host path
    int failing = 0;            // the conference whose step failed, when its state doesn't tell
    std::size_t failingLines = 0;
  };
  const std::string noSpace = ": no space left on the device", failed = ": Input/output error";
  const Case cases[] = {
      // In the first batch, before it is handed behind:
      {"write:MTEXT.03:1:ENOSPC", "cannot write |MTEXT.03" + noSpace, 3, 5},
      // In the second, while the first is flushed:
      {"write:MINDEX.18:1:ENOSPC", "cannot write |MINDEX.18" + noSpace, 18, 4},
      // Behind, in the first batch, while the second is copied:
      {"sync:MESSAGE.02:1", "cannot sync |MESSAGE.02" + failed},               // a flush
      {"chmod:MTEXT.05:1", "cannot set the mode of |MTEXT.05" + failed},       // a mode change
      // Behind, in the last batch, after the first was packed:
      {"sync:MESSAGE.18:1", "cannot sync |MESSAGE.18" + failed},               // a flush
      {"chmod:MTEXT.19:1", "cannot set the mode of |MTEXT.19" + failed},       // a mode change
      {"close:MESSAGE.20:1", "cannot close |MESSAGE.20" + failed},             // a close
      {"delete:PACK_MT.02:1", "cannot delete |PACK_MT.02" + failed},           // a delete, after one of the conference's
      {"delete:PACK_MI.02:1", "cannot delete |PACK_MI.02" + failed, 2, 6},     // its first delete
  };
  ManyBoard m;
  m.d.Write();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.plan);
    m.d.Write();
    fs::remove(m.d.run / "MOLVARIN.LOG");
    RunOptions options = m.d.MolvarinOptions({"1000"}, "Y");
    options.environment = m.d.Environment(test.plan);
    options.environment["LC_ALL"] = "C.UTF-8";
    const RunResult r = RunProgram(kMolvarinFaults, options);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    std::string lines, named;
    bool anyPacked = false;
    for (int c = 1; c <= ManyBoard::kConferences; ++c) {
      const State state = m.StateOf(c);
      std::size_t count = 0;
      switch (state) {
        case State::kPacked:
        case State::kHeadersKept: count = 7; break;
        case State::kDeleting: count = 6; break;
        case State::kWritten: count = 5; break;
        case State::kBefore: count = 0; break;
        default: count = 99; break;  // only the failing one may be caught part way in its copy
      }
      if (c == test.failing) count = test.failingLines;
      lines += ManyBoard::Lines(c, count);
      const std::string called = "molvarin: conference " + std::to_string(c) + " (" +
                                 (c == 5 ? std::string("B\xc3\xb8ker") : ManyBoard::Name(c)) + ") is ";
      const std::string recover = "; run molvarin --recover " + m.d.ConfigPath().string();
      if (state == State::kWritten || state == State::kDeleting || state == State::kHeadersKept)
        named += called + "complete, its backups not all removed" + recover + " to finish it";
      else if (state == State::kPacked)
        named += called + "complete, packed and its backups removed";
      else if (state != State::kBefore)
        named += called + "left in its backups" + recover + " to put it back";
      else
        continue;
      named += "\n";
      anyPacked = anyPacked || state == State::kPacked;
    }
    // The users' numbers of the conferences packed are raised before the
    // error is shown (the screen's line only; no user here has one to raise).
    const std::string users = anyPacked ? "Now, wait while I update all your users!\r\n\r\n" : "";
    EXPECT_EQ(PackingPart(r.output, PackerErrorScreen(4)), lines + users) << r.output;
    EXPECT_EQ(PackingPart(m.d.Log(), PackerErrorLog(4)), lines) << m.d.Log();
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
    EXPECT_TRUE(m.d.Log().ends_with(PackerErrorLog(4))) << m.d.Log();
    std::string shown;
    std::istringstream errors(r.errors);
    for (std::string line; std::getline(errors, line);)
      if (line.starts_with("molvarin: conference ")) shown += line + "\n";
    EXPECT_EQ(shown, named) << r.errors;
    std::string cause = test.cause;
    cause.replace(cause.find('|'), 1, (m.d.Main() / "").string());
    ExpectCauseOnce(r.errors, "molvarin", cause);
  }
}

// Where standard error meets the screen (a terminal, a mail of both), the
// cause of a failure stands right above its fatal error, after the lines of
// what was done, though these wait for the work behind; the conferences
// left are named after the error's message, as they are on their own.
TEST(FailureReport, WhereStandardErrorMeetsTheScreenTheCauseStandsRightAboveTheError) {
  ManyBoard m;
  const std::regex freed("( {12})-?[0-9]+ KB freed");
  for (const char* plan : {"write:MINDEX.18:1:ENOSPC", "sync:MESSAGE.02:1", "delete:PACK_MT.02:1"}) {
    SCOPED_TRACE(plan);
    RunResult apart, together;
    for (RunResult* r : {&apart, &together}) {
      m.d.Write();
      fs::remove(m.d.run / "MOLVARIN.LOG");
      RunOptions options = m.d.MolvarinOptions({"1000"}, "Y");
      options.environment = m.d.Environment(plan);
      options.environment["LC_ALL"] = "C.UTF-8";
      options.errorsToOutput = r == &together;
      *r = RunProgram(kMolvarinFaults, options);
      EXPECT_EQ(r->exitCode, 1) << r->output;
    }
    std::string causes, conferences;
    std::istringstream errors(apart.errors);
    for (std::string line; std::getline(errors, line);)
      (line.starts_with("molvarin: conference ") ? conferences : causes) += line + "\n";
    EXPECT_NE(causes, "") << apart.errors;
    const std::string screen = std::regex_replace(apart.output, freed, "$1#");
    const std::size_t error = screen.rfind("\r\nError #4! ");
    const std::size_t key = screen.rfind("\r\nAny key: ");
    ASSERT_TRUE(error != std::string::npos && key != std::string::npos && error < key) << screen;
    EXPECT_EQ(std::regex_replace(together.output, freed, "$1#"),
              screen.substr(0, error) + causes + screen.substr(error, key - error) + conferences + screen.substr(key));
  }
}

// On a terminal the conference being copied is named below the lines shown,
// though these wait for the first batch: each conference's copy is drawn
// before conference 1's backups go; the finished screen holds the lines alone.
TEST(FailureReport, OnATerminalTheConferenceBeingCopiedIsShownAndGoesAgain) {
  ManyBoard m;
  m.d.Write();
  RunOptions options = m.d.MolvarinOptions({"1000"}, "Y");
  options.terminal = true;
  options.environment["TERM"] = "xterm";
  options.environment["NO_COLOR"] = "1";
  const RunResult r = RunProgram(testing_support::MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::size_t removed = r.output.find("Removing backup files");
  ASSERT_NE(removed, std::string::npos) << r.output;
  for (int c = 2; c <= 16; ++c) {
    const std::string e = boardgen::ConferenceExtension(c), name = ManyBoard::Name(c) == "B\x9bker"
                                                                         ? std::string("B\xc3\xb8ker")
                                                                         : ManyBoard::Name(c);
    const std::string copying = "Now packing " + name + std::string(31 - ManyBoard::Name(c).size(), ' ') +
                                "Packing MESSAGE." + e + " & MTEXT." + e;
    EXPECT_LT(r.output.find(copying), removed) << "conference " << c << ": " << r.output;
  }
  const testing_support::TerminalScreen screen = testing_support::PlayOnTerminal(r.output);
  std::string shown;
  for (const std::string& line : screen.lines) shown += line + "\n";
  std::string expected;
  for (int c = 1; c <= ManyBoard::kConferences; ++c) {
    std::string lines = ManyBoard::Lines(c, 7);
    lines = std::regex_replace(lines, std::regex(" *\r\n"), "\n");
    expected += std::regex_replace(lines, std::regex("\x9b"), "\xc3\xb8");
  }
  EXPECT_NE(std::regex_replace(shown, std::regex("( {12})-?[0-9]+ KB freed"), "$1# KB freed").find(expected),
            std::string::npos)
      << shown;
}

// A drive that can't be queried for its free space shows every figure as 0,
// each conference's and the total.
TEST(FailureReport, ADriveThatCantBeQueriedShowsEveryFigureAsZero) {
  ManyBoard m;
  m.d.Write();
  const RunResult r = m.d.Run(kMolvarinFaults, {"1000"}, "freespace:*:1+");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> figures;
  const std::regex freed("\r\n *(-?[0-9]+) KB freed( for all conferences)?\r\n");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), freed), end; it != end; ++it)
    figures.push_back((*it)[1].str() + (*it)[2].str());
  std::vector<std::string> expected(ManyBoard::kConferences, "0");
  expected.push_back("0 for all conferences");
  EXPECT_EQ(figures, expected) << r.output;
}

// Conferences left part way are named in the order of their numbers, not
// that of the directory; their names in the locale's character set, '?' for
// what it can't show.
TEST(FailureReport, ConferencesPartWayAreNamedInTheirOrderInTheLocalesCharacters) {
  ManyBoard m;
  m.d.Write();
  for (const char* name : {"PACK_MT.06", "PACK_ME.02", "PACK_MI.240", "PACK_MI.05", "PACK_MT.01", "PACK_MI.03"})
    WriteFile(m.d.Main() / name, "left part way");
  struct Case {
    const char* locale;
    const char* five;
  };
  for (const Case& test : {Case{"C.UTF-8", "B\xc3\xb8ker"}, Case{"C", "B?ker"}}) {
    SCOPED_TRACE(test.locale);
    std::string expected;
    for (const std::string& conference : {std::string("1 (Conf 1)"), std::string("2 (Conf 2)"),
                                          std::string("3 (Conf 3)"), std::string("5 (") + test.five + ")",
                                          std::string("6 (Conf 6)"), std::string("240 (not in the configuration)")})
      expected += "conference " + conference + " is left part way through a pack; run molvarin --recover " +
                  m.d.ConfigPath().string() + "\n";
    RunOptions options = m.d.MolvarinOptions({"1000"}, "Y");
    options.environment["LC_ALL"] = test.locale;
    const RunResult packer = RunProgram(kMolvarinFaults, options);
    EXPECT_EQ(packer.exitCode, 1) << packer.output;
    EXPECT_EQ(packer.errors, std::regex_replace(expected, std::regex("(^|\n)conference"), "$1molvarin: conference"));
    options.arguments.pop_back();
    const RunResult sweep = RunProgram(kSellwickFaults, options);
    EXPECT_EQ(sweep.exitCode, 1) << sweep.output;
    EXPECT_EQ(sweep.errors, std::regex_replace(expected, std::regex("(^|\n)conference"), "$1sellwick: conference"));
  }
}

// More conferences than one batch takes: batch 1 (conferences 1 to 16) fails
// in the work behind while the program thread copies batch 2 and creates its
// files, which get the descriptor numbers batch 1 lets go. Each descriptor
// is closed once: no close meets a number already closed (or another file's),
// every file holds its own bytes, and every conference is recoverable.
TEST(WorkBehind, ABatchThatFailsWhileTheNextIsCopiedClosesEachDescriptorOnce) {
  constexpr int kConferences = 24;
  Drive d;
  boardgen::Board& b = d.board;
  b.conferences.resize(kConferences + 1);
  Small(b, 0, "Zero", 12, 0);
  for (int c = 1; c <= kConferences; ++c) Small(b, c, "Conference", 120, 990);
  b.conferenceCount = kConferences;
  boardgen::User user;
  user.name = "User 1";
  b.users.push_back(user);
  b.fileDir.assign(1, boardgen::FileDirEntry{});
  std::map<int, ConferenceBytes> original, packed;
  for (int c = 1; c <= kConferences; ++c) {
    original[c] = Original(b, c);
    packed[c] = Packed(original[c], original[c].index().size() / 2 - 1000);
  }
  const std::string plan = "chmod:MTEXT.02:1";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    d.Write();
    const fs::path watch = d.temp.path() / ("closes-" + std::to_string(run));
    RunOptions options = d.MolvarinOptions({"1000"}, "Y");
    options.environment = d.Environment(plan);
    options.environment["LD_PRELOAD"] = CLOSE_WATCH_PATH;
    options.environment["TALDOR_CLOSE_WATCH_LOG"] = watch.string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") + "verify_asan_link_order=0";
    RunResult r = RunProgram(kMolvarinFaults, options);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
    EXPECT_EQ(fs::exists(watch) ? ReadFile(watch) : "", "") << "closes that failed with EBADF";
    EXPECT_EQ(r.errors.find("Bad file descriptor"), std::string::npos) << r.errors;
    for (int c = 1; c <= kConferences; ++c) {
      const State s = Classify(d.Main(), c, original[c], packed[c]);
      EXPECT_TRUE(s == State::kWritten || s == State::kPacked) << "conference " << c << ": " << StateName(s);
    }
    for (int c = 1; c <= kConferences; ++c) faults::RestoreConference(d.Main(), c);
    RunResult again = d.Run(testing_support::MolvarinPath(), {"1000"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    for (int c = 1; c <= kConferences; ++c)
      EXPECT_EQ(Classify(d.Main(), c, original[c], packed[c]), State::kPacked) << "conference " << c;
  }
}

// ----------------------------------------------------------------- sweeper

// Users 0 and 3 to 14 are killed (13), the special account too; headers of
// conferences 0 to 2 and file-directory records refer to killed and live
// users. A reference of 0 names the killed user 0 and stays 0: such a record
// changes its status alone.
struct SweeperBoard {
  Drive d;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes as swept, in sweep order
  std::map<std::string, std::string> before;

  static bool Killed(std::uint16_t user) { return user == 0 || (user >= 3 && user <= 14); }

  SweeperBoard() {
    boardgen::Board& b = d.board;
    b.conferences.resize(3);
    for (int c = 0; c <= 2; ++c) {
      Small(b, c, "Conference", 12, 0);
      for (std::size_t r = 0; r < 12; ++r) {
        Message& m = b.conferences[static_cast<std::size_t>(c)].messages[r];
        m.firstUserRef = static_cast<std::uint16_t>((r * 5 + static_cast<std::size_t>(c)) % 20);
        m.secondUserRef = static_cast<std::uint16_t>((r * 3 + 1) % 20);
        m.status = 7;
      }
    }
    b.conferenceCount = 2;
    for (int u = 0; u < 20; ++u) {
      boardgen::User user;
      user.name = u == 16 ? "*killedstatistics*" : "User " + std::to_string(u);
      user.killedMark = (Killed(static_cast<std::uint16_t>(u)) || u == 16) ? 1 : 0;
      b.users.push_back(user);
    }
    for (int f = 0; f < 8; ++f)
      b.fileDir.push_back({static_cast<std::uint16_t>((f * 7) % 20), static_cast<std::uint16_t>((f * 11) % 20), 9});
    boardgen::Board swept = b;
    for (auto& conference : swept.conferences)
      for (Message& m : conference.messages) {
        const bool first = Killed(m.firstUserRef), second = Killed(m.secondUserRef);
        if (first) m.firstUserRef = 0;
        if (second) m.secondUserRef = 0;
        if (first || second) m.status = 2;
      }
    for (auto& entry : swept.fileDir) {
      if (Killed(entry.firstUserRef)) {
        entry.firstUserRef = 0;
        entry.firstUserMark = 0;
      }
      if (Killed(entry.secondUserRef)) entry.secondUserRef = 0;
    }
    for (int c = 0; c <= 2; ++c)
      files.push_back({"MESSAGE.0" + std::to_string(c), Bytes(boardgen::EncodeMessageFile(swept, c))});
    files.push_back({"FILDIR", Bytes(boardgen::EncodeFileDirFile(swept))});
    for (int c = 0; c <= 2; ++c) before["MESSAGE.0" + std::to_string(c)] = Bytes(boardgen::EncodeMessageFile(b, c));
    before["FILDIR"] = Bytes(boardgen::EncodeFileDirFile(b));
  }

  // Records of the message files, or of FILDIR, that hold all their swept bytes.
  int SweptIn(bool fileDir) {
    int swept = 0;
    for (const auto& [name, as] : files) {
      if ((name == "FILDIR") != fileDir) continue;
      const std::string now = ReadFile(d.Main() / name), old = before[name];
      const std::size_t size = fileDir ? 256 : 62;
      for (std::size_t at = 0; at + size <= now.size(); at += size)
        swept += old.compare(at, size, as, at, size) != 0 && now.compare(at, size, as, at, size) == 0;
    }
    return swept;
  }

  // Every record as it was, as swept, or with only its status byte as swept
  // (a status reaches the disk before any reference is cleared), in sweep
  // order: the swept ones, then those with their status alone, then the rest.
  void ExpectPartlySwept(bool all) {
    enum { kSwept, kStatusOnly, kAsBefore } reached = kSwept;
    for (const auto& [name, swept] : files) {
      const std::string now = ReadFile(d.Main() / name), old = before[name];
      ASSERT_EQ(now.size(), old.size()) << name;
      const bool fileDir = name == "FILDIR";
      const std::size_t size = fileDir ? 256 : 62, status = fileDir ? 141 : 2;
      for (std::size_t at = 0; at + size <= now.size(); at += size) {
        const std::string record = now.substr(at, size), was = old.substr(at, size), as = swept.substr(at, size);
        std::string statusOnly = was;
        statusOnly[status] = as[status];
        if (was == as) {
          EXPECT_EQ(record, was) << name << " record " << at / size;
        } else if (record == as) {
          EXPECT_EQ(reached, kSwept) << name << " record " << at / size << " rewritten after one that was not";
        } else if (record == statusOnly) {
          // Its status written, or (when it changes none) not yet written.
          EXPECT_FALSE(all) << name << " record " << at / size;
          if (statusOnly != was) {
            EXPECT_NE(reached, kAsBefore) << name << " record " << at / size << " has its status after one as before";
          }
          if (reached == kSwept) reached = kStatusOnly;
        } else {
          EXPECT_EQ(record, was) << name << " record " << at / size;
          EXPECT_FALSE(all) << name << " record " << at / size;
          reached = kAsBefore;
        }
      }
    }
  }
};

TEST(SweeperFaultSweep, EveryOperationThatFailsGivesItsCodeAndKeepsEachRecordWhole) {
  SweeperBoard s;
  Drive& d = s.d;
  const fs::path trace = d.temp.path() / "trace";
  d.Write();
  RunResult clean = d.Sweep(kSellwickFaults, "", trace.string());
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  s.ExpectPartlySwept(true);
  const std::vector<Operation> operations = ReadTrace(trace);
  ASSERT_GT(operations.size(), 30u);

  std::map<std::string, int> seen;
  std::map<std::string, int> opens;  // of each file, for the step that makes them
  std::set<int> codes;
  for (const Operation& op : operations) {
    const int n = ++seen[op.kind];
    if (op.kind == "open") ++opens[op.name];
    const std::string plan = op.kind + ":*:" + std::to_string(n);
    SCOPED_TRACE(plan + " (" + op.name + ")");
    d.Write();
    RunResult r = d.Sweep(kSellwickFaults, plan);
    const std::string users = Bytes(boardgen::EncodeUsersFile(d.board));
    EXPECT_EQ(ReadFile(d.Users()), users);
    EXPECT_EQ(ReadFile(boardgen::ConfigPath(d.board, d.drive)), Bytes(boardgen::EncodeConfigFile(d.board)));
    if (op.kind == "close") {  // no close is checked
      EXPECT_EQ(r.exitCode, 0) << r.output;
      s.ExpectPartlySwept(true);
      continue;
    }
    // The code of the step that made the operation.
    int code = 0;
    const bool message = op.name.starts_with("MESSAGE.");
    const bool write = op.kind == "write" || op.kind == "sync";
    if (op.name == d.board.configName) code = 1;
    else if (op.name == "USERS.DAT") code = op.kind == "open" && opens[op.name] == 1 ? 3 : 5;
    else if (op.name == "FILDIR") code = op.kind == "open" && opens[op.name] == 1 ? 3 : write ? 9 : 8;
    else if (message) code = write ? 7 : 6;
    codes.insert(code);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(SweeperErrorScreen(code))) << r.output;
    if (code <= 3) {
      EXPECT_EQ(r.output.find("Sellwick v1.2"), std::string::npos);
    }
    s.ExpectPartlySwept(false);
    // The pass's counter counts the records whose bytes reached the file.
    if (code >= 6) {
      const std::string heading = code <= 7 ? "Message updates :      0" : "File updates    :      0";
      // FILDIR's open fails in the message pass's check, before its heading.
      const std::size_t at = r.output.find(heading);
      const std::string line = at == std::string::npos ? "" : r.output.substr(at, r.output.find("\r\n", at) - at);
      const std::size_t shown = line.find_last_of('\b');
      const int counter = shown == std::string::npos ? 0 : std::stoi(line.substr(shown + 1));
      EXPECT_EQ(counter, s.SweptIn(code >= 8)) << r.output;
    }
    // What the failure left, the next run finishes.
    EXPECT_EQ(d.Sweep(kSellwickFaults).exitCode, 0);
    s.ExpectPartlySwept(true);
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(codes, (std::set<int>{1, 3, 5, 6, 7, 8, 9}));
  std::string counts;
  for (const auto& [kind, count] : seen) counts += " " + kind + "=" + std::to_string(count);
  std::printf("sweeper sweep: %zu operations;%s\n", operations.size(), counts.c_str());
  for (const auto& [kind, count] : seen) {
    d.Write();
    EXPECT_EQ(d.Sweep(kSellwickFaults, kind + ":*:" + std::to_string(count + 1)).exitCode, 0) << kind;
  }
}

// A fatal error met while dots or a counter are on the current line: the
// line is ended first, so the error's heading stands on a line of its own,
// in a pipe and on a terminal.
TEST(SweeperFaultSweep, AFatalErrorAfterDotsOrACounterStartsOnItsOwnLine) {
  Drive d;
  boardgen::Board& b = d.board;
  b.users.push_back(boardgen::User{});
  b.users.back().name = "Sysop";
  for (int u = 1; u <= 12; ++u) {
    boardgen::User user;
    user.name = "Gone " + std::to_string(u);
    user.killedMark = 1;
    b.users.push_back(user);
  }
  // Past what the census reads at once (256 records), so that a second read can fail.
  for (int u = 13; u <= 270; ++u) {
    boardgen::User user;
    user.name = "Here " + std::to_string(u);
    b.users.push_back(user);
  }
  b.conferences.resize(1);
  Small(b, 0, "Zero", 6, 0);
  for (Message& m : b.conferences[0].messages) m.firstUserRef = 3;  // all six rewritten
  b.fileDir = {{4, 0, 1}, {0, 5, 1}, {6, 6, 1}};
  const std::string census = "\r\nSellwick v1.2\r\n" + std::string(28, '\xC4') + "\r\n\r\n";
  // What the counter shows at the failure is the counter's own test's.
  struct Case {
    std::string plan;
    int code;
    std::string piped;     // what stands on the line the error ends, as a pattern
    std::string terminal;  // that line as a terminal shows it, as a pattern ("" : dots, their count)
    int dots;
  };
  const std::vector<Case> cases = {
      // Records 0 to 255 read, the killed users 1 to 12 among them.
      {"read:USERS.DAT:2", 5, "\\.{12}", "", 12},
      {"write:MESSAGE.00:1", 7, "Message updates :      0(\\x08{6} +[1-6])*", "Message updates : +[0-6]", 0},
      {"write:FILDIR:1", 9, "File updates    :      0(\\x08{6} +[1-3])*", "File updates    : +[0-3]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    d.Write();
    RunResult piped = d.Sweep(kSellwickFaults, c.plan);
    EXPECT_EQ(piped.exitCode, 1);
    const std::string errorScreen = SweeperErrorScreen(c.code);
    ASSERT_TRUE(piped.output.ends_with(errorScreen)) << piped.output;
    const std::string shownBefore = piped.output.substr(0, piped.output.size() - errorScreen.size());
    EXPECT_TRUE(std::regex_search(shownBefore, std::regex("\\n" + c.piped + "$"))) << piped.output;
    if (c.dots > 0) {
      EXPECT_TRUE(shownBefore.ends_with(census + std::string(static_cast<std::size_t>(c.dots), '.')));
    }

    d.Write();
    RunOptions options;
    options.arguments = d.Arguments({});
    options.workingDirectory = d.run;
    options.environment = d.Environment(c.plan);
    options.terminal = true;
    RunResult shown = RunProgram(kSellwickFaults, options);
    EXPECT_EQ(shown.exitCode, 1);
    const testing_support::TerminalScreen screen = testing_support::PlayOnTerminal(shown.output);
    const std::string heading = "Error #" + std::to_string(c.code) + "!";
    auto at = std::find(screen.lines.begin(), screen.lines.end(), heading);
    ASSERT_NE(at, screen.lines.end()) << shown.output;
    ASSERT_NE(at, screen.lines.begin());
    const std::string& before = *(at - 1);
    if (c.dots > 0) {
      EXPECT_TRUE(std::regex_match(before, std::regex(" *" + std::to_string(c.dots) + " \\.+"))) << before;
    } else {
      EXPECT_TRUE(std::regex_match(before, std::regex(c.terminal))) << before;
    }
  }
}

// ------------------------------------------- the check before the renames

// Three conferences packed by a count of 1000, keeping headers 11 to 19 each;
// the second may be spoilt before the run.
struct ThreeConferences {
  Drive d;
  explicit ThreeConferences(int killedUsers = 0) {
    boardgen::Board& b = d.board;
    b.conferences.resize(4);
    Small(b, 0, "Zero", 12, 0);
    Small(b, 1, "First", 20, 990);
    Small(b, 2, "Second", 20, 990);
    Small(b, 3, "Third", 20, 990);
    b.conferenceCount = 3;
    for (int u = 0; u < 16; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      user.killedMark = (u >= 3 && u < 3 + killedUsers) ? 1 : 0;
      user.lastRead[2] = 1;
      b.users.push_back(user);
    }
    // Not resize(): GCC 12 at -O3 reports a false stringop-overflow there.
    b.fileDir.assign(2, boardgen::FileDirEntry{});
  }
  ConferenceBytes OnDisk(int c) const {
    ConferenceBytes bytes;
    for (std::size_t i = 0; i < 3; ++i) bytes.files[i] = ReadFile(d.File(faults::kOwnBase[i], c));
    return bytes;
  }
  // Packed by a count of 1000 and no backup left; a file of another size
  // (a sparse one of 4 GiB) is never read.
  bool IsPacked(int c, const ConferenceBytes& packed) const {
    for (std::size_t i = 0; i < 3; ++i) {
      std::error_code error;
      if (fs::exists(d.File(faults::kBackupBase[i], c)) ||
          fs::file_size(d.File(faults::kOwnBase[i], c), error) != packed.files[i].size() || error)
        return false;
    }
    return OnDisk(c) == packed;
  }
  // The user file as it was, with the numbers of each conference now packed
  // (by a count of 1000) raised to its delete-below number.
  std::string UsersWithPackedRaised() const {
    boardgen::Board raised = d.board;
    for (int c = 1; c <= 3; ++c) {
      const ConferenceBytes original = Original(d.board, c);
      if (!IsPacked(c, Packed(original, original.files[0].size() / 2 - 1000))) continue;
      const auto below = static_cast<std::uint16_t>(LastIndexNumber(original.files[0]) - 1000);
      for (boardgen::User& user : raised.users) {
        std::uint16_t& n = user.lastRead[static_cast<std::size_t>(c)];
        if (n > 0 && n < below) n = below;
      }
    }
    return Bytes(boardgen::EncodeUsersFile(raised));
  }
  bool AnyBackup() const {
    for (const auto& entry : fs::directory_iterator(d.Main()))
      if (entry.path().filename().string().starts_with("PACK_")) return true;
    return false;
  }
};

TEST(CheckBeforePacking, ACorruptKeptHeaderStopsTheRunBeforeAnyConferenceIsRenamed) {
  struct Case {
    const char* what;
    std::size_t record;  // the header spoilt; 11 to 19 are kept
    int exitCode;        // 4 is fatal error 4 (exit 1), 207 the position too large
  };
  const Case cases[] = {{"text running past the end of MTEXT", 15, 4},
                        {"negative text position", 11, 4},
                        {"partial last header", 19, 4},
                        {"text position of 2^31", 19, 207},
                        {"text past the end, in a dropped header", 5, 0},
                        {"position of 2^31, in a dropped header", 10, 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ThreeConferences t;
    Conference& second = t.d.board.conferences[2];
    const std::string what = test.what;
    if (what.starts_with("text past") || what.starts_with("text running")) {
      Message& m = second.messages[test.record];
      m.overrideText = true;
      m.textOffset = static_cast<std::uint32_t>(boardgen::PlaceTexts(t.d.board, 2).fileSize - 3);
      m.textLength = 10;
    } else if (what.starts_with("text position") || what.starts_with("position")) {
      Message& m = second.messages[test.record];
      m.overrideText = true;
      m.textOffset = 0x80000000u;
      m.textLength = 5;
    } else if (what.starts_with("partial")) {
      second.messageTailBytes = 30;
    }
    t.d.Write();
    if (what.starts_with("negative")) {
      std::string headers = ReadFile(t.d.File("MESSAGE.", 2));
      headers[62 * test.record + 56 + 5] = static_cast<char>(headers[62 * test.record + 56 + 5] | 0x80);
      WriteFile(t.d.File("MESSAGE.", 2), headers);
    }
    const ConferenceBytes second0 = t.OnDisk(2), third0 = t.OnDisk(3);
    const std::string users = ReadFile(t.d.Users());
    RunResult r = t.d.Run(testing_support::MolvarinPath(), {"1000"});
    const ConferenceBytes first = Original(t.d.board, 1);
    if (test.exitCode == 0) {
      EXPECT_EQ(t.OnDisk(1), Packed(first, 10));
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(t.OnDisk(2), Packed(second0, 10));
      EXPECT_FALSE(t.AnyBackup());
      continue;
    }
    // Every conference as it was, under its own names.
    EXPECT_EQ(t.OnDisk(1), first);
    EXPECT_EQ(t.OnDisk(2), second0);
    EXPECT_EQ(t.OnDisk(3), third0);
    EXPECT_FALSE(t.AnyBackup());
    EXPECT_EQ(ReadFile(t.d.Users()), users);
    if (test.exitCode == 4) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << r.output;
      EXPECT_TRUE(t.d.Log().ends_with(PackerErrorLog(4)));
      EXPECT_EQ(t.d.Log().find("Now packing"), std::string::npos);
    } else {
      EXPECT_EQ(r.exitCode, 207);
      EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt)) << r.output;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
      EXPECT_NE(r.errors.find("MESSAGE.02"), std::string::npos) << r.errors;
      EXPECT_NE(r.errors.find("record " + std::to_string(test.record)), std::string::npos) << r.errors;
    }
  }
}

// ---------------------------------------------------------------- disk full

// A tmpfs of its own at a directory, resized once the board is on it.
struct SmallDisk {
  fs::path where;
  bool mounted = false;
  explicit SmallDisk(const fs::path& path) : where(path) {
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
  std::uint64_t Used() const {
    struct statvfs vfs {};
    ::statvfs(where.c_str(), &vfs);
    return (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  }
  // Leaves about `free` bytes free.
  bool LeaveFree(std::uint64_t free) {
    const std::string options = "size=" + std::to_string(Used() + free);
    return ::mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
};

TEST(DiskFull, ADiskWithoutRoomForTheNewFilesIsRefusedBeforeAnyRenameAndAFullOneLosesNothing) {
  struct Case {
    const char* what;
    double newFiles;         // free space in units of the new files' size
    std::uint64_t extra;     // and bytes beyond that
    const char* plan;        // faults injected (molvarin_faults)
    State state;             // what the conference is left in
  };
  const Case cases[] = {
      {"half the room the new files need", 0.5, 0, "", State::kBefore},
      {"one block less than the new files take", 1.0, 0, "", State::kBefore},
      {"just the room the new files take, no margin", 1.0, 4096, "", State::kPacked},
      {"a drive that can't be queried fills up in the copy", 0.5, 0, "freespace:*:1+", State::kBeingWritten},
      {"an ENOSPC where the text copy's buffer is written", 1.0, 4 * 1024 * 1024, "write:MTEXT.01:1:ENOSPC", State::kBeingWritten},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Drive d;
    SmallDisk disk(d.drive);
    if (!disk.mounted) GTEST_SKIP() << "a tmpfs could not be mounted (needs root): " << std::strerror(errno);
    d.board.conferences.resize(2);
    Small(d.board, 1, "Big texts", 3000, 0);
    for (std::size_t r = 0; r < 3000; ++r) d.board.conferences[1].messages[r].text = Text(1, static_cast<int>(r), 300 + r % 200);
    d.board.conferenceCount = 1;
    d.board.users.resize(3);
    d.board.users[1].lastRead[1] = 1;
    d.Write();
    const ConferenceBytes original = Original(d.board, 1), packed = Packed(original, 2000);
    // In whole blocks of the drive, as they take it up; one block short unless extra.
    std::uint64_t newBytes = 0;
    for (const std::string& file : packed.files) newBytes += (file.size() + 4095) / 4096 * 4096;
    ASSERT_TRUE(disk.LeaveFree(static_cast<std::uint64_t>(test.newFiles * static_cast<double>(newBytes)) - 4096 + test.extra));
    const std::string users = Bytes(boardgen::EncodeUsersFile(d.board));
    RunResult r = d.Run(std::string(test.plan).empty() ? testing_support::MolvarinPath() : kMolvarinFaults, {"1000"}, test.plan);
    EXPECT_EQ(Classify(d.Main(), 1, original, packed), test.state);
    if (test.state == State::kPacked) {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
    EXPECT_TRUE(d.Log().ends_with(PackerErrorLog(4)));
    EXPECT_EQ(ReadFile(d.Users()), users);
    // Refused before the renames: not one backup line.
    EXPECT_EQ(r.output.find("Making security backups") == std::string::npos, test.state == State::kBefore) << r.output;
    // A disk that filled up, really or as planned, is named as full.
    if (test.state == State::kBeingWritten) {
      EXPECT_TRUE(std::regex_search(r.errors, std::regex("(^|\n)molvarin(_faults)?: cannot write [^\n]*/M(INDEX|ESSAGE|TEXT)\\.01: "
                                                         "no space left on the device\n")))
          << r.errors;
    }
  }
}

// Conferences are copied ahead of their flushes only while the drive has
// room beside their backups: with room for the largest conference's new
// files alone, each is packed before the next one's files are made, and
// the screen is that of a run one at a time. One block less than the
// largest is refused before any rename.
TEST(DiskFull, ADriveWithRoomForEachConferenceAloneIsPackedOneAtATime) {
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "just the room of the largest" : "one block less than the largest");
    Drive d;
    SmallDisk disk(d.drive);
    if (!disk.mounted) GTEST_SKIP() << "a tmpfs could not be mounted (needs root): " << std::strerror(errno);
    d.board.conferences.resize(4);
    for (int c : {1, 2, 3}) {
      Small(d.board, c, "Big texts", 3000, 0);
      // The second one's texts are the longest.
      const std::size_t base = c == 2 ? 500 : 300;
      for (std::size_t r = 0; r < 3000; ++r)
        d.board.conferences[static_cast<std::size_t>(c)].messages[r].text = Text(c, static_cast<int>(r), base + r % 200);
    }
    d.board.conferenceCount = 3;
    d.board.users.resize(3);
    d.Write();
    std::map<int, ConferenceBytes> original, packed;
    std::map<int, std::uint64_t> newBytes;
    for (int c : {1, 2, 3}) {
      original[c] = Original(d.board, c);
      packed[c] = Packed(original[c], 2000);
      for (const std::string& file : packed[c].files) newBytes[c] += (file.size() + 4095) / 4096 * 4096;
    }
    ASSERT_GT(newBytes[2], newBytes[1]);
    ASSERT_LT(newBytes[2], newBytes[1] + newBytes[3]);
    ASSERT_TRUE(disk.LeaveFree(newBytes[2] - (room ? 0 : 4096)));
    RunResult r = d.Run(testing_support::MolvarinPath(), {"1000"});
    for (int c : {1, 2, 3})
      EXPECT_EQ(Classify(d.Main(), c, original[c], packed[c]), room ? State::kPacked : State::kBefore) << c;
    EXPECT_EQ(r.exitCode, room ? 0 : 1) << r.output;
    if (!room) {
      EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
      EXPECT_EQ(r.output.find("Making security backups"), std::string::npos) << r.output;
      continue;
    }
    // Each conference's lines, its figure among them, before the next one's.
    const std::regex conference(
        "Now packing Big texts +\\r\\n( {12}[A-Z][^\\r]*\\r\\n){4} {12}([0-9]+) KB freed\\r\\n");
    std::vector<std::uint64_t> freed;
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), conference); it != std::sregex_iterator(); ++it)
      freed.push_back(std::stoull((*it)[2].str()));
    ASSERT_EQ(freed.size(), 3u) << r.output;
    for (int c : {1, 2, 3}) {
      std::uint64_t oldBytes = 0;
      for (const std::string& file : original[c].files) oldBytes += (file.size() + 4095) / 4096 * 4096;
      EXPECT_EQ(freed[static_cast<std::size_t>(c - 1)], (oldBytes - newBytes[c]) / 1024) << c;
    }
  }
}

// ------------------------------------------------------------- concurrency

TEST(Concurrency, AFileHeldByAnotherProcessIsRefusedByThePartThatOpensIt) {
  struct Case {
    const char* file;
    LockHolder::Kind kind;
    std::vector<std::string> rules;
    int error;
  };
  const Case cases[] = {{"TALDOR.CFG", LockHolder::kExclusive, {"1000"}, 1},
                        {"TALDOR.CFG", LockHolder::kShared, {"1000"}, 1},
                        {"MINDEX.02", LockHolder::kShared, {"1000"}, 2},
                        {"MESSAGE.02", LockHolder::kExclusive, {"D960101"}, 2},
                        {"USERS.DAT", LockHolder::kExclusive, {"1000"}, 6}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    ThreeConferences t;
    t.d.Write();
    const auto before = t.d.Snapshot();
    LockHolder holder(t.d.Main() / test.file, test.kind);
    ASSERT_TRUE(holder.held());
    RunResult r = t.d.Run(testing_support::MolvarinPath(), test.rules);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(test.error))) << r.output;
    auto after = t.d.Snapshot();
    // The user file is checked before the first conference is packed.
    EXPECT_EQ(after, before);
    if (test.error == 1) {
      EXPECT_EQ(t.d.Log().find("Molvarin session started"), std::string::npos);
    }
  }
}

// A first molvarin stopped by a fault at its "Any key: " prompt still holds
// the files of the step that failed, as a run in that step holds them.
TEST(Concurrency, ASecondRunAndTheSweeperAreRefusedWhileMolvarinHoldsTheFiles) {
  ThreeConferences t(12);
  t.d.Write();
  {
    // In the check of the second conference: its three files held deny-all.
    faults::Background first(kMolvarinFaults, t.d.Arguments({"1000"}), t.d.Environment("read:MESSAGE.02:1"), t.d.run);
    ASSERT_TRUE(first.started());
    first.Send("Y");
    ASSERT_TRUE(first.WaitFor("Any key: ")) << first.output;
    const auto held = t.d.Snapshot();

    const fs::path secondRun = t.d.temp.path() / "second";
    fs::create_directories(secondRun);
    RunOptions options;
    options.arguments = t.d.Arguments({"1000"});
    options.input = "Y";
    options.workingDirectory = secondRun;
    options.environment = t.d.Environment();
    RunResult second = RunProgram(testing_support::MolvarinPath(), options);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.output.ends_with(PackerErrorScreen(2))) << second.output;
    EXPECT_EQ(t.d.Snapshot(), held);

    RunResult sweep = t.d.Sweep(testing_support::SellwickPath());
    EXPECT_EQ(sweep.exitCode, 1);
    EXPECT_NE(sweep.output.find("Can free your system from 12 killed users"), std::string::npos) << sweep.output;
    EXPECT_TRUE(sweep.output.ends_with(SweeperErrorScreen(6))) << sweep.output;
    EXPECT_EQ(t.d.Snapshot(), held);

    first.Send("x");
    RunResult r = first.Wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << r.output;
  }
  {
    // In the users' update: USERS.DAT held deny-all.
    t.d.Write();
    faults::Background first(kMolvarinFaults, t.d.Arguments({"1000"}), t.d.Environment("read:USERS.DAT:1"), t.d.run);
    first.Send("Y");
    ASSERT_TRUE(first.WaitFor("Any key: ")) << first.output;
    const auto held = t.d.Snapshot();
    RunResult sweep = t.d.Sweep(testing_support::SellwickPath());
    EXPECT_EQ(sweep.exitCode, 1);
    EXPECT_EQ(sweep.output, SweeperErrorScreen(3));
    EXPECT_EQ(t.d.Snapshot(), held);
    first.Send("x");
    RunResult r = first.Wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(6))) << r.output;
  }
}

// Another process that merely has a file open, as DOSBox or a current dosemu2
// holds a running board's files, or, with posixReadLockAt4G, one that also
// holds a POSIX read lock on byte 2^32, as DOSBox-X marks a deny-write open.
class OpenHolder {
 public:
  OpenHolder(const fs::path& path, bool posixReadLockAt4G) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR);
      if (fd < 0) ::_exit(1);
      if (posixReadLockAt4G) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t{1} << 32;
        lock.l_len = 1;
        if (::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
      }
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~OpenHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OpenHolder(const OpenHolder&) = delete;
  OpenHolder& operator=(const OpenHolder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Two runs at their prompts: the first to answer packs its plan; the second
// finds the files changed since its analysis and changes nothing.
TEST(RunIntegrity, TwoRunsAtThePromptPackOnceAndTheLaterOneIsRefused) {
  ThreeConferences t;
  t.d.Write();
  const fs::path secondRun = t.d.temp.path() / "second";
  fs::create_directories(secondRun);
  // One after the other: two analyses at once would meet each other's locks.
  faults::Background first(testing_support::MolvarinPath(), t.d.Arguments({"1000"}), t.d.Environment(), t.d.run);
  ASSERT_TRUE(first.WaitFor("Continue [Y/N]: ")) << first.output;
  faults::Background second(testing_support::MolvarinPath(), t.d.Arguments({"1000"}), t.d.Environment(), secondRun);
  ASSERT_TRUE(second.WaitFor("Continue [Y/N]: ")) << second.output;
  first.Send("Y");
  RunResult one = first.Wait();
  EXPECT_EQ(one.exitCode, 0) << one.output;
  const auto packedOnce = t.d.Snapshot();
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(t.OnDisk(c), Packed(Original(t.d.board, c), 10)) << c;
  second.Send("Y");
  second.CloseInput();  // the key at "Any key: "
  RunResult two = second.Wait();
  EXPECT_EQ(two.exitCode, 1);
  EXPECT_TRUE(two.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << two.output;
  EXPECT_EQ(t.d.Snapshot(), packedOnce);
}

// Sellwick clears references while the packer waits at its prompt: what the
// sweep wrote is what gets packed, nothing of it lost.
TEST(RunIntegrity, ASweepWhileThePackerWaitsIsKeptByThePacking) {
  ThreeConferences t(12);
  for (int c = 1; c <= 3; ++c)
    for (std::size_t r = 0; r < 20; r += 3) t.d.board.conferences[static_cast<std::size_t>(c)].messages[r].firstUserRef = 5;
  t.d.Write();
  faults::Background packer(testing_support::MolvarinPath(), t.d.Arguments({"1000"}), t.d.Environment(), t.d.run);
  ASSERT_TRUE(packer.WaitFor("Continue [Y/N]: ")) << packer.output;
  RunResult sweep = t.d.Sweep(testing_support::SellwickPath());
  ASSERT_EQ(sweep.exitCode, 0) << sweep.output;
  std::map<int, ConferenceBytes> swept;
  for (int c = 1; c <= 3; ++c) {
    swept[c] = t.OnDisk(c);
    ASSERT_NE(swept[c].headers(), Original(t.d.board, c).headers()) << c;
  }
  packer.Send("Y");
  RunResult r = packer.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(t.OnDisk(c), Packed(swept[c], 10)) << c;
}

// Standard output (and error) closed: no board file may become the screen.
TEST(RunIntegrity, ClosedStandardOutputLeavesTheFilesAsANormalRunDoes) {
  for (const char* closing : {">&-", ">&- 2>&-"}) {
    SCOPED_TRACE(closing);
    ThreeConferences t(12);
    for (std::size_t r = 0; r < 20; r += 2) t.d.board.conferences[1].messages[r].secondUserRef = 7;
    t.d.Write();
    RunResult normal = t.d.Run(testing_support::MolvarinPath(), {"1000"});
    ASSERT_EQ(normal.exitCode, 0);
    ASSERT_EQ(t.d.Sweep(testing_support::SellwickPath()).exitCode, 0);
    const auto expected = t.d.Snapshot();
    t.d.Write();
    for (const std::string& program : {testing_support::MolvarinPath(), testing_support::SellwickPath()}) {
      RunOptions options;
      options.arguments = {"-c", "exec \"$0\" \"$@\" " + std::string(closing), program, t.d.ConfigPath().string()};
      if (program == testing_support::MolvarinPath()) options.arguments.push_back("1000");
      options.input = "Y";
      options.workingDirectory = t.d.run;
      options.environment = t.d.Environment();
      RunResult r = RunProgram("/bin/sh", options);
      EXPECT_EQ(r.exitCode, 0) << program;
    }
    EXPECT_EQ(t.d.Snapshot(), expected);
  }
}

// A new file never goes through an entry of the same name in other case.
TEST(RunIntegrity, ACaseVariantLinkBesideAConferenceFileIsRefusedBeforeAnyRename) {
  ThreeConferences t;
  t.d.Write();
  const fs::path outside = t.d.temp.path() / "outside";
  WriteFile(outside, "not the board's");
  fs::create_symlink(outside, t.d.Main() / "mindex.02");
  const auto before = t.d.Snapshot();
  RunResult r = t.d.Run(testing_support::MolvarinPath(), {"1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << r.output;
  EXPECT_EQ(ReadFile(outside), "not the board's");
  EXPECT_EQ(t.d.Snapshot(), before);
  EXPECT_NE(r.errors.find("MINDEX.02"), std::string::npos) << r.errors;
}

// A process that has a file open without any lock (most emulators) or with a
// DOSBox-X deny-write mark: both programs refuse before their first change and
// name it.
TEST(RunIntegrity, AnotherProcessHoldingAFileOpenIsRefusedAndNamed) {
  struct Case {
    const char* program;
    const char* file;
    bool posixMark;
    int error;
  };
  const Case cases[] = {{"molvarin", "MTEXT.03", false, 4},  {"molvarin", "USERS.DAT", false, 6},
                        {"sellwick", "MESSAGE.02", false, 6}, {"sellwick", "FILDIR", false, 8},
                        {"sellwick", "MESSAGE.01", true, 6}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.program) + " " + test.file + (test.posixMark ? " marked deny-write" : ""));
    ThreeConferences t(12);
    for (std::size_t r = 0; r < 20; r += 2) t.d.board.conferences[1].messages[r].firstUserRef = 4;
    t.d.Write();
    const auto before = t.d.Snapshot();
    OpenHolder holder(t.d.Main() / test.file, test.posixMark);
    ASSERT_TRUE(holder.held());
    const bool packer = std::string(test.program) == "molvarin";
    RunResult r = packer ? t.d.Run(testing_support::MolvarinPath(), {"1000"}) : t.d.Sweep(testing_support::SellwickPath());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(packer ? PackerErrorScreen(test.error) : SweeperErrorScreen(test.error))) << r.output;
    EXPECT_EQ(t.d.Snapshot(), before);
    EXPECT_NE(r.errors.find("process " + std::to_string(holder.pid())), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(test.file), std::string::npos) << r.errors;
  }
}

// A file missing that packing would meet late stops the run before the first
// conference is packed.
TEST(RunIntegrity, AFileMissingLateIsFoundBeforeAnyConferenceIsPacked) {
  struct Case {
    const char* file;
    int error;
  };
  for (const Case& test : {Case{"MTEXT.03", 4}, Case{"USERS.DAT", 6}}) {
    SCOPED_TRACE(test.file);
    ThreeConferences t;
    t.d.Write();
    fs::remove(t.d.Main() / test.file);
    const auto before = t.d.Snapshot();
    RunResult r = t.d.Run(testing_support::MolvarinPath(), {"1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(test.error))) << r.output;
    EXPECT_EQ(t.d.Snapshot(), before);
    EXPECT_NE(r.errors.find(std::string(test.file) + ": missing"), std::string::npos) << r.errors;
  }
}

// Two preconditions failing at once: the one packing would meet first
// decides, in conference order, and the user file after the conferences.
TEST(RunIntegrity, AConferenceFileHeldElsewhereIsMetBeforeAMissingUserFile) {
  {
    SCOPED_TRACE("MTEXT.01 held by another process, USERS.DAT missing");
    ThreeConferences t;
    t.d.Write();
    fs::remove(t.d.Users());
    const auto before = t.d.Snapshot();
    OpenHolder holder(t.d.Main() / "MTEXT.01", false);
    ASSERT_TRUE(holder.held());
    RunResult r = t.d.Run(testing_support::MolvarinPath(), {"1000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << r.output;
    EXPECT_EQ(t.d.Snapshot(), before);
  }
}

TEST(DiskFull, NoRoomForTheFirstConferenceIsMetBeforeABadTextOfALaterOne) {
  ThreeConferences t;
  SmallDisk disk(t.d.drive);
  if (!disk.mounted) GTEST_SKIP() << "a tmpfs could not be mounted (needs root): " << std::strerror(errno);
  for (std::size_t r = 0; r < 20; ++r) t.d.board.conferences[1].messages[r].text = Text(1, static_cast<int>(r), 3000);
  Message& big = t.d.board.conferences[3].messages[15];
  big.overrideText = true;
  big.textLength = 5;
  big.textOffset = 0x80000000u;
  t.d.Write();
  const auto before = t.d.Snapshot();
  ASSERT_TRUE(disk.LeaveFree(8192));
  RunResult r = t.d.Run(testing_support::MolvarinPath(), {"1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + PackerErrorScreen(4))) << r.output;
  EXPECT_EQ(t.d.Snapshot(), before);
}

// ------------------------------------------------------- changes meanwhile

// What the check saw must still hold when a conference's files are renamed
// and when its backups are deleted: a run stopped (STOP in its fault plan)
// at a moment of its packing meets a board changed there, and stops with
// error 4, nothing of the changed conference deleted, every message where it
// was; the conferences it wrote that are unchanged are finished first.
TEST(ChangedMeanwhile, AChangeAfterTheCheckStopsTheRunWithNothingDeleted) {
  struct Case {
    const char* what;
    const char* plan;
    const char* file;                     // replaced, or conference 2 appended to
    std::vector<State> states;            // conferences 1 to 3
    std::vector<int> named;               // begun: complete, or left in their backups
    const char* diagnostic;
  };
  const Case cases[] = {
      {"a message appended to conference 2 while conference 1 is packed", "freespace:*:3:STOP", "",
       {State::kPacked, State::kBefore, State::kBefore}, {1}, "MINDEX.02 changed since it was checked"},
      {"MESSAGE.02 replaced by rename while conference 1 is packed", "freespace:*:3:STOP", "MESSAGE.02",
       {State::kPacked, State::kBefore, State::kBefore}, {1}, "MESSAGE.02 changed since it was checked"},
      {"MTEXT.01 replaced by rename before its first rename", "freespace:*:2:STOP", "MTEXT.01",
       {State::kBefore, State::kBefore, State::kBefore}, {}, "MTEXT.01 changed since it was checked"},
      {"MTEXT.01 replaced by rename as its conference is renamed", "rename:MINDEX.01:1:STOP", "MTEXT.01",
       {State::kWritten, State::kPacked, State::kPacked}, {1, 2, 3}, "PACK_MT.01 changed while it was packed"},
      {"an entry mtext.01 made before MTEXT.01 is created", "create:MTEXT.01:1:STOP", "mtext.01",
       {State::kWritten, State::kPacked, State::kPacked}, {1, 2, 3}, "more than one entry is named"},
      {"an entry pack_me.02 made as conference 2 is renamed", "rename:MINDEX.02:1:STOP", "pack_me.02",
       {State::kPacked, State::kWritten, State::kPacked}, {1, 2, 3}, "more than one entry is named"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ThreeConferences t;
    t.d.Write();
    std::map<int, ConferenceBytes> original, packed;
    for (int c = 1; c <= 3; ++c) {
      original[c] = t.OnDisk(c);
      packed[c] = Packed(original[c], 10);
    }
    const fs::path errors = t.d.temp.path() / "errors";
    faults::Background run(kMolvarinFaults, t.d.Arguments({"1000"}), t.d.Environment(test.plan), t.d.run, errors);
    run.Send("Y");
    ASSERT_TRUE(run.WaitStopped()) << run.output;
    const std::string file = test.file;
    std::map<int, ConferenceBytes> now = original;  // what each conference's originals hold now
    if (file.empty()) {
      // In place, as a board appends: one message more, the newest.
      boardgen::Board appended = t.d.board;
      Message m = appended.conferences[2].messages.back();
      m.number = static_cast<std::uint16_t>(m.number + 1);
      m.text = Text(2, 999, 40);
      appended.conferences[2].messages.push_back(m);
      now[2] = Original(appended, 2);
      for (std::size_t i = 0; i < 3; ++i) WriteFile(t.d.File(faults::kOwnBase[i], 2), now[2].files[i]);
    } else if (file == "mtext.01" || file == "pack_me.02") {
      WriteFile(t.d.Main() / file, "a twin");
    } else {
      // Another file under the name, the same bytes but for one.
      const int c = file.back() - '0';
      const std::size_t i = file.starts_with("MTEXT") ? 2 : 1;
      std::string bytes = now[c].files[i];
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
      now[c].files[i] = bytes;
      WriteFile(t.d.Main() / (file + ".new"), bytes);
      fs::rename(t.d.Main() / (file + ".new"), t.d.Main() / file);
    }
    run.Continue();
    run.CloseInput();  // the key at "Any key: "
    RunResult r = run.Wait();
    r.errors = ReadFile(errors);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
    EXPECT_NE(r.errors.find(test.diagnostic), std::string::npos) << r.errors;
    for (int c = 1; c <= 3; ++c) {
      // The new files are made from the files the check saw.
      EXPECT_EQ(Classify(t.d.Main(), c, now[c], packed[c]), test.states[static_cast<std::size_t>(c - 1)])
          << "conference " << c;
      const bool named = std::find(test.named.begin(), test.named.end(), c) != test.named.end();
      EXPECT_EQ(r.errors.find("conference " + std::to_string(c) + " (") != std::string::npos, named)
          << "conference " << c << ": " << r.errors;
    }
    EXPECT_EQ(ReadFile(t.d.Users()), t.UsersWithPackedRaised());
    if (file.empty()) {
      // Put in order and packed again: the appended message is kept.
      faults::RestoreConference(t.d.Main(), 1);
      RunResult again = t.d.Run(testing_support::MolvarinPath(), {"1000"});
      EXPECT_EQ(again.exitCode, 0) << again.output;
      EXPECT_EQ(t.OnDisk(1), packed[1]);
      EXPECT_EQ(t.OnDisk(2), Packed(now[2], 11));
    }
  }
}

// A post to conference 2 made between its renames (a node writing into the
// file that became its backup) stops the run with error 4. Conference 1,
// written before it, is finished first: open to the board's nodes with its
// old modes, no backup of it left, its files the pack of what it held and
// its users' numbers raised; conference 2 is left in its backups, and
// recovery puts it back with the post, which the next run keeps.
TEST(AStop, APostThatStopsTheRunLeavesNoConferenceWrittenBeforeItClosed) {
  ThreeConferences t;
  for (std::size_t u = 0; u < t.d.board.users.size(); ++u) t.d.board.users[u].lastRead[1] = u % 3 == 0 ? 0 : 1;
  t.d.board.users[5].lastRead[1] = 60000;
  t.d.Write();
  std::map<int, ConferenceBytes> original, packed;
  std::map<int, std::uint16_t> below;
  for (int c = 1; c <= 3; ++c) {
    original[c] = t.OnDisk(c);
    packed[c] = Packed(original[c], original[c].files[0].size() / 2 - 1000);
    below[c] = static_cast<std::uint16_t>(LastIndexNumber(original[c].files[0]) - 1000);
  }
  std::map<std::string, mode_t> modes;
  for (const std::string& base : faults::kOwnBase) {
    struct stat st {};
    ASSERT_EQ(::stat(t.d.File(base, 1).c_str(), &st), 0);
    modes[base] = st.st_mode & 07777;
  }
  boardgen::Board raised = t.d.board;
  for (boardgen::User& user : raised.users)
    if (user.lastRead[1] > 0 && user.lastRead[1] < below[1]) user.lastRead[1] = below[1];

  const fs::path errors = t.d.temp.path() / "errors";
  faults::Background run(kMolvarinFaults, t.d.Arguments({"1000"}), t.d.Environment("rename:MTEXT.02:1:STOP"), t.d.run,
                         errors);
  run.Send("Y");
  ASSERT_TRUE(run.WaitStopped()) << run.output;
  // The node's post, into the inodes it opened: MINDEX.02 and MESSAGE.02
  // are backups by now, MTEXT.02 is still to be renamed.
  boardgen::Board appended = t.d.board;
  Message m = appended.conferences[2].messages.back();
  m.number = static_cast<std::uint16_t>(m.number + 1);
  m.text = Text(2, 999, 40);
  appended.conferences[2].messages.push_back(m);
  const ConferenceBytes posted = Original(appended, 2);
  WriteFile(t.d.File("PACK_MI.", 2), posted.files[0]);
  WriteFile(t.d.File("PACK_ME.", 2), posted.files[1]);
  WriteFile(t.d.File("MTEXT.", 2), posted.files[2]);
  run.Continue();
  run.CloseInput();  // the key at "Any key: "
  RunResult r = run.Wait();
  r.errors = ReadFile(errors);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(4))) << r.output;
  EXPECT_NE(r.errors.find("changed while it was renamed"), std::string::npos) << r.errors;

  EXPECT_EQ(t.OnDisk(1), packed[1]);
  for (const std::string& base : faults::kOwnBase) {
    struct stat st {};
    ASSERT_EQ(::stat(t.d.File(base, 1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, modes[base]) << base;
  }
  for (const std::string& base : faults::kBackupBase) EXPECT_FALSE(fs::exists(t.d.File(base, 1))) << base;
  EXPECT_EQ(ReadFile(t.d.Users()), Bytes(boardgen::EncodeUsersFile(raised)));
  // Its lines tell it was packed; conference 2 stops after its renames.
  const std::string in(12, ' ');
  EXPECT_EQ(PackingPart(r.output, "Now, wait while I update all your users!\r\n"),
            PackingLine("First") + in + "Making security backups\r\n" + in + "Packing MINDEX.01\r\n" + in +
                "Packing MESSAGE.01 & MTEXT.01\r\n" + in + "Removing backup files\r\n" + in + "# KB freed\r\n" +
                PackingLine("Second") + in + "Making security backups\r\n")
      << r.output;
  const std::string recover = "; run molvarin --recover " + t.d.ConfigPath().string();
  std::string named;
  std::istringstream lines(r.errors);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("molvarin: conference ")) named += line + "\n";
  EXPECT_EQ(named, "molvarin: conference 1 (First) is complete, packed and its backups removed\n"
                   "molvarin: conference 2 (Second) is left in its backups" + recover + " to put it back\n")
      << r.errors;
  EXPECT_EQ(Classify(t.d.Main(), 3, original[3], packed[3]), State::kBefore);

  // Recovery puts conference 2 back with the post; the next run packs it.
  RunOptions recovery = t.d.MolvarinOptions({}, "Y");
  recovery.arguments = {"--recover", t.d.ConfigPath().string()};
  const RunResult recovered = RunProgram(testing_support::MolvarinPath(), recovery);
  EXPECT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errors;
  EXPECT_EQ(t.OnDisk(2), posted);
  const RunResult again = t.d.Run(testing_support::MolvarinPath(), {"1000"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(t.OnDisk(1), packed[1]);
  EXPECT_EQ(t.OnDisk(2), Packed(posted, posted.files[0].size() / 2 - 1000));
  EXPECT_EQ(t.OnDisk(3), packed[3]);
}

// The events of a clean run, in order (the test build's trace): each new
// file given its mode and synced, then the directory, then the conference's
// backups checked and its index and text backups deleted; the directory
// synced after the last of them and before the user file is read; the
// header backups deleted once the user file is synced.
TEST(ChangedMeanwhile, EveryBackupGoesOnlyAfterItsConferenceIsOnTheDisk) {
  ThreeConferences t;
  t.d.Write();
  const fs::path trace = t.d.temp.path() / "trace";
  RunResult r = t.d.Run(kMolvarinFaults, {"1000"}, "", "Y", trace.string());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<Operation> operations = ReadTrace(trace);
  const std::string directory = t.d.Main().filename().string();
  auto at = [&](const std::string& kind, const std::string& name, bool last = false) {
    std::size_t found = operations.size();
    for (std::size_t i = 0; i < operations.size(); ++i)
      if (operations[i].kind == kind && operations[i].name == name) {
        found = i;
        if (!last) break;
      }
    return found;
  };
  auto directorySyncBetween = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from + 1; i < to && i < operations.size(); ++i)
      if (operations[i].kind == "sync" && operations[i].name == directory) return true;
    return false;
  };
  std::size_t lastDelete = 0;
  for (int c = 1; c <= 3; ++c) {
    SCOPED_TRACE("conference " + std::to_string(c));
    const std::string e = boardgen::ConferenceExtension(c);
    std::size_t firstDelete = operations.size(), lastSync = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t chmod = at("chmod", faults::kOwnBase[i] + e), sync = at("sync", faults::kOwnBase[i] + e);
      EXPECT_LT(at("write", faults::kOwnBase[i] + e, true), chmod);
      EXPECT_LT(chmod, sync);
      lastSync = std::max(lastSync, sync);
      const std::size_t verify = at("verify", faults::kBackupBase[i] + e), deleted = at("delete", faults::kBackupBase[i] + e);
      EXPECT_LT(verify, deleted);
      firstDelete = std::min(firstDelete, deleted);
      // The header backup only once the users' numbers are on the disk.
      if (i == 1) EXPECT_LT(at("sync", "USERS.DAT"), deleted);
      else lastDelete = std::max(lastDelete, deleted);
    }
    ASSERT_LT(firstDelete, operations.size());
    EXPECT_TRUE(directorySyncBetween(lastSync, firstDelete));
  }
  EXPECT_TRUE(directorySyncBetween(lastDelete, at("read", "USERS.DAT")));
}

// A conference's new files have no permission bits while they are written,
// so a board running as their owner can't open them; once packed, or kept
// by a recovery, they have the mode of the files they replace.
TEST(ChangedMeanwhile, NewFilesAreClosedToTheirOwnerUntilTheyAreComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the board to another user";
  constexpr uid_t kBoardUser = 41011;
  constexpr gid_t kBoardGroup = 41012;
  ThreeConferences t;
  t.d.Write();
  for (const auto& entry : fs::recursive_directory_iterator(t.d.temp.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
    if (entry.is_regular_file()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0640), 0);
    }
  }
  ASSERT_EQ(::chmod(t.d.temp.path().c_str(), 0755), 0);
  // Stopped while the first conference's texts are written.
  faults::Background run(kMolvarinFaults, t.d.Arguments({"1000"}), t.d.Environment("write:MTEXT.01:1:STOP"), t.d.run);
  run.Send("Y");
  ASSERT_TRUE(run.WaitStopped()) << run.output;
  for (const std::string& base : faults::kOwnBase) {
    const fs::path file = t.d.File(base, 1);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0u) << file;
    EXPECT_EQ(st.st_uid, kBoardUser) << file;
    // The board's user tries it as a board would, read-only and read/write.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kBoardGroup) != 0 || ::setuid(kBoardUser) != 0) ::_exit(125);
      for (int flags : {O_RDONLY, O_RDWR}) {
        const int fd = ::open(file.c_str(), flags);
        if (fd >= 0) ::_exit(1);
        if (errno != EACCES) ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file << ": " << status;
  }
  run.Continue();
  run.CloseInput();
  RunResult r = run.Wait();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto expectPackedWithTheirMode = [&](const char* how) {
    SCOPED_TRACE(how);
    for (int c = 1; c <= 3; ++c) {
      EXPECT_EQ(t.OnDisk(c), Packed(Original(t.d.board, c), 10)) << c;
      for (const std::string& base : faults::kOwnBase) {
        struct stat st {};
        ASSERT_EQ(::lstat(t.d.File(base, c).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << base << c;
        EXPECT_EQ(st.st_uid, kBoardUser) << base << c;
        EXPECT_EQ(st.st_gid, kBoardGroup) << base << c;
      }
    }
  };
  expectPackedWithTheirMode("packed");

  // Killed with every conference written and none given its mode yet.
  t.d.Write();
  ASSERT_EQ(::lchown(t.d.Main().c_str(), kBoardUser, kBoardGroup), 0);
  for (const auto& entry : fs::directory_iterator(t.d.Main())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
    ASSERT_EQ(::chmod(entry.path().c_str(), 0640), 0);
  }
  RunResult killed = t.d.Run(kMolvarinFaults, {"1000"}, "chmod:MINDEX.01:1:KILL");
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  // The recovery run by the board's user, who can't open them either.
  for (const auto& entry : fs::directory_iterator(t.d.run)) ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0);
  // From a copy the board's user can reach: the build tree may lie where
  // only its owner can enter (root's home, a mktemp -d directory).
  const fs::path program = t.d.temp.path() / "molvarin_faults";
  fs::copy_file(kMolvarinFaults, program, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  const std::string config = t.d.ConfigPath().string();
  const pid_t recovery = ::fork();
  if (recovery == 0) {
    ::dup2(keys[0], STDIN_FILENO);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::close(keys[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kBoardGroup) != 0 || ::setuid(kBoardUser) != 0) ::_exit(125);
    if (::chdir(t.d.run.c_str()) != 0) ::_exit(126);
    ::setenv("TALDOR_DRIVE_C", t.d.drive.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "--recover", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(keys[0]);
  EXPECT_EQ(::write(keys[1], "Y", 1), 1);
  ::close(keys[1]);
  int status = 0;
  ::waitpid(recovery, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectPackedWithTheirMode("killed, then recovered by the board's user");
}

}  // namespace

// ------------------------------------------------------- causes of the fatal errors

// A run directory on a tmpfs with no room left at all.
struct FullDisk {
  fs::path where;
  bool mounted = false;
  explicit FullDisk(const fs::path& path) : where(path) {
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) return;
    std::FILE* filler = std::fopen((path / "filler").c_str(), "w");
    const std::string block(4096, 'f');
    while (filler != nullptr && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    if (filler != nullptr) std::fclose(filler);
  }
  ~FullDisk() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
};

TEST(FatalCauses, EachFatalErrorOfThePackerNamesTheFileTheOperationAndTheSystemsMessage) {
  enum class Spoil { kNone, kTenBytesPastARecord, kSparse4GiB, kFullRunDisk };
  struct Case {
    const char* what;
    const char* plan;  // for molvarin_faults
    Spoil spoil;
    int error;          // the fatal error
    std::string file;   // the host path named, below the main directory ("" : the run directory's log)
    std::string cause;  // after the path
  };
  const std::string noSpace = "no space left on the device";
  const Case cases[] = {
      {"an index that can't be read in the analysis", "read:MINDEX.01:1", Spoil::kNone, 2, "MINDEX.01", "cannot read |: Input/output error"},
      {"a new file's buffer that meets a full disk", "write:MTEXT.02:1:ENOSPC", Spoil::kNone, 4, "MTEXT.02", "cannot write |: " + noSpace},
      {"a sync behind that fails", "sync:MESSAGE.01:1", Spoil::kNone, 4, "MESSAGE.01", "cannot sync |: Input/output error"},
      {"a mode change behind that fails", "chmod:MTEXT.03:1", Spoil::kNone, 4, "MTEXT.03", "cannot set the mode of |: Input/output error"},
      // The first close is the analysis's.
      {"a close behind that fails", "close:MINDEX.02:2", Spoil::kNone, 4, "MINDEX.02", "cannot close |: Input/output error"},
      {"a message file 10 bytes past a whole record", "", Spoil::kTenBytesPastARecord, 4, "MESSAGE.02",
       "cannot read |: it ends 10 bytes past its last whole record of 62 bytes"},
      // 2^32 is 4 bytes past the last of its 62-byte records.
      {"a sparse message file of 4 GiB", "", Spoil::kSparse4GiB, 4, "MESSAGE.02",
       "cannot read |: it ends 4 bytes past its last whole record of 62 bytes"},
      {"a log that meets a full disk", "logwrite:MOLVARIN.LOG:12:ENOSPC", Spoil::kNone, 3, "", "cannot write |: " + noSpace},
      {"a log on a disk that is full", "", Spoil::kFullRunDisk, 3, "", "cannot write |: " + noSpace},
      {"a users' file that meets a full disk", "write:USERS.DAT:1:ENOSPC", Spoil::kNone, 6, "USERS.DAT", "cannot write |: " + noSpace},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ThreeConferences t;
    if (test.spoil == Spoil::kTenBytesPastARecord) t.d.board.conferences[2].messageTailBytes = 10;
    t.d.Write();
    if (test.spoil == Spoil::kSparse4GiB) fs::resize_file(t.d.File("MESSAGE.", 2), std::uint64_t{1} << 32);
    std::unique_ptr<FullDisk> full;
    if (test.spoil == Spoil::kFullRunDisk) {
      full = std::make_unique<FullDisk>(t.d.run);
      if (!full->mounted) GTEST_SKIP() << "a tmpfs could not be mounted (needs root): " << std::strerror(errno);
    }
    RunResult r = t.d.Run(*test.plan ? kMolvarinFaults : testing_support::MolvarinPath(), {"1000"}, test.plan);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // The screen and the log keep their own text.
    EXPECT_TRUE(r.output.ends_with(PackerErrorScreen(test.error))) << r.output;
    if (test.error != 3) {
      EXPECT_TRUE(t.d.Log().ends_with(PackerErrorLog(test.error))) << t.d.Log();
    }
    // The log as it is opened, in the directory the program was started in.
    const std::string path = test.file.empty() ? "./MOLVARIN.LOG" : (t.d.Main() / test.file).string();
    std::string line = test.cause;
    line.replace(line.find('|'), 1, path);
    ExpectCauseOnce(r.errors, "molvarin", line);
    // A stop while packing finishes the conferences it did not touch.
    if (test.error != 6) {
      EXPECT_EQ(ReadFile(t.d.Users()), t.UsersWithPackedRaised());
    }
  }
}

TEST(FatalCauses, EachDiskErrorOfTheSweeperNamesItsCauseAndAFullDiskSaysSo) {
  struct Case {
    const char* plan;
    int code;
    std::string file;
    std::string cause;
  };
  const Case cases[] = {
      {"read:USERS.DAT:1", 5, "USERS.DAT", "cannot read |: Input/output error"},
      {"read:MESSAGE.01:1", 6, "MESSAGE.01", "cannot read |: Input/output error"},
      // Error 7 and 9 say "Run CHKDSK /F" on the screen: standard error says the disk is full.
      {"write:MESSAGE.01:1:ENOSPC", 7, "MESSAGE.01", "cannot write |: no space left on the device"},
      {"sync:MESSAGE.00:1", 7, "MESSAGE.00", "cannot sync |: Input/output error"},
      {"write:FILDIR:1:ENOSPC", 9, "FILDIR", "cannot write |: no space left on the device"},
  };
  SweeperBoard s;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.plan);
    s.d.Write();
    RunResult r = s.d.Sweep(kSellwickFaults, test.plan);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(SweeperErrorScreen(test.code))) << r.output;
    std::string line = test.cause;
    line.replace(line.find('|'), 1, (s.d.Main() / test.file).string());
    ExpectCauseOnce(r.errors, "sellwick", line);
  }
}
