// What a power cut can leave at every moment of a sweep. The sweep's
// file-system calls are recorded (fs_recorder, preloaded); replayed over the
// board as it was, they give at each moment every file as synced and as
// written. A power cut keeps each unit of a file written since its last sync
// (a page of 4096 bytes, or a sector of 512) with its new bytes or its old
// ones: all kept, all lost, each alone lost or alone kept, the first ones in
// the order they were written, and mixes. Each state is written out and
// sellwick run again on it: the board must then be exactly as one whole
// sweep leaves it, worked out here from the generated board.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BoardDrive;
using testing_support::Bytes;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::U16;
using testing_support::WriteFile;

const std::string kRecorder = FS_RECORDER_PATH;
constexpr std::uint32_t kSeed = 20261230;
constexpr std::size_t kHeader = 62, kFileDirRecord = 256;
constexpr std::size_t kUnits[] = {4096, 512};
constexpr int kWorkers = 4;

// ---------------------------------------------------------------------------
// The board: users 1 to 12 killed among 30; two conferences of headers, some
// of whose references name killed users, among them headers whose status and
// references lie in different pages or sectors; FILDIR records the same.

bool KilledUser(std::uint16_t user) { return user >= 1 && user <= 12; }

struct SweepBoard : BoardDrive {
  std::map<std::string, std::string> swept;  // name in the main directory: bytes after one whole sweep

  SweepBoard() : BoardDrive(kSeed) {
    boardgen::Random random(kSeed);
    for (int u = 0; u < 30; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      user.killedMark = KilledUser(static_cast<std::uint16_t>(u)) ? 1 : 0;
      board.users.push_back(user);
    }
    auto pick = [&](bool killed) {
      return static_cast<std::uint16_t>(killed ? 1 + random.Below(12) : 13 + random.Below(17));
    };
    board.conferences.resize(2);
    board.conferenceCount = 1;
    for (int c = 0; c <= 1; ++c) {
      const std::size_t count = c == 0 ? 70 : 110;
      for (std::size_t r = 0; r < count; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(r + 1);
        m.status = static_cast<std::uint8_t>(random.Below(4) == 0 ? 2 : random.Below(8));
        const std::uint32_t roll = random.Below(10);
        m.firstUserRef = pick(roll < 2);
        m.secondUserRef = pick(roll >= 7);
        m.text = {'t', static_cast<std::uint8_t>('a' + r % 26)};
        board.conferences[static_cast<std::size_t>(c)].messages.push_back(m);
      }
      // Header 66 (bytes 4092 to 4153) has its status in one page and its
      // references in the next; header 99 (6138 to 6199) its status and
      // first reference in one sector, its second in the next.
      boardgen::Message& across = board.conferences[static_cast<std::size_t>(c)].messages[66];
      across.status = 5;
      across.firstUserRef = pick(true);
      across.secondUserRef = pick(c == 1);
    }
    boardgen::Message& split = board.conferences[1].messages[99];
    split.status = 0;
    split.firstUserRef = pick(false);
    split.secondUserRef = pick(true);
    for (int f = 0; f < 40; ++f) {
      const std::uint32_t roll = random.Below(10);
      board.fileDir.push_back({pick(roll < 4), pick(roll >= 3 && roll < 6), static_cast<std::uint8_t>(random.Below(3))});
    }
    Write();

    // One whole sweep, decoded and patched at the board's offsets by hand.
    for (int c = 0; c <= 1; ++c) {
      std::string bytes = Bytes(boardgen::EncodeMessageFile(board, c));
      for (std::size_t at = 0; at + kHeader <= bytes.size(); at += kHeader) {
        const bool first = KilledUser(U16(bytes, at + 4)), second = KilledUser(U16(bytes, at + 6));
        if (!first && !second) continue;
        if (first) bytes[at + 4] = bytes[at + 5] = 0;
        if (second) bytes[at + 6] = bytes[at + 7] = 0;
        bytes[at + 2] = 2;
      }
      swept[File("MESSAGE.", c).filename().string()] = bytes;
    }
    std::string fileDir = Bytes(boardgen::EncodeFileDirFile(board));
    for (std::size_t at = 0; at + kFileDirRecord <= fileDir.size(); at += kFileDirRecord) {
      if (KilledUser(U16(fileDir, at + 125))) fileDir[at + 125] = fileDir[at + 126] = fileDir[at + 141] = 0;
      if (KilledUser(U16(fileDir, at + 127))) fileDir[at + 127] = fileDir[at + 128] = 0;
    }
    swept[boardgen::FileDirPath(board, drive).filename().string()] = fileDir;
  }

  RunResult Sweep(const fs::path& drivePath, const std::map<std::string, std::string>& environment = {}) const {
    RunOptions options;
    options.arguments = {(drivePath / fs::relative(ConfigPath(), drive)).string()};
    options.workingDirectory = run;
    options.environment = environment;
    options.environment["TALDOR_DRIVE_C"] = drivePath.string();
    return RunProgram(testing_support::SellwickPath(), options);
  }
};

// ---------------------------------------------------------------------------
// The recorded calls that matter here: opens (which name an inode), writes
// and syncs.

struct Call {
  long long seq = 0;
  char op = 0;
  unsigned long long inode = 0;
  long long offset = 0, length = 0;
  unsigned long long data = 0;
  std::string path;
};

std::vector<Call> ReadCalls(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Call c;
    long long tid = 0;
    s >> c.seq >> tid >> c.op;
    int fd = 0, created = 0, truncated = 0, directory = 0;
    unsigned mode = 0;
    switch (c.op) {
      case 'O': s >> fd >> c.inode >> created >> truncated >> std::oct >> mode >> std::dec >> directory >> c.path; break;
      case 'W': s >> c.inode >> c.offset >> c.length >> c.data; break;
      case 'S': s >> c.inode >> c.path; break;
      default: break;
    }
    calls.push_back(c);
  }
  return calls;
}

// Each file of the main directory as synced and as written, and the units
// written since its sync, for each unit size, in the order first written.
struct File {
  std::string synced, now;
  std::vector<std::vector<std::size_t>> dirty = std::vector<std::vector<std::size_t>>(std::size(kUnits));
};

struct Disk {
  std::map<std::string, File> files;  // by name
  std::map<unsigned long long, std::string> inodes;
  std::string problem;

  explicit Disk(const fs::path& main) {
    for (const auto& entry : fs::directory_iterator(main)) {
      File f;
      f.synced = f.now = ReadFile(entry.path());
      struct stat st;
      ::stat(entry.path().c_str(), &st);
      files[entry.path().filename().string()] = f;
      inodes[st.st_ino] = entry.path().filename().string();
    }
  }

  // Whether the call changed what a power cut may leave.
  bool Apply(const Call& c, const std::string& data) {
    auto named = inodes.find(c.inode);
    if (c.op == 'O' || named == inodes.end()) return false;
    File& f = files[named->second];
    if (c.op == 'S') {
      f.synced = f.now;
      for (auto& units : f.dirty) units.clear();
      return true;
    }
    if (c.op != 'W') return false;
    const auto at = static_cast<std::size_t>(c.offset), n = static_cast<std::size_t>(c.length);
    if (at + n > f.now.size()) {
      problem = "a write past the end of " + named->second;
      return false;
    }
    f.now.replace(at, n, data, static_cast<std::size_t>(c.data), n);
    for (std::size_t u = 0; u < std::size(kUnits); ++u)
      for (std::size_t unit = at / kUnits[u]; unit * kUnits[u] < at + n; ++unit)
        if (std::find(f.dirty[u].begin(), f.dirty[u].end(), unit) == f.dirty[u].end()) f.dirty[u].push_back(unit);
    return true;
  }
};

using DiskState = std::map<std::string, std::string>;  // the files a power cut changed

std::size_t StateHash(const DiskState& state) {
  std::size_t h = 1469598103934665603ull;
  for (const auto& [name, bytes] : state) {
    h = (h ^ std::hash<std::string>{}(name)) * 1099511628211ull;
    h = (h ^ std::hash<std::string>{}(bytes)) * 1099511628211ull;
  }
  return h;
}

// Every state a power cut now may leave, for each unit size, new to `seen`.
void StatesNow(const Disk& disk, std::unordered_set<std::size_t>& seen, std::vector<DiskState>& out,
               std::size_t* built) {
  for (std::size_t u = 0; u < std::size(kUnits); ++u) {
    struct Unit {
      std::string name;
      std::size_t unit;
    };
    std::vector<Unit> dirty;
    for (const auto& [name, f] : disk.files)
      for (std::size_t unit : f.dirty[u]) dirty.push_back({name, unit});
    if (dirty.empty()) continue;
    const std::size_t n = dirty.size();
    // Which dirty units keep their new bytes, one choice a line.
    std::vector<std::vector<bool>> choices = {std::vector<bool>(n, true), std::vector<bool>(n, false)};
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<bool> lost(n, true), kept(n, false), first(n, false);
      lost[i] = false;
      kept[i] = true;
      for (std::size_t j = 0; j < i; ++j) first[j] = true;
      choices.push_back(lost);
      choices.push_back(kept);
      if (i > 0) choices.push_back(first);
    }
    for (std::uint32_t mix = 1; mix <= 2; ++mix) {
      boardgen::Random random(kSeed + mix * 7919 + static_cast<std::uint32_t>(n));
      std::vector<bool> mixed(n);
      for (std::size_t i = 0; i < n; ++i) mixed[i] = random.Below(2) == 1;
      choices.push_back(mixed);
    }
    for (const std::vector<bool>& keep : choices) {
      DiskState state;
      for (std::size_t i = 0; i < n; ++i) {
        const File& f = disk.files.at(dirty[i].name);
        auto [it, added] = state.try_emplace(dirty[i].name, f.now);
        std::string& bytes = it->second;
        if (keep[i]) continue;
        const std::size_t begin = dirty[i].unit * kUnits[u];
        const std::size_t length = std::min(kUnits[u], bytes.size() - begin);
        bytes.replace(begin, length, f.synced, begin, length);
      }
      ++*built;
      if (seen.insert(StateHash(state)).second) out.push_back(std::move(state));
    }
  }
}

// A fresh copy of the board's drive for each state, in memory where the
// machine has a tmpfs, removed with the object.
class Scratch {
 public:
  Scratch() {
    std::error_code error;
    const fs::path shm = "/dev/shm";
    const fs::path base = fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    std::string templ = (base / "taldor-sweep-crash-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------

TEST(SweepCrashStates, EveryStateAPowerCutLeavesDuringASweepIsFinishedByTheNextRun) {
  if (!fs::exists(kRecorder)) GTEST_SKIP() << "no recorder library at " << kRecorder;
  const auto start = std::chrono::steady_clock::now();
  SweepBoard b;
  const fs::path main = b.Main();
  // The board as generated, for every state.
  const std::map<std::string, std::string> before = b.DriveFiles();
  Disk disk(main);
  ASSERT_EQ(ReadFile(main / "MESSAGE.00").size(), 70 * kHeader);

  // The sweep, recorded.
  const fs::path log = b.temp.path() / "sweep.log";
  const RunResult r = b.Sweep(b.drive, {{"LD_PRELOAD", kRecorder},
                                        {"TALDOR_FS_RECORD_DIR", main.string()},
                                        {"TALDOR_FS_RECORD_LOG", log.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  for (const auto& [name, bytes] : b.swept) ASSERT_TRUE(ReadFile(main / name) == bytes) << name << " not as swept";
  const std::vector<Call> calls = ReadCalls(log);
  const std::string data = ReadFile(log.string() + ".data");
  ASSERT_FALSE(calls.empty()) << "the recorder saw no call";

  // Every moment's states.
  std::unordered_set<std::size_t> seen;
  std::vector<DiskState> states;
  std::vector<long long> when;
  std::size_t built = 0, moments = 0;
  for (const Call& c : calls) {
    if (!disk.Apply(c, data)) continue;
    ++moments;
    StatesNow(disk, seen, states, &built);
    when.resize(states.size(), c.seq);
  }
  ASSERT_EQ(disk.problem, "");
  for (const auto& [name, f] : disk.files) EXPECT_TRUE(f.now == ReadFile(main / name)) << name << ": a call the recorder missed";

  // Each state swept again.
  std::mutex guard;
  std::map<std::string, int> verdicts;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  const fs::path relativeMain = fs::relative(main, b.drive);
  auto judge = [&] {
    for (std::size_t i = next++; i < states.size(); i = next++) {
      Scratch scratch;
      for (const auto& [name, bytes] : before) {
        const fs::path path = scratch.path() / name;
        fs::create_directories(path.parent_path());
        WriteFile(path, bytes);
      }
      for (const auto& [name, bytes] : states[i]) WriteFile(scratch.path() / relativeMain / name, bytes);
      const RunResult again = b.Sweep(scratch.path());
      std::string verdict = again.exitCode == 0 ? "finished" : "the next run ended with " + std::to_string(again.exitCode);
      std::string wrong;
      for (const auto& [name, bytes] : b.swept) {
        const std::string now = ReadFile(scratch.path() / relativeMain / name);
        const std::size_t size = name == "FILDIR" ? kFileDirRecord : kHeader;
        for (std::size_t at = 0; at < bytes.size() && now.size() == bytes.size(); at += size)
          if (now.compare(at, size, bytes, at, size) != 0) wrong += " " + name + " record " + std::to_string(at / size);
        if (now.size() != bytes.size()) wrong += " " + name + " size";
      }
      if (!wrong.empty() && again.exitCode == 0) verdict = "the next run left records not as swept";
      const std::lock_guard<std::mutex> hold(guard);
      if (++verdicts[verdict] == 1 && verdict != "finished")
        failures.push_back(verdict + " after call " + std::to_string(when[i]) + ":" + wrong.substr(0, 300) + "\n" +
                           again.output.substr(again.output.size() > 600 ? again.output.size() - 600 : 0) +
                           again.errors);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back(judge);
  for (std::thread& t : workers) t.join();

  std::string summary;
  for (const auto& [verdict, count] : verdicts) summary += "\n  " + std::to_string(count) + " " + verdict;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("sweep: %zu calls, %zu moments, %zu states built, %zu distinct, %lld ms%s\n", calls.size(), moments,
              built, states.size(), static_cast<long long>(took.count()), summary.c_str());
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(verdicts["finished"], static_cast<int>(states.size())) << summary;
}

// The order itself, as the record shows it: a header's references are
// written only after its status byte was written and its file synced, and
// the same for a file-directory record's first reference and its mark.
TEST(SweepCrashStates, EveryStatusIsSyncedBeforeItsRecordsReferencesAreWritten) {
  if (!fs::exists(kRecorder)) GTEST_SKIP() << "no recorder library at " << kRecorder;
  SweepBoard b;
  const fs::path main = b.Main();
  const fs::path log = b.temp.path() / "sweep.log";
  const RunResult r = b.Sweep(b.drive, {{"LD_PRELOAD", kRecorder},
                                        {"TALDOR_FS_RECORD_DIR", main.string()},
                                        {"TALDOR_FS_RECORD_LOG", log.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  const std::vector<Call> calls = ReadCalls(log);
  const std::map<std::string, std::string> original = [&] {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : b.DriveFiles()) files[fs::path(name).filename().string()] = bytes;
    return files;
  }();
  std::map<unsigned long long, std::string> names;
  for (const auto& entry : fs::directory_iterator(main)) {
    struct stat st;
    ::stat(entry.path().c_str(), &st);
    names[st.st_ino] = entry.path().filename().string();
  }
  struct Fields {
    std::size_t size, status, references;  // record size, offsets
  };
  // Per file and record: the sequence number of its status write, and
  // whether a sync of the file followed it.
  std::map<std::pair<std::string, std::size_t>, bool> statusSynced;
  std::map<std::string, std::set<std::size_t>> statusPending;
  std::vector<std::string> problems;
  int referenceWrites = 0, statusWrites = 0;
  for (const Call& c : calls) {
    auto named = names.find(c.inode);
    if (named == names.end()) continue;
    const std::string& name = named->second;
    if (c.op == 'S') {
      for (std::size_t record : statusPending[name]) statusSynced[{name, record}] = true;
      statusPending[name].clear();
      continue;
    }
    if (c.op != 'W') continue;
    const bool fileDir = name == "FILDIR";
    const Fields f = fileDir ? Fields{kFileDirRecord, 141, 125} : Fields{kHeader, 2, 4};
    const std::size_t record = static_cast<std::size_t>(c.offset) / f.size;
    const std::size_t from = static_cast<std::size_t>(c.offset) % f.size, to = from + static_cast<std::size_t>(c.length);
    if (to > f.size) problems.push_back(name + ": a write across records at " + std::to_string(c.offset));
    const bool status = from <= f.status && f.status < to;
    const bool references = from < f.references + 4 && f.references < to;
    if (status && references) problems.push_back(name + " record " + std::to_string(record) + ": status and references in one write");
    if (status) {
      ++statusWrites;
      statusPending[name].insert(record);
    }
    if (!references) continue;
    ++referenceWrites;
    // A status that changes is written first; a first reference cleared in
    // FILDIR changes its mark unless the mark is 0 already.
    const std::string& was = original.at(name);
    const bool statusChanges = fileDir ? (from <= 125 && was[record * f.size + 141] != 0) : was[record * f.size + 2] != 2;
    if (statusChanges && !statusSynced[{name, record}])
      problems.push_back(name + " record " + std::to_string(record) + ": references written before its status was synced");
  }
  EXPECT_GT(statusWrites, 0);
  EXPECT_GT(referenceWrites, 0);
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << all.substr(0, 3000);
}

}  // namespace
