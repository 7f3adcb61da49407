// What a power cut can leave, at every moment of a pack and of a recovery.
// The file-system calls of a run are recorded (fs_recorder, preloaded);
// replayed over the board as it was, they give at each moment the disk as
// synced and as written, and from the two the states a power cut may leave:
// data not synced kept, lost, zeroed, cut or mixed in units of a page, of a
// 1 KiB block or of a 512-byte sector, and the directory operations not
// synced done up to any point of their order.
// Each state is written out, molvarin --recover answered Y, and the board
// judged byte for byte against what the generated board says: every
// conference as before the pack or exactly packed (a state of a run of the
// program is never one to leave as found); never messages lost, nor
// last-read numbers raised for a conference put back. Where recovery ends well, a new run of the same
// pack must give the packed board.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
using testing_support::ConferenceBytes;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::WriteFile;

const std::string kRecorder = FS_RECORDER_PATH;
const std::string kMolvarinFaults = MOLVARIN_FAULTS_PATH;
constexpr int kConferences = 3;
constexpr std::uint32_t kSeed = 20261224;
// What a power cut loses comes in units of a sector; a page or a file
// system's block is a whole number of them.
constexpr std::size_t kSector = 512;
constexpr std::size_t kPage = 4096;
constexpr int kWorkers = 4;
constexpr int kRaiseWays = 27;  // 3 to the power of kConferences
// Conference 1's last text ends in this many zeros; conference 3 is packed by
// the date rule, which drops its first kDateDropped messages, and its index
// holds fewer records than that.
constexpr int kZerosConference = 1;
constexpr std::size_t kTrailingZeros = 1381;
constexpr int kDateConference = 3;
constexpr int kDateDropped = 1000;
constexpr std::size_t kShortIndex = 700;
const std::array<std::string, 3> kOwnBase = {"MINDEX.", "MESSAGE.", "MTEXT."};
const std::array<std::string, 3> kBackupBase = {"PACK_MI.", "PACK_ME.", "PACK_MT."};

// ---------------------------------------------------------------------------
// The recorded calls.

struct Call {
  long long seq = 0, tid = 0;
  char op = 0;
  int fd = -1;
  unsigned long long inode = 0;
  bool created = false, truncated = false, isDirectory = false;
  unsigned mode = 0;
  long long offset = 0, length = 0;
  unsigned long long data = 0;
  std::string path, to;
};

std::vector<Call> ReadCalls(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Call c;
    s >> c.seq >> c.tid >> c.op;
    int created = 0, truncated = 0, directory = 0;
    switch (c.op) {
      case 'O': s >> c.fd >> c.inode >> created >> truncated >> std::oct >> c.mode >> std::dec >> directory >> c.path; break;
      case 'W': s >> c.inode >> c.offset >> c.length >> c.data; break;
      case 'T': s >> c.inode >> c.length; break;
      case 'S': s >> c.inode >> c.path; break;
      case 'R': s >> c.inode >> c.offset >> c.length; break;
      case 'F': case 'C': s >> c.inode; break;
      case 'M': s >> c.inode >> std::oct >> c.mode; break;
      case 'N': case 'L': s >> c.path >> c.to; break;
      case 'U': s >> c.path; break;
      default: break;
    }
    c.created = created != 0;
    c.truncated = truncated != 0;
    c.isDirectory = directory != 0;
    calls.push_back(c);
  }
  return calls;
}

// A recorded run: its calls and the bytes they wrote.
struct Recording {
  std::vector<Call> calls;
  std::string data;
};

Recording ReadRecording(const fs::path& log) { return {ReadCalls(log), ReadFile(log.string() + ".data")}; }

std::map<std::string, std::string> RecordingEnvironment(const BoardDrive& d, const fs::path& log) {
  std::map<std::string, std::string> env = d.Environment();
  env["LD_PRELOAD"] = kRecorder;
  env["TALDOR_FS_RECORD_DIR"] = d.Main().string();
  env["TALDOR_FS_RECORD_LOG"] = log.string();
  // A sanitized program's runtime wants to be first; the recorder only passes calls on.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                        "verify_asan_link_order=0";
  return env;
}

// ---------------------------------------------------------------------------
// The disk: each file as synced and as written, the main directory's
// entries as synced and the operations on it since.

struct File {
  std::string synced, now;
  unsigned syncedMode = 0, mode = 0;
  std::set<std::size_t> dirty;  // sectors written since the last sync
  bool Clean() const { return dirty.empty() && mode == syncedMode && now.size() == synced.size(); }
};

struct DirectoryOp {
  char kind;  // 'C'reate, 'N' rename, 'L'ink, 'U'nlink
  std::string name, to;
  int file = -1;
};

using Names = std::map<std::string, int>;

void ApplyTo(Names& names, const DirectoryOp& op) {
  switch (op.kind) {
    case 'C': names[op.name] = op.file; break;
    case 'N': {
      auto it = names.find(op.name);
      if (it == names.end()) break;
      const int file = it->second;
      names.erase(it);
      names[op.to] = file;
      break;
    }
    case 'L': {
      auto it = names.find(op.name);
      if (it != names.end()) names[op.to] = it->second;
      break;
    }
    case 'U': names.erase(op.name); break;
    default: break;
  }
}

struct Disk {
  std::string main;  // host path of the main directory
  std::vector<File> files;
  Names synced, now;
  // Not synced, in their order. The journal commits them in that order, so
  // a power cut leaves a prefix of them done (never a later one without an
  // earlier one). Only a sync of the directory makes them durable: a new
  // file's own sync is not taken to commit its name.
  std::vector<DirectoryOp> pending;
  std::map<unsigned long long, int> inodes;
  std::string problem;  // a call the model could not follow

  // The board as the run found it, everything synced.
  explicit Disk(const fs::path& directory) : main(directory.string()) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      File f;
      f.synced = f.now = ReadFile(entry.path());
      struct stat st;
      ::stat(entry.path().c_str(), &st);
      f.syncedMode = f.mode = st.st_mode & 07777;
      const int id = static_cast<int>(files.size());
      files.push_back(f);
      synced[entry.path().filename().string()] = now[entry.path().filename().string()] = id;
      inodes[st.st_ino] = id;
    }
  }

  // The entry's name in the main directory; empty for anything else.
  std::string NameOf(const std::string& path) const {
    if (path.size() <= main.size() + 1 || path.compare(0, main.size(), main) != 0 || path[main.size()] != '/')
      return "";
    const std::string name = path.substr(main.size() + 1);
    return name.find('/') == std::string::npos ? name : "";
  }

  File* Of(unsigned long long inode) {
    auto it = inodes.find(inode);
    return it == inodes.end() ? nullptr : &files[static_cast<std::size_t>(it->second)];
  }

  void Mark(File& f, std::size_t from, std::size_t to) {
    for (std::size_t p = from / kSector; p * kSector < to; ++p) f.dirty.insert(p);
  }

  void Directory(DirectoryOp op) {
    ApplyTo(now, op);
    pending.push_back(std::move(op));
  }

  // Whether the call changed what a power cut may leave.
  bool Apply(const Call& c, const std::string& data) {
    switch (c.op) {
      case 'O': {
        if (c.isDirectory) return false;
        const std::string name = NameOf(c.path);
        if (name.empty()) return false;
        if (c.created) {
          File f;
          f.syncedMode = f.mode = c.mode;
          const int id = static_cast<int>(files.size());
          files.push_back(f);
          inodes[c.inode] = id;
          Directory({'C', name, "", id});
          return true;
        }
        auto it = now.find(name);
        if (it == now.end()) {
          problem = "opened " + name + ", which the replay does not have";
          return false;
        }
        inodes[c.inode] = it->second;
        if (!c.truncated) return false;
        File& f = files[static_cast<std::size_t>(it->second)];
        Mark(f, 0, f.now.size());
        f.now.clear();
        return true;
      }
      case 'W': {
        File* f = Of(c.inode);
        if (f == nullptr) return false;
        const auto at = static_cast<std::size_t>(c.offset), n = static_cast<std::size_t>(c.length);
        if (f->now.size() < at + n) f->now.resize(at + n, '\0');
        f->now.replace(at, n, data, static_cast<std::size_t>(c.data), n);
        Mark(*f, at, at + n);
        return true;
      }
      case 'T': {
        File* f = Of(c.inode);
        if (f == nullptr) return false;
        const auto n = static_cast<std::size_t>(c.length);
        Mark(*f, std::min(n, f->now.size()), std::max(n, f->now.size()));
        f->now.resize(n, '\0');
        return true;
      }
      case 'M': {
        File* f = Of(c.inode);
        if (f == nullptr) return false;
        f->mode = c.mode;
        return true;
      }
      case 'S': {
        if (c.path == main) {
          for (const DirectoryOp& op : pending) ApplyTo(synced, op);
          pending.clear();
          return true;
        }
        File* f = Of(c.inode);
        if (f == nullptr) return false;
        f->synced = f->now;
        f->syncedMode = f->mode;
        f->dirty.clear();
        return true;
      }
      case 'Y':
        for (File& f : files) {
          f.synced = f.now;
          f.syncedMode = f.mode;
          f.dirty.clear();
        }
        for (const DirectoryOp& op : pending) ApplyTo(synced, op);
        pending.clear();
        return true;
      case 'N':
      case 'L': {
        const std::string from = NameOf(c.path), to = NameOf(c.to);
        if (from.empty() && to.empty()) return false;
        if (from.empty() || to.empty()) {
          problem = "a name moved into or out of the main directory: " + c.path + " " + c.to;
          return false;
        }
        Directory({c.op, from, to, -1});
        return true;
      }
      case 'U': {
        const std::string name = NameOf(c.path);
        if (name.empty()) return false;
        Directory({'U', name, "", -1});
        return true;
      }
      default:
        return false;
    }
  }
};

// ---------------------------------------------------------------------------
// The states a power cut leaves.

struct Version {
  std::shared_ptr<const std::string> bytes;
  unsigned mode = 0;
  std::size_t hash = 0;
};
using DiskState = std::map<std::string, Version>;

enum class Kind { kKept, kLost, kZeroed, kCut, kMixed };

// A file's bytes after a power cut, in units of `unit` bytes: a unit
// written since the last sync holds the new bytes when `keep` says so, else
// the synced ones (zeros past the synced end); the size is given.
std::string Build(const File& f, std::size_t size, std::size_t unit, const std::vector<bool>& keep) {
  std::string out(size, '\0');
  const std::size_t sectors = unit / kSector;
  for (std::size_t u = 0; u * unit < size; ++u) {
    const auto first = f.dirty.lower_bound(u * sectors);
    const bool written = first != f.dirty.end() && *first < (u + 1) * sectors;
    const bool fresh = !written || (u < keep.size() && keep[u]);
    const std::string& from = fresh ? f.now : f.synced;
    const std::size_t begin = u * unit, end = std::min({size, begin + unit, from.size()});
    if (begin < end) out.replace(begin, end - begin, from, begin, end - begin);
  }
  return out;
}

// One file's state under a kind of loss in units of `unit` bytes; false
// when that kind gives nothing new for the file (a cut past its last
// written unit).
bool Variant(const File& f, Kind kind, std::size_t arg, std::size_t unit, std::uint32_t seed, std::string* bytes,
             unsigned* mode) {
  std::vector<std::size_t> units;
  for (std::size_t sector : f.dirty)
    if (units.empty() || units.back() != sector * kSector / unit) units.push_back(sector * kSector / unit);
  const std::size_t top = units.empty() ? 0 : units.back() + 1;
  std::vector<bool> keep(top, false);
  *mode = f.syncedMode;
  switch (kind) {
    case Kind::kKept:
      *bytes = f.now;
      *mode = f.mode;
      return true;
    case Kind::kLost:
      *bytes = f.synced;
      return true;
    case Kind::kZeroed:
      *bytes = Build(f, f.now.size(), unit, keep);
      return true;
    case Kind::kCut: {
      // The first arg units written since the sync reached the disk, none after.
      if (arg >= units.size()) return false;
      for (std::size_t i = 0; i < arg; ++i) keep[units[i]] = true;
      const std::size_t size = std::max(f.synced.size(), std::min(f.now.size(), units[arg] * unit));
      *bytes = Build(f, size, unit, keep);
      return true;
    }
    case Kind::kMixed: {
      boardgen::Random random(seed);
      for (std::size_t u : units) keep[u] = random.Below(2) == 1;
      *bytes = Build(f, f.now.size(), unit, keep);
      return true;
    }
  }
  return false;
}

std::size_t HashOf(const std::string& bytes) { return std::hash<std::string>{}(bytes); }

std::size_t StateHash(const DiskState& state) {
  std::size_t h = 1469598103934665603ull;
  for (const auto& [name, v] : state) {
    h = (h ^ std::hash<std::string>{}(name)) * 1099511628211ull;
    h = (h ^ v.hash) * 1099511628211ull;
    h = (h ^ v.mode) * 1099511628211ull;
  }
  return h;
}

// Every state a power cut right now may leave, new to `seen`, added to `out`:
// for each prefix of the directory operations not synced, the files written
// since their sync all kept, all lost, all zeroed, all cut after their first
// one to three pages written, mixed by page (two seeds), cut and mixed in
// sectors of 512 bytes and in blocks of 1 KiB, and each one alone lost,
// zeroed or mixed by sector while the others are kept.
void StatesNow(const Disk& disk, std::unordered_set<std::size_t>& seen, std::vector<DiskState>& out,
               std::size_t* built) {
  struct Choice {
    Kind kind;
    std::size_t arg;
    int only;  // -1: every file; else that file alone, the others kept
    std::size_t unit = kPage;
  };
  std::vector<int> touched;
  for (std::size_t i = 0; i < disk.files.size(); ++i)
    if (!disk.files[i].Clean()) touched.push_back(static_cast<int>(i));
  std::vector<Choice> choices = {{Kind::kKept, 0, -1},          {Kind::kLost, 0, -1},
                                 {Kind::kZeroed, 0, -1},        {Kind::kCut, 1, -1},
                                 {Kind::kCut, 2, -1},           {Kind::kCut, 3, -1},
                                 {Kind::kMixed, 1, -1},         {Kind::kMixed, 2, -1},
                                 {Kind::kCut, 3, -1, kSector},  {Kind::kCut, 5, -1, 1024},
                                 {Kind::kMixed, 3, -1, kSector}, {Kind::kMixed, 4, -1, 1024}};
  if (touched.size() > 1)
    for (int f : touched) {
      choices.push_back({Kind::kLost, 0, f});
      choices.push_back({Kind::kZeroed, 0, f});
      choices.push_back({Kind::kMixed, 5, f, kSector});
    }
  // Each file's version under each choice, made once.
  std::map<std::pair<int, std::size_t>, Version> made;
  auto version = [&](int f, std::size_t choice) -> const Version* {
    const auto key = std::make_pair(f, choice);
    auto it = made.find(key);
    if (it != made.end()) return it->second.bytes ? &it->second : nullptr;
    const File& file = disk.files[static_cast<std::size_t>(f)];
    const Choice& c = choices[choice];
    Version v;
    std::string bytes;
    const bool own = c.only < 0 || c.only == f;
    const Kind kind = own ? c.kind : Kind::kKept;
    if (file.Clean()) {
      bytes = file.now;
      v.mode = file.mode;
    } else if (!Variant(file, kind, c.arg, c.unit,
                        kSeed + static_cast<std::uint32_t>(c.arg * 7919 + static_cast<std::size_t>(f)), &bytes,
                        &v.mode)) {
      made[key] = Version{};
      return nullptr;
    }
    v.hash = HashOf(bytes);
    v.bytes = std::make_shared<const std::string>(std::move(bytes));
    return &(made[key] = v);
  };
  Names names = disk.synced;
  for (std::size_t prefix = 0; prefix <= disk.pending.size(); ++prefix) {
    if (prefix > 0) ApplyTo(names, disk.pending[prefix - 1]);
    for (std::size_t choice = 0; choice < choices.size(); ++choice) {
      DiskState state;
      bool any = false;
      for (const auto& [name, f] : names) {
        const Version* v = version(f, choice);
        if (v == nullptr) v = version(f, 0);  // a cut past its end: all there
        else any = any || !disk.files[static_cast<std::size_t>(f)].Clean();
        state[name] = *v;
      }
      if (choice > 0 && !any) continue;
      ++*built;
      if (seen.insert(StateHash(state)).second) out.push_back(std::move(state));
    }
  }
}

// ---------------------------------------------------------------------------
// The board and what every conference may end as.

struct CrashBoard : BoardDrive {
  std::map<int, ConferenceBytes> original, packed;
  std::string config, fileDir;
  unsigned ownMode = 0;
  // USERS.DAT with each conference's numbers as they were (0), raised by
  // packing (1) or by recovery (2): index = sum of way(c) * 3^(c-1).
  std::vector<std::string> usersRaised;

  CrashBoard() : BoardDrive(kSeed) {
    board.conferences.resize(kConferences + 1);
    for (int c = 1; c <= kConferences; ++c) {
      boardgen::Conference& conference = board.conferences[static_cast<std::size_t>(c)];
      conference.name = "Crash " + std::to_string(c);
      conference.layout = c == 2 ? boardgen::TextLayout::WithGaps : boardgen::TextLayout::InOrder;
      const int count = 1010 + 30 * c;
      for (int r = 0; r < count; ++r) {
        boardgen::Message m;
        m.number = static_cast<std::uint16_t>(1 + r);
        // Newer than the date rule's cut-off, but conference 3's first
        // kDateDropped.
        m.year = c == kDateConference && r < kDateDropped ? 94 : 96;
        // Mostly short texts, and every 97th a few KB, across pages.
        const std::size_t length = r % 97 == 13 ? 3000 + static_cast<std::size_t>(r * 131) % 2000
                                                : static_cast<std::size_t>(r * 379) % 120;
        m.text = Text(c, r, length);
        // A text may end in zeros: conference 1's last one, and with it its MTEXT.
        if (c == kZerosConference && r == count - 1) {
          m.text = Text(c, r, 2100);
          m.text.resize(m.text.size() + kTrailingZeros, 0);
        }
        conference.messages.push_back(m);
      }
    }
    board.conferenceCount = kConferences;
    for (int u = 0; u < 40; ++u) {
      boardgen::User user;
      user.name = "User " + std::to_string(u);
      for (int c = 1; c <= kConferences; ++c)
        user.lastRead[static_cast<std::size_t>(c)] = static_cast<std::uint16_t>((u * 37 + c * 11) % 1150);
      board.users.push_back(user);
    }
    board.fileDir.assign(4, boardgen::FileDirEntry{});
    Write();
    // Conference 3's index ends before its first kept record: too short for
    // the count rule, packed by the date rule to an empty new index.
    fs::resize_file(File("MINDEX.", kDateConference), 2 * kShortIndex);
    // Packing raises numbers below "Delete below message" to it: under the
    // count rule the newest less the count; under the date rule the number of
    // the last message dropped, which recovery raises to as well, having no
    // rule. Either is sound.
    std::vector<std::array<std::uint16_t, 3>> to(kConferences + 1);
    for (int c = 1; c <= kConferences; ++c) {
      original[c] = testing_support::Original(board, c);
      if (c == kDateConference) {
        original[c].index().resize(2 * kShortIndex);
        // The date rule drops the headers older than its cut-off.
        const std::size_t d = kDateDropped - 1;
        packed[c] = testing_support::Packed(original[c], d);
        const auto last = testing_support::U16(original[c].headers(), boardgen::kHeaderSize * d);
        to[static_cast<std::size_t>(c)] = {0, last, last};
        continue;
      }
      const std::size_t records = original[c].index().size() / 2;
      // The count rule 1000 keeps the newest 999.
      packed[c] = testing_support::Packed(original[c], records - 1000);
      const auto newest = testing_support::U16(original[c].index(), 2 * (records - 1));
      to[static_cast<std::size_t>(c)] = {0, static_cast<std::uint16_t>(newest - 1000),
                                         testing_support::U16(original[c].index(), 2 * (records - 1000))};
    }
    for (int ways = 0; ways < kRaiseWays; ++ways) {
      boardgen::Board raised = board;
      for (boardgen::User& user : raised.users)
        for (int c = 1, w = ways; c <= kConferences; ++c, w /= 3) {
          std::uint16_t& n = user.lastRead[static_cast<std::size_t>(c)];
          const std::uint16_t below = to[static_cast<std::size_t>(c)][static_cast<std::size_t>(w % 3)];
          if (n > 0 && n < below) n = below;
        }
      usersRaised.push_back(Bytes(boardgen::EncodeUsersFile(raised)));
    }
    config = ReadFile(ConfigPath());
    fileDir = ReadFile(boardgen::FileDirPath(board, drive));
    struct stat st;
    ::stat(File("MINDEX.", 1).c_str(), &st);
    ownMode = st.st_mode & 07777;
  }

  std::vector<std::string> PackArguments() const { return Arguments({"D950101", "1000"}); }
  std::string UsersName() const { return Users().filename().string(); }
};

// A board's main directory as files and modes.
DiskState ReadState(const fs::path& main) {
  DiskState state;
  for (const auto& entry : fs::directory_iterator(main)) {
    Version v;
    v.bytes = std::make_shared<const std::string>(ReadFile(entry.path()));
    v.hash = HashOf(*v.bytes);
    struct stat st;
    ::stat(entry.path().c_str(), &st);
    v.mode = st.st_mode & 07777;
    state[entry.path().filename().string()] = v;
  }
  return state;
}

// Where the replay's disk as written differs from the directory itself: a
// call the recorder missed.
std::string ReplayDiffers(const Disk& disk, const DiskState& actual) {
  std::string differences;
  for (const auto& [name, v] : actual) {
    auto it = disk.now.find(name);
    if (it == disk.now.end()) {
      differences += " " + name + " (not in the replay)";
      continue;
    }
    const File& f = disk.files[static_cast<std::size_t>(it->second)];
    if (f.now != *v.bytes) differences += " " + name + " (bytes)";
    if (f.mode != v.mode) differences += " " + name + " (mode)";
  }
  for (const auto& [name, id] : disk.now)
    if (!actual.contains(name)) differences += " " + name + " (only in the replay)";
  return differences;
}

// A fresh directory for each state, in memory where the machine has a
// tmpfs (the recovery's syncs are then free), removed with the object.
class Scratch {
 public:
  Scratch() {
    std::error_code error;
    const fs::path shm = "/dev/shm";
    const fs::path base = fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    std::string templ = (base / "taldor-crash-XXXXXX").string();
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

// Where a conference ended: before the pack, packed, or left as found.
enum class End { kBefore, kPacked, kLeft, kWrong };

struct Judge {
  const CrashBoard& b;
  std::mutex guard;
  std::map<std::string, int> kinds;      // verdicts, counted
  std::vector<std::string> failures;     // the first of each kind, described
  std::set<std::string> shownKinds;
  std::map<std::size_t, bool> reruns;    // a recovered board's hash: its rerun packed it
  std::string rerunOutput;               // the first rerun that failed
  std::atomic<int> runs{0};

  explicit Judge(const CrashBoard& board) : b(board) {}

  static const Version* Find(const DiskState& s, const std::string& name) {
    auto it = s.find(name);
    return it == s.end() ? nullptr : &it->second;
  }

  // The three own names hold `want` (with the board's mode), and no backup is left.
  bool HoldsBytes(const DiskState& s, int c, const ConferenceBytes& want, bool mode = false) const {
    const std::string e = boardgen::ConferenceExtension(c);
    for (std::size_t k = 0; k < 3; ++k) {
      const Version* own = Find(s, kOwnBase[k] + e);
      if (own == nullptr || *own->bytes != want.files[k] || (mode && own->mode != b.ownMode)) return false;
      if (Find(s, kBackupBase[k] + e) != nullptr) return false;
    }
    return true;
  }
  bool Holds(const DiskState& s, int c, const ConferenceBytes& want) const { return HoldsBytes(s, c, want, true); }

  // The six names as they were.
  static bool Untouched(const DiskState& before, const DiskState& after, int c) {
    const std::string e = boardgen::ConferenceExtension(c);
    for (std::size_t k = 0; k < 3; ++k)
      for (const std::string& name : {kOwnBase[k] + e, kBackupBase[k] + e}) {
        const Version* x = Find(before, name);
        const Version* y = Find(after, name);
        if ((x == nullptr) != (y == nullptr)) return false;
        if (x != nullptr && (*x->bytes != *y->bytes || x->mode != y->mode)) return false;
      }
    return true;
  }

  // Every message of the conference is still in some file: the originals
  // under either name, or the whole pack under the own names.
  bool Recoverable(const DiskState& s, int c) const {
    const std::string e = boardgen::ConferenceExtension(c);
    bool originals = true, pack = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const Version* own = Find(s, kOwnBase[k] + e);
      const Version* backup = Find(s, kBackupBase[k] + e);
      originals = originals && ((own != nullptr && *own->bytes == b.original.at(c).files[k]) ||
                                (backup != nullptr && *backup->bytes == b.original.at(c).files[k]));
      pack = pack && own != nullptr && *own->bytes == b.packed.at(c).files[k];
    }
    return originals || pack;
  }

  // Each user's record as at the start, or with the numbers of some of the
  // conferences in `mayRaise` (bit c-1 for conference c) raised.
  bool UsersFit(const DiskState& s, int mayRaise) const {
    const Version* users = Find(s, b.UsersName());
    if (users == nullptr || users->bytes->size() != b.usersRaised[0].size()) return false;
    std::vector<int> allowed;
    for (int ways = 0; ways < kRaiseWays; ++ways) {
      bool ok = true;
      for (int c = 1, w = ways; c <= kConferences; ++c, w /= 3) ok = ok && (w % 3 == 0 || (mayRaise >> (c - 1) & 1));
      if (ok) allowed.push_back(ways);
    }
    for (std::size_t at = 0; at < users->bytes->size(); at += boardgen::kUserRecordSize) {
      bool fits = false;
      for (int ways : allowed)
        fits = fits || users->bytes->compare(at, boardgen::kUserRecordSize, b.usersRaised[static_cast<std::size_t>(ways)],
                                             at, boardgen::kUserRecordSize) == 0;
      if (!fits) return false;
    }
    return true;
  }

  bool OthersAsBefore(const DiskState& s) const {
    const Version* config = Find(s, b.board.configName);
    const Version* fileDir = Find(s, "FILDIR");
    return config != nullptr && *config->bytes == b.config && fileDir != nullptr && *fileDir->bytes == b.fileDir;
  }

  RunResult Molvarin(const fs::path& drive, const fs::path& run, std::vector<std::string> arguments) const {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.input = "Y";
    options.workingDirectory = run;
    options.environment = {{"TALDOR_DRIVE_C", drive.string()}};
    return RunProgram(testing_support::MolvarinPath(), options);
  }

  // The state written out, recovered, judged; where it recovered, packed again.
  void One(const DiskState& state, const std::string& where) {
    Scratch scratch;
    const fs::path drive = scratch.path() / "drive", run = scratch.path() / "run";
    const fs::path main = boardgen::MainDirectoryPath(b.board, drive);
    fs::create_directories(main);
    fs::create_directories(run);
    for (const auto& [name, v] : state) {
      WriteFile(main / name, *v.bytes);
      ::chmod((main / name).c_str(), v.mode);
    }
    const std::string config = boardgen::ConfigPath(b.board, drive).string();
    const RunResult r = Molvarin(drive, run, {"--recover", config});
    ++runs;
    const DiskState after = ReadState(main);

    std::vector<std::string> wrong;
    int packedSet = 0, left = 0;
    for (int c = 1; c <= kConferences; ++c) {
      const std::string name = "conference " + std::to_string(c);
      if (Holds(after, c, b.original.at(c))) continue;
      if (Holds(after, c, b.packed.at(c))) {
        packedSet |= 1 << (c - 1);
        continue;
      }
      if (HoldsBytes(after, c, b.original.at(c)) || HoldsBytes(after, c, b.packed.at(c))) {
        wrong.push_back(name + "'s files kept without the board's permission bits");
        continue;
      }
      if (r.exitCode == 2 && Untouched(state, after, c)) {
        ++left;
        if (!Recoverable(state, c)) wrong.push_back(name + " left as found, its messages in no file when the power failed");
        continue;
      }
      // Changed, and neither as before nor packed.
      if (!Recoverable(state, c)) wrong.push_back(name + "'s messages in no file when the power failed");
      else wrong.push_back(name + " lost messages in the recovery");
    }
    if (!UsersFit(after, packedSet)) wrong.push_back("last-read numbers raised for a conference put back");
    if (!OthersAsBefore(after)) wrong.push_back("configuration or FILDIR changed");
    if (r.exitCode != 0 && r.exitCode != 2) wrong.push_back("recovery ended with " + std::to_string(r.exitCode));
    if (r.exitCode == 2 && left == 0) wrong.push_back("exit 2 with nothing left as found");
    if (r.exitCode == 0 && left > 0) wrong.push_back("exit 0 with a conference left as found");

    // Every state here is one a run of the program leaves: recovery must
    // prove it, whatever a power cut kept of it.
    if (wrong.empty() && left > 0) wrong.push_back("a state a run leaves, left as found");
    std::string verdict = wrong.empty() ? "recovered" : wrong.front();
    if (wrong.empty() && r.exitCode == 0) {
      const std::size_t h = StateHash(after);
      std::optional<bool> known;
      {
        const std::lock_guard<std::mutex> hold(guard);
        if (auto it = reruns.find(h); it != reruns.end()) known = it->second;
      }
      if (!known) {
        const RunResult again = Molvarin(drive, run, {config, "D950101", "1000"});
        const DiskState packed = ReadState(main);
        bool all = again.exitCode == 0 && OthersAsBefore(packed) && UsersFit(packed, (1 << kConferences) - 1);
        for (int c = 1; c <= kConferences; ++c) all = all && Holds(packed, c, b.packed.at(c));
        known = all;
        const std::lock_guard<std::mutex> hold(guard);
        if (!all && rerunOutput.empty()) {
          rerunOutput = again.output + again.errors + "\nexit " + std::to_string(again.exitCode) +
                        (OthersAsBefore(packed) ? "" : ", configuration or FILDIR changed") +
                        (UsersFit(packed, (1 << kConferences) - 1) ? "" : ", USERS.DAT not as packing makes it");
          for (int c = 1; c <= kConferences; ++c)
            if (!Holds(packed, c, b.packed.at(c))) rerunOutput += ", conference " + std::to_string(c) + " not packed";
        }
        reruns[h] = all;
      }
      if (!*known) verdict = "a new run after recovery did not pack the board";
    }
    const std::lock_guard<std::mutex> hold(guard);
    ++kinds[verdict];
    if (verdict != "recovered" && shownKinds.insert(verdict).second) {
      std::string files;
      for (const auto& [name, v] : state) files += " " + name + "(" + std::to_string(v.bytes->size()) + ")";
      failures.push_back(where + ": " + verdict + "; recovery exit " + std::to_string(r.exitCode) + "; state:" + files +
                         "\n" + r.output.substr(r.output.size() > 1500 ? r.output.size() - 1500 : 0) + r.errors);
    }
  }

  void All(const std::vector<DiskState>& states, const std::vector<std::string>& where) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < states.size(); i = next++) One(states[i], where[i]);
      });
    for (std::thread& t : workers) t.join();
  }

  int Failed() const {
    int n = 0;
    for (const auto& [verdict, count] : kinds)
      if (verdict != "recovered") n += count;
    return n;
  }

  std::string Summary() const {
    std::string text;
    for (const auto& [verdict, count] : kinds) text += "\n  " + std::to_string(count) + " " + verdict;
    return text;
  }
};

// The calls replayed over the disk from `from` on; at each call that changed
// something, the states of that moment are built and judged.
struct Sweep {
  std::size_t built = 0, moments = 0;
  std::vector<DiskState> states;
  std::vector<std::string> where;
  std::unordered_set<std::size_t> seen;

  void At(const Disk& disk, const std::string& moment) {
    const std::size_t before = states.size();
    StatesNow(disk, seen, states, &built);
    for (std::size_t i = before; i < states.size(); ++i) where.push_back(moment);
    ++moments;
  }
  void Replay(Disk& disk, const Recording& r, const std::string& run) {
    for (const Call& c : r.calls)
      if (disk.Apply(c, r.data)) At(disk, run + " after call " + std::to_string(c.seq) + " (" + c.op + ")");
  }
};

void Report(const char* what, const Sweep& sweep, Judge& judge, std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s: %zu moments, %zu states built, %zu distinct, %d recoveries, %zu reruns, %lld ms%s\n", what,
              sweep.moments, sweep.built, sweep.states.size(), judge.runs.load(), judge.reruns.size(),
              static_cast<long long>(took.count()), judge.Summary().c_str());
  for (const std::string& f : judge.failures) ADD_FAILURE() << f;
  if (!judge.rerunOutput.empty()) ADD_FAILURE() << "a new run after recovery:\n" << judge.rerunOutput;
  EXPECT_EQ(judge.Failed(), 0) << what << ":" << judge.Summary();
}

bool HaveRecorder() { return fs::exists(kRecorder); }

// A recorded run of molvarin on the board.
Recording Record(const CrashBoard& b, const std::string& program, std::vector<std::string> arguments,
                 const std::string& faults, const fs::path& log, RunResult* result) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.input = "Y";
  options.workingDirectory = b.run;
  options.environment = RecordingEnvironment(b, log);
  if (!faults.empty()) options.environment["TALDOR_FAULTS"] = faults;
  *result = RunProgram(program, options);
  return ReadRecording(log);
}

// A pack killed at a planned operation, then molvarin --recover, both recorded.
struct KillAndRecovery {
  RunResult killed, recovered;
  Recording pack, recovery;
};
KillAndRecovery RecordKillAndRecovery(const CrashBoard& b, const std::string& faults) {
  KillAndRecovery k;
  k.pack = Record(b, kMolvarinFaults, b.PackArguments(), faults, b.temp.path() / "pack.log", &k.killed);
  k.recovery = Record(b, testing_support::MolvarinPath(), {"--recover", b.ConfigPath().string()}, "",
                      b.temp.path() / "recover.log", &k.recovered);
  return k;
}

// ---------------------------------------------------------------------------

TEST(CrashStates, EveryStateAPowerCutLeavesDuringAPackIsRecovered) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  const auto start = std::chrono::steady_clock::now();
  CrashBoard b;
  Disk disk(b.Main());
  RunResult packed;
  const Recording r = Record(b, testing_support::MolvarinPath(), b.PackArguments(), "", b.temp.path() / "pack.log", &packed);
  ASSERT_EQ(packed.exitCode, 0) << packed.output;
  ASSERT_FALSE(r.calls.empty()) << "the recorder saw no call";
  Judge judge(b);
  const DiskState end = ReadState(b.Main());
  for (int c = 1; c <= kConferences; ++c) ASSERT_TRUE(judge.Holds(end, c, b.packed.at(c))) << "conference " << c;
  Sweep sweep;
  sweep.At(disk, "before the pack");
  sweep.Replay(disk, r, "pack");
  ASSERT_EQ(disk.problem, "");
  ASSERT_EQ(ReplayDiffers(disk, end), "");
  judge.All(sweep.states, sweep.where);
  Report("pack", sweep, judge, start);
}


// A pack that a full disk stops in conference 3's copy finishes conferences
// 1 and 2 on its way out (new files synced and given their modes, backups
// deleted, users' numbers raised) and leaves conference 3 for recovery:
// every state a power cut leaves at any moment of that run, its way out
// included, is recovered.
TEST(CrashStates, EveryStateAPowerCutLeavesDuringAStoppedPackIsRecovered) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  const auto start = std::chrono::steady_clock::now();
  CrashBoard b;
  Disk disk(b.Main());
  RunResult stopped;
  const Recording r =
      Record(b, kMolvarinFaults, b.PackArguments(), "write:MTEXT.03:1:ENOSPC", b.temp.path() / "pack.log", &stopped);
  ASSERT_EQ(stopped.exitCode, 1) << stopped.output;
  ASSERT_FALSE(r.calls.empty()) << "the recorder saw no call";
  Judge judge(b);
  const DiskState end = ReadState(b.Main());
  for (int c = 1; c <= 2; ++c) ASSERT_TRUE(judge.Holds(end, c, b.packed.at(c))) << "conference " << c;
  ASSERT_FALSE(judge.Holds(end, 3, b.packed.at(3)));
  ASSERT_TRUE(judge.Recoverable(end, 3));
  Sweep sweep;
  sweep.At(disk, "before the pack");
  sweep.Replay(disk, r, "stopped pack");
  ASSERT_EQ(disk.problem, "");
  ASSERT_EQ(ReplayDiffers(disk, end), "");
  judge.All(sweep.states, sweep.where);
  Report("stopped pack", sweep, judge, start);
}

// A recovery run recorded after a pack killed at a planned operation, or
// after a power cut at that moment of the pack; the states of every moment
// of the recovery (after a kill, its unsynced data still unsynced) cut off
// by a power cut, recovered again and judged.
struct KillPoint {
  const char* name;
  const char* faults;
  // A power cut at the kill: the data not synced mixed in these units
  // (0: none, a kill alone).
  std::size_t lossUnit = 0;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
  *out << point.faults;
  if (point.lossUnit > 0) *out << " and a power cut losing " << point.lossUnit << "-byte units";
}

// What a power cut right now leaves when every file written since its sync
// keeps some of its units of `unit` bytes and loses the others, and the
// directory operations since its sync are all done.
DiskState PowerCut(const Disk& disk, std::size_t unit) {
  DiskState state;
  for (const auto& [name, id] : disk.now) {
    const File& f = disk.files[static_cast<std::size_t>(id)];
    std::string bytes = f.now;
    unsigned mode = f.mode;
    if (!f.Clean()) Variant(f, Kind::kMixed, 1, unit, kSeed + static_cast<std::uint32_t>(id), &bytes, &mode);
    Version v;
    v.mode = mode;
    v.hash = HashOf(bytes);
    v.bytes = std::make_shared<const std::string>(std::move(bytes));
    state[name] = v;
  }
  return state;
}

// The main directory made to hold the state, and nothing else.
void WriteState(const fs::path& main, const DiskState& state) {
  for (const auto& entry : fs::directory_iterator(main)) fs::remove(entry.path());
  for (const auto& [name, v] : state) {
    WriteFile(main / name, *v.bytes);
    ::chmod((main / name).c_str(), v.mode);
  }
}

class RecoveryAfterKill : public testing::TestWithParam<KillPoint> {};

TEST_P(RecoveryAfterKill, EveryStateAPowerCutLeavesDuringTheRecoveryIsRecovered) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  const auto start = std::chrono::steady_clock::now();
  const KillPoint point = GetParam();
  CrashBoard b;
  auto disk = std::make_unique<Disk>(b.Main());
  RunResult killed;
  const Recording pack = Record(b, kMolvarinFaults, b.PackArguments(), point.faults, b.temp.path() / "pack.log", &killed);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  for (const Call& c : pack.calls) disk->Apply(c, pack.data);
  ASSERT_EQ(disk->problem, "");
  if (point.lossUnit > 0) {
    // The power cut: what it left is all there is, synced, when the machine
    // comes back.
    WriteState(b.Main(), PowerCut(*disk, point.lossUnit));
    disk = std::make_unique<Disk>(b.Main());
  }
  RunResult recovered;
  const Recording recovery = Record(b, testing_support::MolvarinPath(), {"--recover", b.ConfigPath().string()}, "",
                                    b.temp.path() / "recover.log", &recovered);
  // With nothing lost, recovery puts every conference back or finishes it.
  ASSERT_EQ(recovered.exitCode, 0) << recovered.output;
  Judge judge(b);
  const DiskState end = ReadState(b.Main());
  for (int c = 1; c <= kConferences; ++c)
    EXPECT_TRUE(judge.Holds(end, c, b.original.at(c)) || judge.Holds(end, c, b.packed.at(c))) << "conference " << c;
  Sweep sweep;
  sweep.At(*disk, point.lossUnit > 0 ? "after the power cut" : "after the kill");
  sweep.Replay(*disk, recovery, "recovery");
  ASSERT_EQ(disk->problem, "");
  ASSERT_EQ(ReplayDiffers(*disk, end), "");
  judge.All(sweep.states, sweep.where);
  Report((std::string(point.lossUnit > 0 ? "recovery after a power cut " : "recovery after a kill ") + point.name).c_str(),
         sweep, judge, start);
}

INSTANTIATE_TEST_SUITE_P(
    CrashStates, RecoveryAfterKill,
    testing::Values(KillPoint{"WhenConference1IsWrittenAndNoneOfItSynced", "sync:MINDEX.01:1:KILL"},
                    KillPoint{"BetweenConference1sDeletes", "delete:PACK_ME.01:1:KILL"},
                    KillPoint{"WhileConference2IsWritten", "create:MTEXT.02:1:KILL"},
                    KillPoint{"BeforeConference2sTextFileIsSynced", "sync:MTEXT.02:1:KILL"},
                    KillPoint{"BeforeTheUsersUpdateIsSynced", "sync:USERS.DAT:1:KILL"},
                    // A recovery cut off by a second power cut, after one in the pack.
                    KillPoint{"ByAPowerCutLosingSectorsWhenConference1IsWritten", "sync:MINDEX.01:1:KILL", 512},
                    KillPoint{"ByAPowerCutLosingBlocksOf1KiBBeforeConference2sTextFileIsSynced",
                              "sync:MTEXT.02:1:KILL", 1024},
                    KillPoint{"ByAPowerCutLosingPagesWhileConference3IsWritten", "create:MTEXT.03:1:KILL", 4096},
                    KillPoint{"ByAPowerCutLosingSectorsOfTheUsersUpdate", "sync:USERS.DAT:1:KILL", 512}),
    [](const testing::TestParamInfo<KillPoint>& point) { return std::string(point.param.name); });

// The order of the calls of one run, as seen in its record.
struct Order {
  const std::vector<Call>& calls;
  std::string main;

  std::string NameOf(const std::string& path) const {
    return path.size() > main.size() + 1 && path.compare(0, main.size() + 1, main + "/") == 0 ? path.substr(main.size() + 1) : "";
  }
  // The first call at or after `from` that `match` takes; -1 when none.
  template <typename Match>
  long long First(long long from, Match match) const {
    for (const Call& c : calls)
      if (c.seq >= from && match(c)) return c.seq;
    return -1;
  }
  long long FirstDelete(const std::vector<std::string>& names) const {
    return First(0, [&](const Call& c) {
      return c.op == 'U' && std::find(names.begin(), names.end(), NameOf(c.path)) != names.end();
    });
  }
  long long DirectorySync(long long from) const {
    return First(from, [&](const Call& c) { return c.op == 'S' && c.path == main; });
  }
  // The inode that the call at `seq` or the latest before it opened under the name.
  unsigned long long InodeOf(const std::string& name, long long before) const {
    unsigned long long inode = 0;
    for (const Call& c : calls)
      if (c.seq < before && c.op == 'O' && NameOf(c.path) == name) inode = c.inode;
    return inode;
  }
  // The first sync of the file after its last change before `limit`.
  long long SyncAfterLastChange(unsigned long long inode, long long limit) const {
    long long changed = 0;
    for (const Call& c : calls)
      if (c.seq < limit && c.inode == inode && (c.op == 'W' || c.op == 'T' || c.op == 'M' || (c.op == 'O' && c.created)))
        changed = c.seq;
    return First(changed, [&](const Call& c) { return c.op == 'S' && c.inode == inode; });
  }
};

std::vector<std::string> Backups(int c) {
  const std::string e = boardgen::ConferenceExtension(c);
  return {kBackupBase[0] + e, kBackupBase[1] + e, kBackupBase[2] + e};
}

// Each of `files` synced, then the directory, before `deadline`: the
// problems found, in words.
void SyncedBefore(const Order& order, const std::vector<std::string>& files, long long deadline,
                  const std::string& what, std::vector<std::string>* problems) {
  long long lastSync = 0;
  for (const std::string& name : files) {
    const unsigned long long inode = order.InodeOf(name, deadline);
    const long long synced = inode == 0 ? -1 : order.SyncAfterLastChange(inode, deadline);
    if (synced < 0 || synced > deadline) problems->push_back(name + " not synced before " + what);
    lastSync = std::max(lastSync, synced);
  }
  const long long directory = order.DirectorySync(lastSync);
  if (directory < 0 || directory > deadline) problems->push_back("the directory not synced after them, before " + what);
}

// A pack's deletes of a conference: PACK_MI, then PACK_MT, and PACK_ME only
// once the users' numbers are synced, so that no state leaves a lone PACK_MT
// and a run cut off in the users' update leaves what recovery raises from.
TEST(CrashStates, APackSyncsNewFilesThenTheirDirectoryBeforeBackupsGoAndTheDeletesBeforeTheUsers) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  CrashBoard b;
  RunResult packed;
  const Recording r = Record(b, testing_support::MolvarinPath(), b.PackArguments(), "", b.temp.path() / "pack.log", &packed);
  ASSERT_EQ(packed.exitCode, 0) << packed.output;
  const Order order{r.calls, b.Main().string()};
  std::vector<std::string> problems;
  long long lastDelete = -1;
  const unsigned long long users = order.InodeOf(b.UsersName(), 1LL << 62);
  const long long usersSynced = order.First(0, [&](const Call& c) { return c.op == 'S' && c.inode == users; });
  ASSERT_GE(usersSynced, 0) << "USERS.DAT was never synced";
  for (int c = 1; c <= kConferences; ++c) {
    const std::string e = boardgen::ConferenceExtension(c);
    const std::vector<std::string> backups = Backups(c);
    const long long firstDelete = order.FirstDelete(backups);
    ASSERT_GE(firstDelete, 0) << "conference " << c << ": no backup deleted";
    SyncedBefore(order, {kOwnBase[0] + e, kOwnBase[1] + e, kOwnBase[2] + e}, firstDelete,
                 "conference " + std::to_string(c) + "'s first backup is deleted", &problems);
    const long long index = order.FirstDelete({backups[0]}), headers = order.FirstDelete({backups[1]}),
                    texts = order.FirstDelete({backups[2]});
    if (!(index >= 0 && index < texts && texts < headers))
      problems.push_back("conference " + std::to_string(c) + "'s backups not deleted PACK_MI, PACK_MT, PACK_ME");
    if (headers < usersSynced) problems.push_back("PACK_ME" + e + " deleted before USERS.DAT is synced");
    lastDelete = std::max(lastDelete, texts);
  }
  // The index and text backups' deletes are synced before USERS.DAT is read
  // or written, and the header backups' after their last delete.
  const long long firstRename = order.First(0, [](const Call& c) { return c.op == 'N'; });
  const long long usersUsed =
      order.First(firstRename, [&](const Call& c) { return (c.op == 'R' || c.op == 'W') && c.inode == users; });
  ASSERT_GE(usersUsed, 0) << "USERS.DAT was never read or written";
  if (usersUsed < lastDelete) problems.push_back("USERS.DAT used before the last text backup was deleted");
  const long long synced = order.DirectorySync(lastDelete);
  if (synced < 0 || synced > usersUsed) problems.push_back("the deletes not synced before USERS.DAT is used");
  long long lastHeaders = -1;
  for (const Call& call : r.calls)
    if (call.op == 'U') lastHeaders = std::max(lastHeaders, call.seq);
  if (order.DirectorySync(lastHeaders) < 0) problems.push_back("the header backups' deletes never synced");
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << all;
}

// A recovery that finishes, undoes, renames back and sets aside: each of its
// deletes and renames is synced with its directory (both directories of a
// move) before its next change of any file or name, so that no later change
// can reach the disk before it, whatever order a file system commits in.
TEST(CrashStates, EachDeleteAndRenameOfARecoveryIsSyncedWithItsDirectoryBeforeItsNextChange) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  CrashBoard b;
  RunResult killed;
  // Killed as conference 2's texts are created: conference 1 is finished
  // and conference 2 undone.
  Record(b, kMolvarinFaults, b.PackArguments(), "create:MTEXT.02:1:KILL", b.temp.path() / "pack.log", &killed);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  // Conference 3 cut off in its renames, and a backup of no conference.
  fs::rename(b.File("MINDEX.", 3), b.Main() / "PACK_MI.03");
  WriteFile(b.Main() / "PACK_MT.07", "not of this board");
  RunResult recovered;
  const Recording r = Record(b, testing_support::MolvarinPath(), {"--recover", b.ConfigPath().string()}, "",
                             b.temp.path() / "recover.log", &recovered);
  ASSERT_EQ(recovered.exitCode, 0) << recovered.output;
  for (const char* plan : {"packed, backups left: finish the pack", "cut off while writing: back to the backups",
                           "cut off while renaming: rename them back", "of no conference: set aside in MOLVARIN.SAV"})
    ASSERT_NE(recovered.output.find(plan), std::string::npos) << plan << "\n" << recovered.output;
  const auto parent = [](const std::string& path) { return path.substr(0, path.find_last_of('/')); };
  std::vector<std::string> problems;
  int directoryChanges = 0;
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    const Call& change = r.calls[i];
    if (change.op != 'U' && change.op != 'N' && change.op != 'L') continue;
    ++directoryChanges;
    std::set<std::string> unsynced = {parent(change.path)};
    if (change.op != 'U') unsynced.insert(parent(change.to));
    for (std::size_t j = i + 1; j < r.calls.size() && !unsynced.empty(); ++j) {
      const Call& next = r.calls[j];
      if (next.op == 'S') unsynced.erase(next.path);
      const bool changes = next.op == 'W' || next.op == 'T' || next.op == 'M' || next.op == 'N' || next.op == 'L' ||
                           next.op == 'U' || (next.op == 'O' && (next.created || next.truncated));
      if (!changes) continue;
      problems.push_back(std::string(1, change.op) + " " + change.path + " " + change.to +
                         ": its directory not synced before call " + std::to_string(next.seq) + " (" + next.op + ")");
      break;
    }
  }
  // Two backups of conference 1 and three partial files of conference 2
  // deleted, at least, and renames back.
  EXPECT_GE(directoryChanges, 8);
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << all;
}

TEST(CrashStates, ARecoverySyncsTheFilesItKeepsAndTheirDirectoryBeforeBackupsGoOrNumbersRise) {
  if (!HaveRecorder()) GTEST_SKIP() << "no recorder library at " << kRecorder;
  CrashBoard b;
  // Killed when conference 1's new files are written whole, none synced.
  const KillAndRecovery k = RecordKillAndRecovery(b, "sync:MINDEX.01:1:KILL");
  ASSERT_EQ(k.killed.signal, SIGKILL) << k.killed.output;
  ASSERT_EQ(k.recovered.exitCode, 0) << k.recovered.output;
  const Order order{k.recovery.calls, b.Main().string()};
  const long long firstDelete = order.FirstDelete(Backups(1));
  ASSERT_GE(firstDelete, 0) << "recovery did not finish conference 1:\n" << k.recovered.output;
  const std::string e = boardgen::ConferenceExtension(1);
  const std::vector<std::string> kept = {kOwnBase[0] + e, kOwnBase[1] + e, kOwnBase[2] + e};
  std::vector<std::string> problems;
  SyncedBefore(order, kept, firstDelete, "the first backup is deleted", &problems);
  const unsigned long long users = order.InodeOf(b.UsersName(), 1LL << 62);
  const long long raised = order.First(0, [&](const Call& c) { return c.op == 'W' && c.inode == users; });
  ASSERT_GE(raised, 0) << "recovery raised no number";
  SyncedBefore(order, kept, raised, "USERS.DAT is written", &problems);
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << all;
}

}  // namespace
