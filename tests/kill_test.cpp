// molvarin killed (SIGKILL) or terminated at many moments of its run, chosen
// by file operation: every conference is left in one of the packer's on-disk
// states, its messages recoverable byte for byte, and molvarin --recover
// followed by a new run gives the packed board.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "faults_support.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using faults::Classify;
using faults::Operation;
using faults::ReadTrace;
using faults::State;
using testing_support::BoardDrive;
using testing_support::Bytes;
using testing_support::ConferenceBytes;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::WriteFile;

constexpr int kConferences = 4;
constexpr int kRuns = 120;
constexpr int kTerminationRuns = 40;

struct KillBoard : BoardDrive {
  std::map<std::string, std::string> files;  // the board as generated
  std::map<int, ConferenceBytes> original, packed;
  std::string users, raisedUsers;

  KillBoard() : BoardDrive(5) {
    board.conferences.resize(kConferences + 1);
    for (int c = 1; c <= kConferences; ++c) {
      boardgen::Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = "Conference " + std::to_string(c);
      conference.layout = c % 2 == 0 ? boardgen::TextLayout::WithGaps : boardgen::TextLayout::InOrder;
      const int count = 1800 + 100 * c;
      for (int r = 0; r < count; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(1 + r);
        m.text = Text(c, r, static_cast<std::size_t>(200 + (r * 379) % 2400));
        conference.messages.push_back(m);
      }
    }
    board.conferenceCount = kConferences;
    for (int u = 0; u < 300; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      for (int c = 1; c <= kConferences; ++c) user.lastRead[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>((u * 37 + c) % 2500);
      board.users.push_back(user);
    }
    board.fileDir.assign(4, boardgen::FileDirEntry{});
    EXPECT_TRUE(boardgen::WriteBoard(board, drive));
    for (const auto& entry : fs::directory_iterator(Main())) files[entry.path().filename().string()] = ReadFile(entry.path());
    boardgen::Board raised = board;
    for (int c = 1; c <= kConferences; ++c) {
      original[c] = testing_support::Original(board, c);
      const std::size_t records = original[c].files[0].size() / 2;
      packed[c] = testing_support::Packed(original[c], records - 1000);
      const auto below = static_cast<std::uint16_t>(testing_support::U16(original[c].files[0], 2 * (records - 1)) - 1000);
      for (boardgen::User& user : raised.users) {
        std::uint16_t& n = user.lastRead[static_cast<std::size_t>(c)];
        if (n > 0 && n < below) n = below;
      }
    }
    users = Bytes(boardgen::EncodeUsersFile(board));
    raisedUsers = Bytes(boardgen::EncodeUsersFile(raised));
  }
  void Reset() {
    fs::remove_all(Main());
    fs::create_directories(Main());
    for (const auto& [name, bytes] : files) WriteFile(Main() / name, bytes);
    fs::remove(run / "MOLVARIN.LOG");
  }
  std::vector<std::string> Arguments() const { return BoardDrive::Arguments({"1000"}); }
  // The test build, whose fault plan the environment may set.
  RunResult Run(const std::map<std::string, std::string>& faults = {}) {
    RunOptions options;
    options.arguments = Arguments();
    options.input = "Y";
    options.workingDirectory = run;
    options.environment = Environment();
    options.environment.insert(faults.begin(), faults.end());
    return RunProgram(MOLVARIN_FAULTS_PATH, options);
  }
  RunResult Recover() {
    RunOptions options;
    options.arguments = {"--recover", boardgen::ConfigPath(board, drive).string()};
    options.input = "Y";
    options.workingDirectory = run;
    options.environment = Environment();
    return RunProgram(testing_support::MolvarinPath(), options);
  }
  std::vector<State> States() {
    std::vector<State> states;
    for (int c = 1; c <= kConferences; ++c) states.push_back(Classify(Main(), c, original[c], packed[c]));
    return states;
  }
};

std::string Describe(const std::vector<State>& states) {
  std::string text;
  for (State s : states) text += std::string(text.empty() ? "" : ", ") + faults::StateName(s);
  return text;
}

// Runs of molvarin, each sent the signal just before one of its file
// operations, the operations spread evenly over a whole run (the fault
// plan's KILL or TERM), so that where the signals land does not hang on
// the machine's load.
void SignalAtSpreadOperations(int signal, int runs) {
  KillBoard k;
  k.Reset();
  const fs::path trace = k.temp.path() / "trace";
  RunResult clean = k.Run({{"TALDOR_FAULT_TRACE", trace.string()}});
  ASSERT_EQ(clean.exitCode, 0) << clean.output;
  for (State s : k.States()) ASSERT_EQ(s, State::kPacked);
  ASSERT_EQ(ReadFile(boardgen::UsersPath(k.board, k.drive)), k.raisedUsers);
  const std::vector<Operation> operations = ReadTrace(trace);
  ASSERT_GE(operations.size(), static_cast<std::size_t>(runs));

  const std::string how = signal == SIGKILL ? "KILL" : "TERM";
  std::map<std::string, int> seen;
  int killed = 0, caughtPartWay = 0;
  for (int run = 0; run < runs; ++run) {
    const Operation& op = operations[static_cast<std::size_t>(run) * operations.size() / static_cast<std::size_t>(runs)];
    const std::string plan = op.kind + ":*:" + std::to_string(op.nth) + ":" + how;
    SCOPED_TRACE("run " + std::to_string(run) + ", " + plan + " (" + op.name + ")");
    k.Reset();
    RunResult r = k.Run({{"TALDOR_FAULTS", plan}});
    // Either it was done, or it ended by the signal.
    if (r.exitCode != 0) {
      EXPECT_EQ(r.signal, signal) << r.output;
    }

    const std::vector<State> states = k.States();
    for (State s : states) ++seen[faults::StateName(s)];
    // However many conferences a run has under way at once, each can be
    // had back whole.
    for (State s : states) EXPECT_NE(s, State::kBroken) << Describe(states);
    // Packing is done once only header backups are left: they stay until
    // the users' numbers are synced.
    bool allPacked = true, packingDone = true;
    for (State s : states) allPacked = allPacked && s == State::kPacked;
    for (State s : states) packingDone = packingDone && (s == State::kPacked || s == State::kHeadersKept);
    for (State s : states)
      caughtPartWay += (s != State::kPacked && s != State::kHeadersKept && s != State::kBefore) ? 1 : 0;
    if (r.exitCode == 0) EXPECT_TRUE(allPacked);
    else ++killed;
    // The board's other files as they were; USERS.DAT record by record, only
    // once packing is done.
    EXPECT_EQ(ReadFile(boardgen::ConfigPath(k.board, k.drive)), k.files.at(k.board.configName));
    EXPECT_EQ(ReadFile(boardgen::FileDirPath(k.board, k.drive)), k.files.at("FILDIR"));
    const std::string users = ReadFile(boardgen::UsersPath(k.board, k.drive));
    if (!packingDone) {
      EXPECT_EQ(users, k.users);
    } else {
      ASSERT_EQ(users.size(), k.users.size());
      bool stillRaising = true;
      for (std::size_t at = 0; at < users.size(); at += 1024) {
        const std::string now = users.substr(at, 1024), raised = k.raisedUsers.substr(at, 1024);
        if (now == raised) {
          EXPECT_TRUE(stillRaising || raised == k.users.substr(at, 1024)) << "user " << at / 1024;
        } else {
          EXPECT_EQ(now, k.users.substr(at, 1024)) << "user " << at / 1024;
          stillRaising = false;
        }
      }
    }

    // molvarin --recover, then a whole run: the packed board.
    RunResult recovered = k.Recover();
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
    for (State s : k.States()) EXPECT_TRUE(s == State::kBefore || s == State::kPacked) << faults::StateName(s);
    for (const auto& entry : fs::directory_iterator(k.Main()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("PACK_")) << entry.path();
    RunResult again = k.Run();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    for (State s : k.States()) EXPECT_EQ(s, State::kPacked);
    if (testing::Test::HasFailure()) break;
  }
  std::string histogram;
  for (const auto& [state, count] : seen) histogram += " " + state + "=" + std::to_string(count);
  std::printf("%s: %d runs at %zu operations, %d ended; conference states:%s\n", ::strsignal(signal), runs,
              operations.size(), killed, histogram.c_str());
  // The kills came while packing was under way, not only before or after it.
  EXPECT_GT(caughtPartWay, runs / 10);
}

TEST(KilledPacker, EveryMomentLeavesEachConferenceInAStateItsMessagesComeBackFrom) {
  SignalAtSpreadOperations(SIGKILL, kRuns);
}

// SIGTERM ends the run at its next screen write, with what the open files
// buffer written: never a conference in a state that a kill could not leave.
TEST(KilledPacker, ATerminationAtAnyMomentLeavesNoWorseThanAKill) {
  SignalAtSpreadOperations(SIGTERM, kTerminationRuns);
}

}  // namespace
