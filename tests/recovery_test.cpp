// molvarin --recover after a pack that was cut off: killed at each of its
// file operations, its conferences come back byte for byte as they were or
// as the whole pack makes them; recovery cut off at each of its own
// operations and run again gives the same; states it can't prove safe are
// left as found; and N changes nothing. Expected files come from the
// generated board (board_bytes.h), never from the program's codecs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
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

namespace {

namespace fs = std::filesystem;
using faults::Classify;
using faults::Operation;
using faults::ReadTrace;
using faults::kBackupBase;
using faults::kOwnBase;
using faults::State;
using testing_support::Bytes;
using testing_support::ConferenceBytes;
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
const std::string kNothingFound = "Found no conferences left part way through a pack.\r\n";

using Files = std::map<std::string, std::string>;

// Conferences 1 to n, each packed by a count of 1000: 12 headers numbered 1,
// 3, 5 and on, and an index that runs on past them, so that d is 4 + c % 3
// and 7 - c % 3 headers stay; conference 1's last text ends in 1381 zeros.
// Texts in order, with gaps (in conference 2 one longer than the copy buffer
// and two headers sharing one) or reversed, some empty. Users read below, at
// and above what is dropped.
struct RecoveryBoard : testing_support::BoardDrive {
  int conferences;
  std::map<int, ConferenceBytes> original, packed;
  std::map<int, std::uint16_t> runBelow;    // the packer's own delete-below number
  std::map<int, std::uint16_t> filesBelow;  // the last dropped header's number
  std::map<int, std::uint16_t> keptBelow;   // one below the first kept header's
  Files generated;

  explicit RecoveryBoard(int n) : BoardDrive(41), conferences(n) {
    board.conferences.resize(static_cast<std::size_t>(n + 1));
    for (int c = 0; c <= n; ++c) {
      boardgen::Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = c == 0 ? "Zero" : "Conference " + std::to_string(c);
      for (int r = 0; r < 12; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(1 + 2 * r);
        m.text = Text(c, r, r % 5 == 3 ? 0 : static_cast<std::size_t>(30 + (r * 53 + c * 11) % 400));
        conference.messages.push_back(m);
      }
      if (c == 0) continue;
      // A text may end in zeros, and conference 1's MTEXT with it.
      if (c == 1) conference.messages.back().text.resize(conference.messages.back().text.size() + 1381, 0);
      conference.extraIndexRecords = static_cast<std::size_t>(992 + c % 3);
      conference.layout = c % 3 == 0 ? boardgen::TextLayout::Reversed
                          : c % 3 == 2 ? boardgen::TextLayout::WithGaps : boardgen::TextLayout::InOrder;
    }
    if (n >= 2) {
      board.conferences[2].messages[9].text = Text(2, 9, 50000);
      const boardgen::TextPlacement place = boardgen::PlaceTexts(board, 2);
      boardgen::Message& shared = board.conferences[2].messages[11];
      shared.overrideText = true;
      shared.textOffset = place.offsets[7];
      shared.textLength = static_cast<std::uint16_t>(board.conferences[2].messages[7].text.size());
    }
    board.conferenceCount = static_cast<std::uint16_t>(n);
    for (int u = 0; u < 9; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      for (int c = 1; c <= n; ++c) {
        const int d = 4 + c % 3;  // header d is number 1 + 2d
        const int numbers[9] = {0, 1, 2 * d, 2 * d + 1, 2 * d + 2, 2 * d + 3, 25, 1200, 3};
        user.lastRead[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(numbers[(u + c) % 9]);
      }
      board.users.push_back(user);
    }
    board.fileDir.assign(2, boardgen::FileDirEntry{});
    EXPECT_TRUE(boardgen::WriteBoard(board, drive));
    generated = Snapshot();
    for (int c = 1; c <= n; ++c) {
      original[c] = Original(board, c);
      const std::size_t records = original[c].index().size() / 2;
      const std::size_t d = records - 1000;
      packed[c] = Packed(original[c], d);
      runBelow[c] = static_cast<std::uint16_t>(U16(original[c].index(), 2 * (records - 1)) - 1000);
      filesBelow[c] = U16(original[c].headers(), 62 * d);
      keptBelow[c] = static_cast<std::uint16_t>(U16(original[c].headers(), 62 * (d + 1)) - 1);
    }
  }

  void Put(const Files& files) {
    fs::remove_all(Main());
    fs::create_directories(Main());
    for (const auto& [name, bytes] : files) WriteFile(Main() / name, bytes);
  }
  void Reset() { Put(generated); }
  Files Snapshot() const {
    Files files;
    for (const auto& entry : fs::directory_iterator(Main()))
      files[entry.path().filename().string()] = ReadFile(entry.path());
    return files;
  }

  RunResult Run(const std::string& program, const std::vector<std::string>& arguments, const std::string& keys,
                const std::string& plan = "", const std::string& trace = "") const {
    RunOptions options;
    options.arguments = arguments;
    options.input = keys;
    options.workingDirectory = run;
    options.environment = Environment();
    if (!plan.empty()) options.environment["TALDOR_FAULTS"] = plan;
    if (!trace.empty()) options.environment["TALDOR_FAULT_TRACE"] = trace;
    return RunProgram(program, options);
  }
  RunResult Pack(const std::string& program = testing_support::MolvarinPath(), const std::string& plan = "",
                 const std::string& trace = "") const {
    return Run(program, Arguments({"1000"}), "Y", plan, trace);
  }
  RunResult Recover(const std::string& keys = "Y", const std::string& program = testing_support::MolvarinPath(),
                    const std::string& plan = "", const std::string& trace = "") const {
    return Run(program, {"--recover", ConfigPath().string()}, keys, plan, trace);
  }

  ConferenceBytes OnDisk(int c) const {
    ConferenceBytes bytes;
    for (std::size_t i = 0; i < 3; ++i) bytes.files[i] = ReadFile(File(kOwnBase[i], c));
    return bytes;
  }
  bool AnyBackup() const {
    for (const auto& entry : fs::directory_iterator(Main()))
      if (entry.path().filename().string().starts_with("PACK_")) return true;
    return false;
  }
  // USERS.DAT with the last-read numbers of these conferences raised as
  // packing them would.
  std::string Raised(const std::map<int, std::uint16_t>& below) const {
    boardgen::Board raised = board;
    for (const auto& [c, number] : below)
      for (boardgen::User& user : raised.users) {
        std::uint16_t& n = user.lastRead[static_cast<std::size_t>(c)];
        if (n > 0 && n < number) n = number;
      }
    return Bytes(boardgen::EncodeUsersFile(raised));
  }
  std::string UsersAsGenerated() const { return Bytes(boardgen::EncodeUsersFile(board)); }
};

std::size_t Digest(const Files& files) {
  std::string all;
  for (const auto& [name, bytes] : files) all += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
  return std::hash<std::string>{}(all);
}

std::string KillAt(const Operation& op) { return op.kind + ":*:" + std::to_string(op.nth) + ":KILL"; }
std::string FailAt(const Operation& op) { return op.kind + ":*:" + std::to_string(op.nth); }

// Each user record as it was or as raised, the raised ones first.
void ExpectPartlyRaised(const std::string& now, const std::string& before, const std::string& after) {
  ASSERT_EQ(now.size(), before.size());
  bool stillRaising = true;
  for (std::size_t at = 0; at + 1024 <= now.size(); at += 1024) {
    const std::string record = now.substr(at, 1024);
    if (record == after.substr(at, 1024)) {
      EXPECT_TRUE(stillRaising || record == before.substr(at, 1024)) << "user " << at / 1024;
    } else {
      EXPECT_EQ(record, before.substr(at, 1024)) << "user " << at / 1024;
      stillRaising = false;
    }
  }
}

// A user file's bytes with the last-read numbers of these conferences raised
// where they lie above 0 and below the number, read and set at their offsets.
std::string RaisedFrom(std::string users, const std::map<int, std::uint16_t>& below) {
  for (std::size_t at = 0; at + 1024 <= users.size(); at += 1024)
    for (const auto& [c, number] : below) {
      const std::size_t field = at + 346 + 3 * static_cast<std::size_t>(c);
      const std::uint16_t n = U16(users, field);
      if (n == 0 || n >= number) continue;
      users[field] = static_cast<char>(number & 0xFF);
      users[field + 1] = static_cast<char>(number >> 8);
    }
  return users;
}

TEST(RecoverAfterKill, APackKilledAtEachOfItsOperationsIsFinishedOrUndoneAndThenPacksWhole) {
  RecoveryBoard b(3);
  const fs::path trace = b.temp.path() / "trace";
  b.Reset();
  RunResult clean = b.Pack(kMolvarinFaults, "", trace.string());
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  const std::vector<Operation> operations = ReadTrace(trace);
  std::size_t first = 0;
  while (first < operations.size() && operations[first].kind != "rename") ++first;
  ASSERT_LT(first, operations.size());

  std::map<int, std::uint16_t> allByRun;
  for (int c = 1; c <= b.conferences; ++c) allByRun[c] = b.runBelow[c];
  std::set<std::string> statesSeen;
  std::set<std::size_t> recoveredStates;
  for (std::size_t i = first; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    SCOPED_TRACE("killed at " + KillAt(op) + " (" + op.name + ")");
    b.Reset();
    RunResult killed = b.Pack(kMolvarinFaults, KillAt(op));
    ASSERT_EQ(killed.signal, SIGKILL) << killed.output;

    std::map<int, State> states;
    std::map<int, std::uint16_t> finishing;
    for (int c = 1; c <= b.conferences; ++c) {
      states[c] = Classify(b.Main(), c, b.original[c], b.packed[c]);
      statesSeen.insert(faults::StateName(states[c]));
      ASSERT_NE(states[c], State::kBroken) << c;
      // Raised to the last dropped header's number, read from the header
      // backup, which the pack keeps until the users' numbers are synced.
      if (states[c] == State::kWritten || states[c] == State::kDeleting || states[c] == State::kHeadersKept) {
        EXPECT_TRUE(fs::exists(b.File("PACK_ME.", c))) << c;
        finishing[c] = b.filesBelow[c];
      }
    }
    // What follows depends on the files alone: a state met before is not
    // recovered again (a kill while a file's writes are still buffered
    // leaves the same files as the kill before it).
    if (!recoveredStates.insert(Digest(b.Snapshot())).second) continue;
    const std::string usersAfterKill = ReadFile(b.Users());
    const bool inUsersUpdate = usersAfterKill != b.UsersAsGenerated();

    RunResult recovered = b.Recover();
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
    EXPECT_FALSE(b.AnyBackup());
    std::map<int, std::uint16_t> packedAfterwards;
    for (int c = 1; c <= b.conferences; ++c) {
      const bool done = states[c] == State::kWritten || states[c] == State::kDeleting ||
                        states[c] == State::kHeadersKept || states[c] == State::kPacked;
      EXPECT_EQ(b.OnDisk(c), done ? b.packed[c] : b.original[c])
          << "conference " << c << ", " << faults::StateName(states[c]);
      if (!done) packedAfterwards[c] = b.runBelow[c];
    }
    // A kill in the users' update: recovery makes the raises again, each
    // user's numbers as the run left them raised where they are still low.
    if (inUsersUpdate) {
      EXPECT_TRUE(packedAfterwards.empty());
      ExpectPartlyRaised(usersAfterKill, b.UsersAsGenerated(), b.Raised(allByRun));
    }
    const std::string usersRecovered = RaisedFrom(usersAfterKill, finishing);
    EXPECT_EQ(ReadFile(b.Users()), usersRecovered);
    bool partWay = false;
    for (const auto& [c, state] : states) partWay = partWay || (state != State::kBefore && state != State::kPacked);
    EXPECT_EQ(recovered.output.find(kNothingFound) == std::string::npos, partWay) << recovered.output;

    const Files recoveredFiles = b.Snapshot();
    RunResult again = b.Recover();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find(kNothingFound), std::string::npos) << again.output;
    EXPECT_EQ(b.Snapshot(), recoveredFiles);

    RunResult repacked = b.Pack();
    EXPECT_EQ(repacked.exitCode, 0) << repacked.output;
    for (int c = 1; c <= b.conferences; ++c) EXPECT_EQ(b.OnDisk(c), b.packed[c]) << "conference " << c;
    EXPECT_EQ(ReadFile(b.Users()), RaisedFrom(usersRecovered, packedAfterwards));
    if (testing::Test::HasFailure()) break;
  }
  for (const char* state :
       {"renaming", "backed up", "being written", "written", "deleting backups", "header backup kept", "packed"})
    EXPECT_TRUE(statesSeen.count(state)) << state;
  std::printf("packer killed at %zu of its %zu operations, %zu different states recovered\n",
              operations.size() - first, operations.size(), recoveredStates.size());
}

// A conference whose index ends before its first kept record: the date rule
// packs it to an empty MINDEX. Killed at each operation of that pack, the
// recovery finishes it whenever its new files are complete (an empty index
// is no sign of a beginning), else undoes it; the users' numbers end as the
// pack raises them or as they were.
TEST(RecoverAfterKill, APackToAnEmptyIndexKilledAtEachOperationIsFinishedOrUndone) {
  testing_support::BoardDrive d(43);
  d.board.conferences.resize(2);
  d.board.conferences[1].name = "Short index";
  for (int r = 0; r < 1100; ++r) {
    boardgen::Message m;
    m.number = static_cast<std::uint16_t>(1 + r);
    m.year = r < 1050 ? 94 : 96;
    m.text = Text(1, r, static_cast<std::size_t>(r * 37) % 300);
    d.board.conferences[1].messages.push_back(m);
  }
  d.board.conferenceCount = 1;
  for (int u = 0; u < 5; ++u) {
    boardgen::User user;
    user.name = "User " + std::to_string(u);
    user.lastRead[1] = static_cast<std::uint16_t>(u * 300);
    d.board.users.push_back(user);
  }
  d.board.fileDir.assign(2, boardgen::FileDirEntry{});
  d.Write();
  fs::resize_file(d.File("MINDEX.", 1), 2 * 900);
  ConferenceBytes original = Original(d.board, 1);
  original.index().resize(2 * 900);
  // Headers 0 to 1049 are older than the cut-off; header 1049 is number 1050.
  const ConferenceBytes packed = Packed(original, 1049);
  ASSERT_EQ(packed.index(), "");
  const std::string users = Bytes(boardgen::EncodeUsersFile(d.board));
  const std::string raised = RaisedFrom(users, {{1, 1050}});
  Files start;
  for (const auto& entry : fs::directory_iterator(d.Main())) start[entry.path().filename().string()] = ReadFile(entry.path());
  const auto put = [&] {
    fs::remove_all(d.Main());
    fs::create_directories(d.Main());
    for (const auto& [name, bytes] : start) WriteFile(d.Main() / name, bytes);
  };
  const auto run = [&](const std::vector<std::string>& arguments, const std::string& plan, const std::string& trace) {
    RunOptions options;
    options.arguments = arguments;
    options.input = "Y";
    options.workingDirectory = d.run;
    options.environment = d.Environment();
    if (!plan.empty()) options.environment["TALDOR_FAULTS"] = plan;
    if (!trace.empty()) options.environment["TALDOR_FAULT_TRACE"] = trace;
    return RunProgram(kMolvarinFaults, options);
  };
  const auto onDisk = [&] {
    ConferenceBytes bytes;
    for (std::size_t i = 0; i < 3; ++i) bytes.files[i] = ReadFile(d.File(kOwnBase[i], 1));
    return bytes;
  };
  const fs::path trace = d.temp.path() / "trace";
  RunResult clean = run(d.Arguments({"D950101"}), "", trace.string());
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  ASSERT_EQ(onDisk(), packed);
  const std::vector<Operation> operations = ReadTrace(trace);
  int finished = 0, undone = 0;
  for (const Operation& op : operations) {
    if (op.kind == "open" || op.kind == "read" || op.kind == "freespace") continue;
    SCOPED_TRACE("killed at " + KillAt(op) + " (" + op.name + ")");
    put();
    RunResult killed = run(d.Arguments({"D950101"}), KillAt(op), "");
    ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
    const bool complete = fs::exists(d.File("MINDEX.", 1)) && fs::exists(d.File("MESSAGE.", 1)) &&
                          fs::exists(d.File("MTEXT.", 1)) && onDisk() == packed;
    RunResult recovered = run({"--recover", d.ConfigPath().string()}, "", "");
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
    EXPECT_EQ(recovered.output.find("LEFT AS FOUND"), std::string::npos) << recovered.output;
    const ConferenceBytes now = onDisk();
    EXPECT_TRUE(now == packed || now == original);
    if (complete) {
      EXPECT_EQ(now, packed);
    }
    EXPECT_EQ(ReadFile(d.Users()), now == packed ? raised : users);
    for (const char* backup : {"PACK_MI.01", "PACK_ME.01", "PACK_MT.01"}) EXPECT_FALSE(fs::exists(d.Main() / backup));
    (now == packed ? finished : undone) += 1;
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(undone, 0);
  std::printf("a pack to an empty index killed at %d operations: %d finished, %d undone\n", finished + undone,
              finished, undone);
}

// Seven conferences at once in the states a cut-off pack or recovery leaves:
// written; deleting (PACK_MI gone); being written (index whole, headers and
// texts in part); renaming (PACK_MI only); only the header backup left (the
// users' update cut off); cut off in the index copy; backed up.
struct ManyStates {
  RecoveryBoard b{7};
  Files start, expected;
  ManyStates() {
    start = expected = b.generated;
    auto name = [](const std::string& base, int c) { return base + boardgen::ConferenceExtension(c); };
    auto place = [&](int c, const std::array<const std::string*, 3>& own, std::array<bool, 3> backups) {
      for (std::size_t i = 0; i < 3; ++i) {
        start.erase(name(kOwnBase[i], c));
        if (own[i] != nullptr) start[name(kOwnBase[i], c)] = *own[i];
        if (backups[i]) start[name(kBackupBase[i], c)] = b.original[c].files[i];
      }
    };
    auto packedFiles = [&](int c) {
      return std::array<const std::string*, 3>{&b.packed[c].files[0], &b.packed[c].files[1], &b.packed[c].files[2]};
    };
    place(1, packedFiles(1), {true, true, true});
    place(2, packedFiles(2), {false, true, true});
    partHeaders = b.packed[3].headers().substr(0, 62 * 2 + 10);
    partTexts = b.packed[3].texts().substr(0, 100);
    place(3, {&b.packed[3].files[0], &partHeaders, &partTexts}, {true, true, true});
    place(4, {nullptr, &b.original[4].files[1], &b.original[4].files[2]}, {true, false, false});
    place(5, packedFiles(5), {false, true, false});
    partIndex = b.packed[6].index().substr(0, 301);
    place(6, {&partIndex, nullptr, nullptr}, {true, true, true});
    place(7, {nullptr, nullptr, nullptr}, {true, true, true});
    std::map<int, std::uint16_t> finished;
    for (int c : {1, 2, 5}) {
      for (std::size_t i = 0; i < 3; ++i) expected[name(kOwnBase[i], c)] = b.packed[c].files[i];
      finished[c] = b.filesBelow[c];
    }
    expected["USERS.DAT"] = b.Raised(finished);
  }
  std::string partHeaders, partTexts, partIndex;

  // A whole recovery from the start, the file operations it made in order;
  // empty when it did not give the expected board.
  std::vector<Operation> RecoverTraced() {
    const fs::path trace = b.temp.path() / "trace";
    fs::remove(trace);
    b.Put(start);
    RunResult whole = b.Recover("Y", kMolvarinFaults, "", trace.string());
    EXPECT_EQ(whole.exitCode, 0) << whole.output;
    EXPECT_EQ(b.Snapshot(), expected);
    if (whole.exitCode != 0 || b.Snapshot() != expected) return {};
    return ReadTrace(trace);
  }
};

TEST(RecoverAfterKill, RecoveryCutOffAtEachOfItsOperationsAndRunAgainGivesTheSameBoard) {
  ManyStates m;
  RecoveryBoard& b = m.b;
  const std::vector<Operation> operations = m.RecoverTraced();
  ASSERT_FALSE(operations.empty());
  RunResult again = b.Recover();
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.output.find(kNothingFound), std::string::npos) << again.output;
  EXPECT_EQ(b.Snapshot(), m.expected);

  const std::string config = b.board.configName;
  std::set<std::size_t> rerun;
  std::set<int> errors;
  // A failure shows which error each step raises, and leaves the files as a
  // kill there does but for what is flushed on the way out: every rename,
  // delete and flush, and once each other kind of operation on each file.
  std::set<std::string> failedOnce;
  for (const Operation& op : operations) {
    const bool change = op.kind == "rename" || op.kind == "delete" || op.kind == "sync";
    const bool fail = failedOnce.insert(op.kind + " " + op.name).second || change;
    for (bool kill : {true, false}) {
      if (!kill && !fail) continue;
      const std::string plan = kill ? KillAt(op) : FailAt(op);
      SCOPED_TRACE(plan + " (" + op.name + ")");
      b.Put(m.start);
      RunResult cut = b.Recover("Y", kMolvarinFaults, plan);
      if (kill) {
        ASSERT_EQ(cut.signal, SIGKILL) << cut.output;
      } else if (op.kind == "close" || op.kind == "logopen") {
        // Unchecked, as in a packing run: the recovery goes on.
        EXPECT_EQ(cut.exitCode, 0) << cut.output;
        EXPECT_EQ(b.Snapshot(), m.expected);
        continue;
      } else {
        int error = 2;
        if (op.name == config) error = 1;
        else if (op.kind == "logwrite") error = 3;
        else if (op.name == "USERS.DAT") error = 6;
        else if (op.kind == "rename" || op.kind == "delete" || op.kind == "sync") error = 4;
        errors.insert(error);
        EXPECT_EQ(cut.exitCode, 1) << cut.output;
        const std::string lines = error == 2   ? screens::molvarin::kError2Lines
                                  : error == 3 ? screens::molvarin::kError3Lines
                                  : error == 4 ? screens::molvarin::kError4Lines
                                  : error == 6 ? screens::molvarin::kError6Lines
                                               : screens::molvarin::kSyntaxLines;
        EXPECT_TRUE(cut.output.ends_with(screens::molvarin::ErrorScreen(error, lines))) << cut.output;
        // Once changing has begun, a conference still in backups is named.
        if (error == 4 || error == 6) {
          EXPECT_EQ(cut.errors.find("is left part way through a pack; run molvarin --recover " +
                                    b.ConfigPath().string()) !=
                        std::string::npos,
                    b.AnyBackup())
              << cut.errors;
        }
      }
      if (!rerun.insert(Digest(b.Snapshot())).second) continue;
      RunResult finished = b.Recover();
      EXPECT_EQ(finished.exitCode, 0) << finished.output;
      EXPECT_EQ(b.Snapshot(), m.expected);
    }
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(errors, (std::set<int>{1, 2, 3, 4, 6}));
  std::printf("recovery cut off at each of its %zu operations, %zu different states recovered again\n",
              operations.size(), rerun.size());
}

// The board went on after a pack: one more message at the end.
ConferenceBytes WithNewMessage(ConferenceBytes files) {
  std::string header = files.headers().substr(files.headers().size() - 62);
  const auto number = static_cast<std::uint16_t>(U16(header, 0) + 1);
  header[0] = static_cast<char>(number & 0xFF);
  header[1] = static_cast<char>(number >> 8);
  const std::string text(37, 'n');
  header[54] = static_cast<char>(text.size());
  header[55] = 0;
  const std::array<std::uint8_t, 6> offset = boardgen::EncodeReal6(static_cast<std::uint32_t>(files.texts().size()));
  header.replace(56, 6, reinterpret_cast<const char*>(offset.data()), 6);
  files.index() += header.substr(0, 2);
  files.headers() += header;
  files.texts() += text;
  return files;
}

TEST(RecoverLeavesAsFound, StatesThatProveNoPackAreNamedAndLeftAsTheyAre) {
  struct Case {
    const char* what;
    const char* finding;  // the line under the conference's row
    const char* next;     // and what the operator can do
    bool alone;           // no other conference to recover
  };
  // Where the files under the conference's own names may be the board's
  // only copy of messages, and where they prove whole beside stray backups.
  const char* const save = "Next: copy the main directory, then see RECOVERY in man molvarin";
  const char* const keepOwn = "Next: if its own files are whole, move PACK_M? into MOLVARIN.SAV";
  const Case cases[] = {
      {"PACK_ME and PACK_MT left by an earlier pack, the board went on, then a run renamed MINDEX",
       "MESSAGE is not made from PACK_ME", save, false},
      // MESSAGE and MTEXT are the pack, but PACK_MI is the new index.
      {"PACK_ME and PACK_MT left by an earlier pack, then a run renamed MINDEX",
       "PACK_MI and PACK_ME don't agree record for record", save, true},
      {"PACK_MT left by an earlier pack, the board went on, then a run renamed MINDEX and MESSAGE",
       "MTEXT is not made from PACK_ME and PACK_MT", save, false},
      {"new files written, then the board went on", "MINDEX is not made from PACK_MI", save, false},
      {"new files written, then a kept header changed", "MESSAGE is not made from PACK_ME", save, false},
      // The pack deletes PACK_MT before PACK_ME: this is no state of it.
      {"PACK_MT left, the new text file cut short",
       "PACK_MT alone beside MINDEX, MESSAGE and MTEXT: no state of a pack", keepOwn, false},
      {"a junk PACK_MT of 5 bytes beside the conference's own files",
       "PACK_MT alone beside MINDEX, MESSAGE and MTEXT: no state of a pack", keepOwn, false},
      {"PACK_MI and PACK_ME left, the own files written, PACK_ME's numbers not PACK_MI's",
       "MINDEX, MESSAGE and MTEXT don't agree", save, false},
      // Renamed back, the next pack would stop at the text outside it.
      {"backed up, then PACK_MT cut short", "the text of record 11 of PACK_ME lies outside PACK_MT", save, false},
      {"renaming cut off, PACK_MI's numbers not those of MESSAGE",
       "PACK_MI and MESSAGE don't agree record for record", save, false},
      {"new files written, and pack_mi.01 beside PACK_MI.01", "more than one entry is named PACK_MI.01 but for case",
       "Next: keep only the board's own entry of that name, then run again", false},
      {"an old PACK_MI beside the conference's files", "no state of a pack: PACK_MI, MINDEX, MESSAGE, MTEXT", keepOwn,
       true},
  };
  RecoveryBoard b(4);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string what = test.what;
    const ConferenceBytes& original = b.original[1];
    const ConferenceBytes& packed = b.packed[1];
    Files files = b.generated;
    for (const std::string& base : kOwnBase) files.erase(base + "01");
    auto own = [&](const ConferenceBytes& bytes, std::array<bool, 3> which) {
      for (std::size_t i = 0; i < 3; ++i)
        if (which[i]) files[kOwnBase[i] + "01"] = bytes.files[i];
    };
    auto backup = [&](std::size_t i, const std::string& bytes) { files[kBackupBase[i] + "01"] = bytes; };
    if (what.starts_with("PACK_ME and PACK_MT")) {
      const ConferenceBytes now = what.find("went on") != std::string::npos ? WithNewMessage(packed) : packed;
      backup(0, now.index());
      backup(1, original.headers());
      backup(2, original.texts());
      own(now, {false, true, true});
    } else if (what.starts_with("PACK_MT left by")) {
      const ConferenceBytes now = WithNewMessage(packed);
      backup(0, now.index());
      backup(1, now.headers());
      backup(2, original.texts());
      own(now, {false, false, true});
    } else if (what.starts_with("new files written")) {
      ConferenceBytes now = packed;
      if (what.find("went on") != std::string::npos) now = WithNewMessage(packed);
      if (what.find("header changed") != std::string::npos) now.headers()[2] = 2;
      for (std::size_t i = 0; i < 3; ++i) backup(i, original.files[i]);
      own(now, {true, true, true});
      if (what.find("pack_mi") != std::string::npos) files["pack_mi.01"] = original.index();
    } else if (what.starts_with("PACK_MT left,")) {
      ConferenceBytes now = packed;
      now.texts().pop_back();
      backup(2, original.texts());
      own(now, {true, true, true});
    } else if (what.starts_with("a junk PACK_MT")) {
      backup(2, "junk!");
      own(original, {true, true, true});
    } else if (what.starts_with("PACK_MI and PACK_ME left")) {
      ConferenceBytes now = packed;
      now.index()[0] = static_cast<char>(now.index()[0] ^ 1);
      backup(1, original.headers());
      own(now, {true, true, true});
    } else if (what.starts_with("backed up")) {
      backup(0, original.index());
      backup(1, original.headers());
      backup(2, original.texts().substr(0, original.texts().size() - 100));
    } else if (what.starts_with("renaming cut off")) {
      std::string index = original.index();
      index[2] = static_cast<char>(index[2] ^ 1);
      backup(0, index);
      own(original, {false, true, true});
    } else {
      backup(0, original.index());
      own(packed, {true, true, true});
    }
    Files expected = files;
    if (!test.alone) {
      files.erase("MINDEX.04");
      files["PACK_MI.04"] = b.original[4].index();
    }
    b.Put(files);
    fs::remove(b.run / "MOLVARIN.LOG");
    RunResult r = b.Recover();
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(b.Snapshot(), expected);
    const std::string report = "Conference 1" + std::string(19, ' ') + "01  LEFT AS FOUND\r\n" +
                               std::string(12, ' ') + test.finding + "\r\n" + std::string(12, ' ') + test.next +
                               "\r\n";
    EXPECT_NE(r.output.find(report), std::string::npos) << r.output;
    EXPECT_NE(b.Log().find(report), std::string::npos) << b.Log();
    EXPECT_EQ(r.output.find("Continue [Y/N]: ") == std::string::npos, test.alone) << r.output;
    EXPECT_TRUE(r.output.ends_with("\r\nRECOVERY NOT COMPLETE: 1 conference left as found\r\n\r\n")) << r.output;
  }
}

// A script that starts the board after recovery must not start it half
// packed: every conference found is still part way, and the status says so.
TEST(RecoverDeclined, NoOrTheEndOfInputChangesNothingAndEndsWithStatusTwo) {
  ManyStates m;
  for (const char* keys : {"N", "n", "", "xq"}) {
    SCOPED_TRACE(std::string("keys \"") + keys + "\"");
    m.b.Put(m.start);
    RunResult r = m.b.Recover(keys);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(m.b.Snapshot(), m.start);
    const std::string why = std::string(keys).ends_with("N") || std::string(keys).ends_with("n") ? "declined" : "not answered";
    EXPECT_TRUE(r.output.ends_with("Continue [Y/N]: \r\n\r\nRecovery aborted\r\n\r\nRECOVERY NOT COMPLETE: " + why +
                                   ", 7 conferences still part way through a pack\r\n\r\n"))
        << r.output;
  }
}

TEST(RecoverRefuses, AMainDirectoryItCannotReadIsErrorTwoNotABoardWithoutBackups) {
  ManyStates m;
  m.b.Put(m.start);
  // A drive variable left from another board: the drive counts as unmapped.
  const fs::path other = m.b.temp.path() / "other";
  fs::create_directories(other);
  RunOptions options;
  options.arguments = {"--recover", m.b.ConfigPath().string()};
  options.input = "Y";
  options.workingDirectory = m.b.run;
  options.environment = {{"TALDOR_DRIVE_C", other.string()}};
  RunResult r = RunProgram(testing_support::MolvarinPath(), options);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(2, screens::molvarin::kError2Lines))) << r.output;
  EXPECT_NE(r.errors.find("TALDOR_DRIVE_C"), std::string::npos) << r.errors;
  EXPECT_EQ(m.b.Snapshot(), m.start);
}

TEST(RecoverRefuses, AnotherProcessWithOneOfTheFilesOpenStopsItBeforeTheFirstChange) {
  struct Case {
    const char* file;
    int error;
  };
  for (const Case& test : {Case{"PACK_MT.06", 4}, Case{"MTEXT.05", 4}, Case{"USERS.DAT", 6}}) {
    SCOPED_TRACE(test.file);
    ManyStates m;
    m.b.Put(m.start);
    // This test's own process holds it, as an emulator that leaves no lock would.
    std::ifstream holder(m.b.Main() / test.file);
    ASSERT_TRUE(holder.is_open());
    RunResult r = m.b.Recover();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::string lines = test.error == 4 ? screens::molvarin::kError4Lines : screens::molvarin::kError6Lines;
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::ErrorScreen(test.error, lines))) << r.output;
    EXPECT_NE(r.errors.find(std::string(test.file) + ": held by process " + std::to_string(::getpid())),
              std::string::npos)
        << r.errors;
    EXPECT_EQ(m.b.Snapshot(), m.start);
  }
}

// A conference's own and backup names as a test sets them: each given file
// holds its bytes, each not given is missing.
struct ConferenceFiles {
  std::array<std::optional<std::string>, 3> own, backup;
};
Files WithFiles(const RecoveryBoard& b, int c, const ConferenceFiles& set) {
  Files files = b.generated;
  const std::string e = boardgen::ConferenceExtension(c);
  for (std::size_t i = 0; i < 3; ++i) {
    files.erase(kOwnBase[i] + e);
    if (set.own[i]) files[kOwnBase[i] + e] = *set.own[i];
    if (set.backup[i]) files[kBackupBase[i] + e] = *set.backup[i];
  }
  return files;
}

// Page p (4096 bytes from a multiple of 4096) as a power cut leaves data that
// was never written back: zeros, from byte `from` of the page on.
std::string Zeroed(std::string bytes, std::size_t page, std::size_t from = 0) {
  for (std::size_t i = page * 4096 + from; i < std::min(bytes.size(), (page + 1) * 4096); ++i) bytes[i] = 0;
  return bytes;
}

// n bytes from `at` on as zeros.
std::string ZeroedBytes(std::string bytes, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < std::min(bytes.size(), at + n); ++i) bytes[i] = 0;
  return bytes;
}

enum class Outcome { kUndone, kFinished, kLeft };

// With all three backups there, every beginning of the pack that a kill or a
// power cut can leave is undone, whatever of it reached the disk; only new
// files that are the whole pack are kept; bytes that are neither the pack's
// nor zeros (a board ran on them) are left as found.
TEST(RecoverProves, NewFilesBesideAllThreeBackupsAreUndoneUnlessWholeOrNotThePack) {
  RecoveryBoard b(4);
  // Conference 2 keeps a text of 50000 bytes: its new MTEXT has many pages.
  const int c = 2;
  const ConferenceBytes& original = b.original[c];
  const ConferenceBytes& packed = b.packed[c];
  ASSERT_GT(packed.texts().size(), 5 * 4096u);
  std::string changedMidPage = packed.texts();
  changedMidPage[4096 + 100] = static_cast<char>(changedMidPage[4096 + 100] ^ 1);
  const ConferenceBytes appended = WithNewMessage(packed);
  struct Case {
    const char* what;
    std::array<std::optional<std::string>, 3> own;
    Outcome outcome;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"three empty files, as created with their data lost", {"", "", ""}, Outcome::kUndone},
      {"the new MINDEX lost, MESSAGE and MTEXT whole", {none, packed.headers(), packed.texts()}, Outcome::kUndone},
      {"MINDEX and MESSAGE empty, MTEXT's first page written back",
       {"", "", packed.texts().substr(0, 4096)},
       Outcome::kUndone},
      {"MINDEX and MESSAGE lost, MTEXT's second page alone written back",
       {none, none, Zeroed(packed.texts().substr(0, 8192), 0)},
       Outcome::kUndone},
      {"MTEXT cut at a page boundary",
       {packed.index(), packed.headers(), packed.texts().substr(0, 3 * 4096)},
       Outcome::kUndone},
      {"MTEXT whole in size with a page of zeros",
       {packed.index(), packed.headers(), Zeroed(packed.texts(), 2)},
       Outcome::kUndone},
      // A file system of 1 KiB blocks, or a disk's sector, loses less than a page.
      {"MTEXT whole in size with 1 KiB of zeros in the middle of a page",
       {packed.index(), packed.headers(), ZeroedBytes(packed.texts(), 9216, 1024)},
       Outcome::kUndone},
      {"MTEXT whole in size with a sector of zeros, and one written back before it was full",
       {packed.index(), packed.headers(), ZeroedBytes(ZeroedBytes(packed.texts(), 512 * 3, 512), 512 * 9 + 17, 495)},
       Outcome::kUndone},
      {"MTEXT cut at a sector boundary", {packed.index(), packed.headers(), packed.texts().substr(0, 512 * 13)},
       Outcome::kUndone},
      {"MTEXT's last page written back before it was full",
       {packed.index(), packed.headers(), Zeroed(packed.texts(), packed.texts().size() / 4096, 7)},
       Outcome::kUndone},
      {"MINDEX all zeros, MESSAGE short",
       {std::string(packed.index().size(), '\0'), packed.headers().substr(0, 100), ""},
       Outcome::kUndone},
      {"MESSAGE all zeros, MTEXT whole",
       {packed.index(), std::string(packed.headers().size(), '\0'), packed.texts()},
       Outcome::kUndone},
      {"all three whole", {packed.index(), packed.headers(), packed.texts()}, Outcome::kFinished},
      {"a message appended after the pack: the board ran on them",
       {appended.index(), appended.headers(), appended.texts()},
       Outcome::kLeft},
      {"a byte of MTEXT changed in the middle of a page",
       {packed.index(), packed.headers(), changedMidPage},
       Outcome::kLeft},
      // No sector is written so: the pack's bytes follow zeros within it.
      {"MTEXT with zeros and then the pack's bytes within one sector",
       {packed.index(), packed.headers(), ZeroedBytes(packed.texts(), 512 * 5, 200)},
       Outcome::kLeft},
      {"MTEXT longer than the pack, by zeros",
       {packed.index(), packed.headers(), packed.texts() + std::string(10, '\0')},
       Outcome::kLeft},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Files start = WithFiles(b, c, {test.own, {original.index(), original.headers(), original.texts()}});
    b.Put(start);
    RunResult r = b.Recover();
    if (test.outcome == Outcome::kLeft) {
      EXPECT_EQ(r.exitCode, 2) << r.output;
      EXPECT_EQ(b.Snapshot(), start);
      EXPECT_NE(r.output.find("02  LEFT AS FOUND"), std::string::npos) << r.output;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Files expected = b.generated;
    if (test.outcome == Outcome::kFinished) {
      for (std::size_t i = 0; i < 3; ++i) expected[kOwnBase[i] + "02"] = packed.files[i];
      expected["USERS.DAT"] = b.Raised({{c, b.filesBelow[c]}});
    }
    EXPECT_EQ(b.Snapshot(), expected);
    EXPECT_NE(r.output.find(test.outcome == Outcome::kFinished ? "02  packed, backups left: finish the pack"
                                                               : "02  cut off while writing: back to the backups"),
              std::string::npos)
        << r.output;
  }
}

// Every mix of what a power cut leaves of each of the three new files, each
// on its own: a beginning of the pack however it came back, undone with
// every original byte back; only three whole files are kept.
TEST(RecoverProves, EveryMixOfWhatAPowerCutLeavesOfTheNewFilesIsUndoneOrKept) {
  RecoveryBoard b(4);
  const int c = 2;
  const ConferenceBytes& packed = b.packed[c];
  struct Left {
    const char* what;
    std::optional<std::string> (*bytes)(const std::string&);
  };
  const Left lefts[] = {
      {"missing", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
      {"empty", [](const std::string&) -> std::optional<std::string> { return ""; }},
      {"cut at a page", [](const std::string& f) -> std::optional<std::string> { return f.substr(0, 4096); }},
      {"cut anywhere",
       [](const std::string& f) -> std::optional<std::string> { return f.substr(0, f.size() / 2 + 1); }},
      {"first page zero", [](const std::string& f) -> std::optional<std::string> { return Zeroed(f, 0); }},
      {"every other page zero",
       [](const std::string& f) -> std::optional<std::string> {
         std::string mixed = f;
         for (std::size_t page = 1; page * 4096 < f.size(); page += 2) mixed = Zeroed(mixed, page);
         return mixed;
       }},
      {"whole", [](const std::string& f) -> std::optional<std::string> { return f; }},
  };
  int runs = 0;
  for (const Left& index : lefts)
    for (const Left& headers : lefts)
      for (const Left& texts : lefts) {
        SCOPED_TRACE(std::string("MINDEX ") + index.what + ", MESSAGE " + headers.what + ", MTEXT " + texts.what);
        const std::array<std::optional<std::string>, 3> own = {
            index.bytes(packed.index()), headers.bytes(packed.headers()), texts.bytes(packed.texts())};
        bool whole = true;
        for (std::size_t i = 0; i < 3; ++i) whole = whole && own[i] == packed.files[i];
        b.Put(WithFiles(b, c, {own, {b.original[c].index(), b.original[c].headers(), b.original[c].texts()}}));
        RunResult r = b.Recover();
        ++runs;
        EXPECT_EQ(r.exitCode, 0) << r.output;
        Files expected = b.generated;
        if (whole) {
          for (std::size_t i = 0; i < 3; ++i) expected[kOwnBase[i] + "02"] = packed.files[i];
          expected["USERS.DAT"] = b.Raised({{c, b.filesBelow[c]}});
        }
        EXPECT_EQ(b.Snapshot(), expected);
        if (testing::Test::HasFailure()) return;
      }
  std::printf("%d mixes of the new files recovered\n", runs);
}

// PACK_MI gone: only what is left proves the new files, and nothing proves
// files that are empty, hold no message or hold pages of zeros.
TEST(RecoverProves, WithTheIndexBackupGoneOnlyNewFilesTheRestProveAreKept) {
  RecoveryBoard b(4);
  const int c = 2;
  const ConferenceBytes& original = b.original[c];
  const ConferenceBytes& packed = b.packed[c];
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::array<std::optional<std::string>, 3> own, backup;
    Outcome outcome;
  };
  const Case cases[] = {
      {"a whole MINDEX, empty MESSAGE and MTEXT",
       {packed.index(), "", ""},
       {none, original.headers(), original.texts()},
       Outcome::kLeft},
      {"three empty files", {"", "", ""}, {none, original.headers(), original.texts()}, Outcome::kLeft},
      {"a whole MINDEX, empty MESSAGE and MTEXT, PACK_MT alone",
       {packed.index(), "", ""},
       {none, none, original.texts()},
       Outcome::kLeft},
      {"PACK_MT alone, MTEXT with a page of zeros",
       {packed.index(), packed.headers(), Zeroed(packed.texts(), 3)},
       {none, none, original.texts()},
       Outcome::kLeft},
      {"PACK_ME alone, MINDEX with a page of zeros",
       {Zeroed(packed.index(), 0), packed.headers(), packed.texts()},
       {none, original.headers(), none},
       Outcome::kLeft},
      {"PACK_ME and PACK_MT, MTEXT with a page of zeros",
       {packed.index(), packed.headers(), Zeroed(packed.texts(), 1)},
       {none, original.headers(), original.texts()},
       Outcome::kLeft},
      {"PACK_ME and PACK_MT, all whole",
       {packed.index(), packed.headers(), packed.texts()},
       {none, original.headers(), original.texts()},
       Outcome::kFinished},
      {"PACK_ME alone, all whole",
       {packed.index(), packed.headers(), packed.texts()},
       {none, original.headers(), none},
       Outcome::kFinished},
      // The pack deletes PACK_MT before PACK_ME: nothing of a pack proves
      // these (an intact conference beside a stray PACK_MT looks the same).
      {"PACK_MT alone, all whole",
       {packed.index(), packed.headers(), packed.texts()},
       {none, none, original.texts()},
       Outcome::kLeft},
      // An index that ends before the first kept record packs to nothing.
      {"PACK_ME and PACK_MT, an empty MINDEX",
       {"", packed.headers(), packed.texts()},
       {none, original.headers(), original.texts()},
       Outcome::kFinished},
      {"PACK_ME alone, an empty MINDEX", {"", packed.headers(), packed.texts()}, {none, original.headers(), none},
       Outcome::kFinished},
      {"PACK_ME alone, MINDEX with a sector of zeros past the headers",
       {packed.index().substr(0, 1024) + std::string(512, '\0') + packed.index().substr(1536),
        packed.headers(), packed.texts()},
       {none, original.headers(), none},
       Outcome::kLeft},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const Files start = WithFiles(b, c, {test.own, test.backup});
    b.Put(start);
    RunResult r = b.Recover();
    if (test.outcome == Outcome::kLeft) {
      EXPECT_EQ(r.exitCode, 2) << r.output;
      EXPECT_EQ(b.Snapshot(), start);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Files expected = b.generated;
    for (std::size_t i = 0; i < 3; ++i) expected[kOwnBase[i] + "02"] = *test.own[i];
    expected["USERS.DAT"] = b.Raised({{c, b.filesBelow[c]}});
    EXPECT_EQ(b.Snapshot(), expected);
  }
}

// The pack makes its new files with no permission bits until they are whole
// and synced: recovery reads them so, finishes them with the mode of the
// files they replace, drops them when they are a beginning, and leaves them
// without bits when it leaves them as found.
TEST(RecoverProves, NewFilesWithoutPermissionBitsAreFinishedWithTheOldModeOrUndoneOrLeftSo) {
  RecoveryBoard b(4);
  const int c = 1;
  const ConferenceBytes& original = b.original[c];
  const ConferenceBytes& packed = b.packed[c];
  const ConferenceBytes appended = WithNewMessage(packed);
  for (const Outcome outcome : {Outcome::kFinished, Outcome::kUndone, Outcome::kLeft}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    ConferenceBytes own = outcome == Outcome::kLeft ? appended : packed;
    if (outcome == Outcome::kUndone) own.texts().resize(40);
    b.Put(WithFiles(
        b, c, {{own.index(), own.headers(), own.texts()}, {original.index(), original.headers(), original.texts()}}));
    for (const std::string& base : kBackupBase) fs::permissions(b.File(base, c), fs::perms(0640));
    for (const std::string& base : kOwnBase) fs::permissions(b.File(base, c), fs::perms::none);
    RunResult r = b.Recover();
    EXPECT_EQ(r.exitCode, outcome == Outcome::kLeft ? 2 : 0) << r.output << r.errors;
    for (std::size_t i = 0; i < 3; ++i) {
      const fs::path path = b.File(kOwnBase[i], c);
      if (outcome == Outcome::kLeft) {
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::none) << path;
        fs::permissions(path, fs::perms(0600));
        EXPECT_EQ(ReadFile(path), own.files[i]) << path;
        continue;
      }
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640)) << path;
      EXPECT_EQ(ReadFile(path), outcome == Outcome::kFinished ? packed.files[i] : original.files[i]) << path;
    }
    EXPECT_EQ(b.AnyBackup(), outcome == Outcome::kLeft);
  }
}

// A kept file's mode is that of the backup proven to be its source; the
// index, once its backup is gone, takes the header backup's; none is ever
// wider than the board's other files (USERS.DAT and conference 0's files).
TEST(RecoverProves, KeptFilesTakeTheModesOfTheirProvenBackupsNeverWiderThanTheBoards) {
  struct Case {
    const char* what;
    bool indexBackup;                   // PACK_MI still there
    std::array<unsigned, 3> backups;    // PACK_MI, PACK_ME, PACK_MT
    unsigned board;                     // USERS.DAT and conference 0's files
    std::array<unsigned, 3> expected;   // MINDEX, MESSAGE, MTEXT
  };
  const Case cases[] = {
      {"each from its own backup", true, {0640, 0660, 0600}, 0660, {0640, 0660, 0600}},
      {"backups wider than the board", true, {0666, 0666, 0664}, 0640, {0640, 0640, 0640}},
      {"the index backup gone", false, {0, 0620, 0600}, 0660, {0620, 0620, 0600}},
  };
  RecoveryBoard b(4);
  const int c = 1;
  const ConferenceBytes& original = b.original[c];
  const ConferenceBytes& packed = b.packed[c];
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ConferenceFiles set{{packed.index(), packed.headers(), packed.texts()},
                        {original.index(), original.headers(), original.texts()}};
    if (!test.indexBackup) set.backup[0].reset();
    b.Put(WithFiles(b, c, set));
    for (const fs::path& other : {b.Users(), b.File("MINDEX.", 0), b.File("MESSAGE.", 0), b.File("MTEXT.", 0)})
      fs::permissions(other, fs::perms(test.board));
    for (std::size_t i = 0; i < 3; ++i) {
      fs::permissions(b.File(kOwnBase[i], c), test.indexBackup ? fs::perms::none : fs::perms(0600));
      if (set.backup[i]) fs::permissions(b.File(kBackupBase[i], c), fs::perms(test.backups[i]));
    }
    RunResult r = b.Recover();
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find("packed, backups left: finish the pack"), std::string::npos) << r.output;
    EXPECT_EQ(b.OnDisk(c), packed);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(fs::status(b.File(kOwnBase[i], c)).permissions(), fs::perms(test.expected[i])) << kOwnBase[i];
  }
}

// The kept files reach the disk, with their names, before any backup goes
// and before the first last-read number is raised.
TEST(RecoverProves, KeptFilesAreSyncedWithTheirDirectoryBeforeABackupGoesOrAPointerIsRaised) {
  ManyStates m;
  RecoveryBoard& b = m.b;
  const std::vector<Operation> operations = m.RecoverTraced();
  auto first = [&](const std::string& kind, const std::string& prefix) {
    for (std::size_t i = 0; i < operations.size(); ++i)
      if (operations[i].kind == kind && operations[i].name.starts_with(prefix)) return i;
    return operations.size();
  };
  const std::size_t firstDelete = first("delete", "PACK_"), firstUsersWrite = first("write", "USERS.DAT");
  ASSERT_LT(firstDelete, operations.size());
  ASSERT_LT(firstUsersWrite, operations.size());
  const std::size_t directorySync = first("sync", b.Main().filename().string());
  EXPECT_LT(directorySync, std::min(firstDelete, firstUsersWrite));
  // Conferences 1, 2 and 5 are finished.
  for (int c : {1, 2, 5})
    for (const std::string& base : kOwnBase) {
      const std::size_t sync = first("sync", base + boardgen::ConferenceExtension(c));
      EXPECT_LT(sync, directorySync) << base << c;
    }
}

// Backups that belong to no conference of the board (a number past its
// last, no number, or no file of the conference beside them) are moved,
// after Y, under their own names into MOLVARIN.SAV (mode 0700): never
// deleted, and the board goes on. A name already taken there is left.
TEST(RecoverSetsAside, BackupsOfNoConferenceGoIntoMolvarinSavAndTheBoardGoesOn) {
  RecoveryBoard b(4);
  for (const bool alsoInRange : {false, true}) {
    SCOPED_TRACE(alsoInRange ? "with conference 3 to recover" : "alone");
    Files files = b.generated;
    files["PACK_MT.07"] = "seven";
    files["PACK_MI.240"] = "two hundred forty";
    files["pack_me.abc"] = "letters";
    // Conference 4 without its own files: what is left of it is no pack.
    for (const std::string& base : kOwnBase) files.erase(base + "04");
    files["PACK_ME.04"] = b.original[4].headers();
    Files expected = files;
    for (const char* name : {"PACK_MT.07", "PACK_MI.240", "pack_me.abc", "PACK_ME.04"}) expected.erase(name);
    if (alsoInRange) {
      files.erase("MINDEX.03");
      files["PACK_MI.03"] = b.original[3].index();
    }
    b.Put(files);
    RunResult r = b.Recover();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const fs::path saved = b.Main() / "MOLVARIN.SAV";
    ASSERT_TRUE(fs::is_directory(saved));
    Files after = b.Snapshot();
    after.erase("MOLVARIN.SAV");
    EXPECT_EQ(after, expected);
    EXPECT_EQ((fs::status(saved).permissions() & fs::perms::all), fs::perms::owner_all);
    for (const char* name : {"PACK_MT.07", "PACK_MI.240", "pack_me.abc", "PACK_ME.04"}) {
      EXPECT_EQ(ReadFile(saved / name), files[name]) << name;
      EXPECT_NE(r.output.find(std::string(12, ' ') + name + " set aside in MOLVARIN.SAV\r\n"), std::string::npos)
          << name << r.output;
    }
    for (const char* ext : {"04  ", "07  ", "240 ", "ABC "})
      EXPECT_NE(r.output.find(std::string(ext) + "of no conference: set aside in MOLVARIN.SAV\r\n"), std::string::npos)
          << ext << r.output;
    // The packer and Sellwick go on; conference 4 has no files to pack.
    fs::remove_all(saved);
    Files board = b.generated;
    b.Put(board);
    files = board;
    files["PACK_MT.07"] = "seven";
    b.Put(files);
    ASSERT_EQ(b.Recover().exitCode, 0);
    RunResult packer = b.Pack();
    EXPECT_EQ(packer.exitCode, 0) << packer.output << packer.errors;
    RunResult sweep = b.Run(testing_support::SellwickPath(), {b.ConfigPath().string()}, "");
    EXPECT_EQ(sweep.exitCode, 0) << sweep.output << sweep.errors;
    fs::remove_all(saved);
  }
  // Its name already in MOLVARIN.SAV: left as found, and what to do next.
  Files files = b.generated;
  files["PACK_MT.07"] = "seven";
  b.Put(files);
  fs::create_directory(b.Main() / "MOLVARIN.SAV");
  WriteFile(b.Main() / "MOLVARIN.SAV" / "pack_mt.07", "an older seven");
  RunResult r = b.Recover();
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_EQ(ReadFile(b.File("PACK_MT.", 7)), "seven");
  EXPECT_EQ(ReadFile(b.Main() / "MOLVARIN.SAV" / "pack_mt.07"), "an older seven");
  EXPECT_NE(r.output.find("PACK_MT.07 LEFT AS FOUND: MOLVARIN.SAV holds a file of that name\r\n" + std::string(12, ' ') +
                          "Next: move MOLVARIN.SAV out of the main directory, then run again\r\n"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(r.output.ends_with("RECOVERY NOT COMPLETE: 1 conference left as found\r\n\r\n")) << r.output;
}

// Run as root on a board of another user, recovery acts as the board's
// owner: MOLVARIN.SAV is that user's, and only that user's to look into.
TEST(RecoverSetsAside, RunAsRootMolvarinSavBelongsToTheBoardsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the board to another user";
  constexpr uid_t kBoardUser = 41021;
  constexpr gid_t kBoardGroup = 41022;
  RecoveryBoard b(2);
  Files files = b.generated;
  files["PACK_MT.07"] = "seven";
  b.Put(files);
  for (const auto& entry : fs::recursive_directory_iterator(b.temp.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kBoardUser, kBoardGroup), 0) << entry.path();
  ASSERT_EQ(::chmod(b.temp.path().c_str(), 0755), 0);
  RunResult r = b.Recover();
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  const fs::path saved = b.Main() / "MOLVARIN.SAV";
  struct stat st {};
  ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kBoardUser);
  ASSERT_EQ(::lstat((saved / "PACK_MT.07").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kBoardUser);
  EXPECT_EQ(ReadFile(saved / "PACK_MT.07"), "seven");
}

// An own name linked to a backup otherwise than by a rename cut off half
// way: deleting one, or renaming onto the other, would take both. Told
// plainly, not as a file another process holds.
TEST(RecoverListing, AnOwnNameLinkedToItsBackupIsLeftAsFound) {
  RecoveryBoard b(4);
  struct Case {
    const char* what;
    bool symbolic;
    const char* finding;
  };
  const Case cases[] = {
      {"symbolic link", true, "MINDEX.01 and PACK_MI.01 are one file, linked"},
      // A third name elsewhere: not the two names of a rename.
      {"hard link with a third name", false, "MINDEX.01 and PACK_MI.01 are one file, linked"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    b.Put(WithFiles(b, 1,
                    {{std::nullopt, b.packed[1].headers(), b.packed[1].texts()},
                     {b.original[1].index(), b.original[1].headers(), b.original[1].texts()}}));
    const fs::path third = b.temp.path() / "third";
    fs::remove(third);
    if (test.symbolic) {
      fs::create_symlink("PACK_MI.01", b.File("MINDEX.", 1));
    } else {
      fs::create_hard_link(b.File("PACK_MI.", 1), b.File("MINDEX.", 1));
      fs::create_hard_link(b.File("PACK_MI.", 1), third);
    }
    const Files start = b.Snapshot();
    RunResult r = b.Recover();
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_EQ(b.Snapshot(), start);
    EXPECT_TRUE(fs::is_symlink(b.File("MINDEX.", 1)) == test.symbolic);
    EXPECT_NE(r.output.find("01  LEFT AS FOUND\r\n" + std::string(12, ' ') + test.finding + "\r\n" +
                            std::string(12, ' ') + "Next: remove the name that is not the board's file, then run again\r\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.errors, "");
  }
}

// A rename made as a link and an unlink (an earlier version, where the file
// system refused to rename without replacing), cut off between the two:
// both names one file, or, where a link is a node of its own (sshfs,
// mergerfs), two files of the same bytes and mode. Recovery drops the backup
// name, says so, and goes on from what is left: the pack's own renames, or a
// recovery's back. Two such files of different modes are no rename.
TEST(RecoverFinishesARename, BothNamesOfOneFileLeftByALinkAndAnUnlinkCutOff) {
  RecoveryBoard b(4);
  const int c = 1;
  const ConferenceBytes& original = b.original[c];
  struct Case {
    const char* what;
    std::size_t linked;  // the kind whose two names are one file
    std::array<bool, 3> backups, own;  // besides the linked kind
  };
  const Case cases[] = {
      {"the pack's first rename", 0, {false, false, false}, {false, true, true}},
      {"the pack's second rename", 1, {true, false, false}, {false, false, true}},
      {"the pack's third rename", 2, {true, true, false}, {false, false, false}},
      {"a recovery's first rename back", 0, {false, true, true}, {false, false, false}},
  };
  enum class Names { kLinked, kCopied, kCopiedOtherMode };
  for (const Case& test : cases)
    for (const Names names : {Names::kLinked, Names::kCopied, Names::kCopiedOtherMode}) {
      SCOPED_TRACE(std::string(test.what) + (names == Names::kLinked   ? ", linked"
                                             : names == Names::kCopied ? ", copied"
                                                                       : ", copied with another mode"));
      Files files = b.generated;
      const std::string e = boardgen::ConferenceExtension(c);
      for (std::size_t i = 0; i < 3; ++i) {
        files.erase(kOwnBase[i] + e);
        if (i == test.linked) continue;
        if (test.backups[i]) files[kBackupBase[i] + e] = original.files[i];
        if (test.own[i]) files[kOwnBase[i] + e] = original.files[i];
      }
      const std::string own = kOwnBase[test.linked] + e, backup = kBackupBase[test.linked] + e;
      files[own] = original.files[test.linked];
      if (names != Names::kLinked) files[backup] = original.files[test.linked];
      b.Put(files);
      if (names == Names::kLinked) fs::create_hard_link(b.Main() / own, b.Main() / backup);
      if (names == Names::kCopiedOtherMode) fs::permissions(b.Main() / own, fs::perms::none);
      RunResult r = b.Recover();
      if (names == Names::kCopiedOtherMode) {
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_NE(r.output.find("01  LEFT AS FOUND"), std::string::npos) << r.output;
        fs::permissions(b.Main() / own, fs::perms(0644));
        EXPECT_EQ(b.Snapshot(), files);
        continue;
      }
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(b.Snapshot(), b.generated);
      const std::string said = names == Names::kLinked ? own + " is also named " + backup : backup + " holds the bytes of " + own;
      EXPECT_NE(r.output.find(std::string(12, ' ') + said + ": that name is dropped\r\n"), std::string::npos) << r.output;
      EXPECT_EQ(fs::hard_link_count(b.Main() / own), 1u);
    }
}

// Neither program works on a board with a conference part way through a
// pack: they stop before they change or plan anything, naming it for
// molvarin --recover.
TEST(HalfPackedBoard, ThePackerAndSellwickRefuseItBeforeAnything) {
  RecoveryBoard b(4);
  struct Case {
    const char* file;
    const char* named;
  };
  const Case cases[] = {
      {"PACK_MT.07", "conference 07 (not in the configuration)"},
      {"PACK_MI.240", "conference 240 (not in the configuration)"},
      // Conference 4 is not packed by this rule at all.
      {"PACK_ME.04", "conference 4 (Conference 4)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    Files files = b.generated;
    files[test.file] = "left part way";
    if (std::string(test.file) == "PACK_ME.04") {
      files.erase("MESSAGE.04");
      files["PACK_ME.04"] = b.original[4].headers();
    }
    b.Put(files);
    fs::remove(b.run / "MOLVARIN.LOG");
    const std::string recover = "run molvarin --recover " + b.ConfigPath().string() + "\n";
    RunResult packer = b.Run(testing_support::MolvarinPath(), b.Arguments({"20000"}), "Y");
    EXPECT_EQ(packer.exitCode, 1) << packer.output;
    EXPECT_TRUE(packer.output.ends_with(screens::molvarin::kAnalysisHeading +
                                        screens::molvarin::ErrorScreen(2, screens::molvarin::kError2Lines)))
        << packer.output;
    EXPECT_EQ(packer.errors, std::string("molvarin: ") + test.named + " is left part way through a pack; " + recover);
    EXPECT_EQ(b.Snapshot(), files);

    RunResult sweep = b.Run(testing_support::SellwickPath(), {b.ConfigPath().string()}, "");
    EXPECT_EQ(sweep.exitCode, 1) << sweep.output;
    EXPECT_EQ(sweep.output, screens::sellwick::Fatal(3, screens::sellwick::kBoardLine)) << sweep.output;
    EXPECT_EQ(sweep.errors, std::string("sellwick: ") + test.named + " is left part way through a pack; " + recover);
    EXPECT_EQ(b.Snapshot(), files);
  }
}

}  // namespace
