// bench_floor: the work the benchmark's baselines stand for, done with plain
// POSIX calls. It decodes the board itself (nothing of common/ or the
// programs), so a baseline can't inherit a program's mistakes.
//
//   bench_floor plan CONFIG Dyymmdd COUNT STAGEDIR PLANFILE
//       Works out, from the board, which conferences a pack by that date and
//       count selects and which records it keeps. Writes each packed
//       conference's kept bytes (index tail, header tail, kept texts end to
//       end) to STAGEDIR, for the copy baseline, and to PLANFILE the byte
//       ranges the analysis must read ("path offset length" lines). Prints
//       "packed N kept_bytes N kept_text_bytes N read_bytes N".
//   bench_floor read PLANFILE
//       Reads each range of the plan once.
//   bench_floor sweep CONFIG
//       Reads USERS.DAT, every MESSAGE file and FILDIR once, writes back and
//       flushes exactly the records that clearing killed users changes.
//       Prints "killed N message_updates N file_updates N".
//
// The main directory is taken to be the configuration file's directory, as on
// the boards make_board writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// LoadBoard refuses a configuration file shorter than this, which keeps the fixed offsets used
// below in range; the highest, the option byte of conference 225, is 18699 + 225 = 18924.
constexpr std::size_t kConfigSize = 19934;
constexpr std::size_t kHeaderSize = 62;
constexpr std::size_t kUserSize = 1024;
constexpr std::size_t kFileDirSize = 256;

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Low byte first: the bytes 34 12 (hex) give 0x1234.
unsigned U16(const std::uint8_t* at) { return static_cast<unsigned>(at[0] | (at[1] << 8)); }

// Takes the size once from fstat and loops because pread may return fewer bytes than asked for. A
// read of 0 bytes before that size is reached, as when the file shrinks meanwhile, ends the
// program like an error. An empty file gives an empty vector.
std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) Die(path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r <= 0) Die(path);
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return bytes;
}

// Replaces whatever the file held; an empty vector still leaves an empty file behind.
void WriteWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Die(path);
}

// Pads to two digits: 7 gives "07", 12 gives "12" and 225 gives "225".
std::string Extension(int conference) {
  std::string text = std::to_string(conference);
  return conference < 10 ? "0" + text : text;
}

// A bare file name gives "."; "/NAME" gives an empty string, which still works because the callers
// put their own slash after the directory.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct Board {
  std::string directory;
  std::vector<std::uint8_t> config;
  int conferenceCount = 0;
  std::string File(const std::string& base, int conference) const {
    return directory + "/" + base + Extension(conference);
  }
};

Board LoadBoard(const std::string& configPath) {
  Board board;
  board.directory = DirectoryOf(configPath);
  board.config = ReadWhole(configPath);
  if (board.config.size() < kConfigSize) Die(configPath + " (short)");
  // The count is taken as stored, so it can be above 225; Plan caps its own loop.
  board.conferenceCount = static_cast<int>(U16(&board.config[327]));
  return board;
}

// The option bytes lie in two tables: conference 75 reads byte 3581 + 75 = 3656, conference 76
// reads byte 18699 + 76 = 18775.
std::uint8_t Options(const Board& board, int conference) {
  return board.config[static_cast<std::size_t>(conference <= 75 ? 3581 + conference
                                                                : 18699 + conference)];
}

// Days of a header or cut-off date, years with their century, for ordering.
long DateValue(int year, int month, int day) {
  // Years 84 to 99 fall in the 1900s, lower ones in the 2000s, and 100 or more counts on from
  // 1900. So 99 gives 1999, while 5 and 105 both give 2005.
  const int full = year >= 100 ? 1900 + year : (year >= 84 ? 1900 + year : 2000 + year);
  // Packs the date as yyyymmdd digits: 7 March 2005 becomes 20050307. Such values sort by date,
  // but their difference is not a number of days.
  return (static_cast<long>(full) * 100 + month) * 100 + day;
}

long HeaderDate(const std::uint8_t* header) { return DateValue(header[39], header[40], header[41]); }

// The whole part of a header's six-byte real text position.
std::uint64_t Real6Value(const std::uint8_t* at) {
  const int exponent = at[0];
  // Exponent 129 stands for values from 1 to just under 2, so anything lower has the whole part 0.
  if (exponent < 129) return 0;
  const int power = exponent - 129;
  // The fraction has 39 bits, low byte first; the 0x7F mask drops the sign, which is the top bit
  // of the last byte.
  const std::uint64_t fraction = static_cast<std::uint64_t>(at[1]) |
                                 (static_cast<std::uint64_t>(at[2]) << 8) |
                                 (static_cast<std::uint64_t>(at[3]) << 16) |
                                 (static_cast<std::uint64_t>(at[4]) << 24) |
                                 (static_cast<std::uint64_t>(at[5] & 0x7F) << 32);
  // The leading 1 of the number is implied, not stored, so it is added back as a power of two. For
  // 5 the exponent byte is 131 and the fraction 2^37: power is 2, and 4 + (2^37 >> 37) = 5.
  return (std::uint64_t{1} << power) + (fraction >> (39 - power));
}

// Works out a deletion by count and one by date for each conference, and keeps the one that
// reaches further. It loads whole files to do so, but the plan file and read_bytes cover just the
// ranges the decision depends on.
int Plan(const std::string& configPath, const std::string& dateArgument, long maxMessages,
         const std::string& stageDirectory, const std::string& planPath) {
  if (dateArgument.size() < 7) {
    std::cerr << "bench_floor: date wanted as Dyymmdd\n";
    return 2;
  }
  const auto two = [&](std::size_t at) {
    return (dateArgument[at] - '0') * 10 + (dateArgument[at + 1] - '0');
  };
  // Position 0 holds the letter, so the digit pairs start at 1, 3 and 5: "D050307" gives 20050307.
  const long cutOff = DateValue(two(1), two(3), two(5));
  const Board board = LoadBoard(configPath);
  std::ofstream plan(planPath, std::ios::trunc);
  plan << configPath << " 0 " << kConfigSize << '\n';
  std::uint64_t readBytes = kConfigSize, keptBytes = 0, keptText = 0;
  int packed = 0;
  // Starts at 1, so conference 0 is not considered for packing; 225 is the last number the option
  // table is read for.
  for (int c = 1; c <= board.conferenceCount && c <= 225; ++c) {
    // One set bit among the three in 0xC4 is enough to leave the conference out.
    if ((Options(board, c) & 0xC4) != 0) continue;
    const std::vector<std::uint8_t> index = ReadWhole(board.File("MINDEX.", c));
    const std::vector<std::uint8_t> headers = ReadWhole(board.File("MESSAGE.", c));
    // Both divisions round down, so an incomplete record at the end of either file is ignored.
    const std::size_t n = index.size() / 2;
    const std::size_t m = headers.size() / kHeaderSize;
    bool selected = true;
    long deleteCount = 0;
    // A count above 40000 switches the count rule off: deleteCount stays 0 and the date alone
    // decides below.
    if (maxMessages <= 40000) {
      if (n <= static_cast<std::size_t>(maxMessages)) {
        selected = false;
      } else {
        // The count rule needs just the first and last message numbers, two bytes each, hence the
        // 4 added to read_bytes.
        plan << board.File("MINDEX.", c) << " 0 2\n"
             << board.File("MINDEX.", c) << ' ' << (n - 1) * 2 << " 2\n";
        readBytes += 4;
        const long first = static_cast<long>(U16(&index[0]));
        const long last = static_cast<long>(U16(&index[(n - 1) * 2]));
        // Compares the span of message numbers, not the number of records. With 1201 records
        // numbered 1 to 1201 and a count of 1000, the span 1200 is over the limit and deleteCount
        // becomes 201. If numbers are missing the span is wider than the records suggest; if it is
        // within the limit, the count rule does not select.
        if (last - first > maxMessages) deleteCount = static_cast<long>(n) - maxMessages;
        else selected = false;
      }
    }
    if (m <= 1000) continue;  // with a date rule never packed
    // The scan: from header 2 while older than the cut-off and not at the end.
    std::size_t next = 3;
    // The check above guarantees more than 1000 headers, so header 2 exists. The loop leaves next
    // one past the last header looked at.
    long date = HeaderDate(&headers[2 * kHeaderSize]);
    while (next < m && cutOff > date) date = HeaderDate(&headers[next++ * kHeaderSize]);
    // p is the header before the last one looked at. If headers 2 to 499 are older than the
    // cut-off and 500 is not, the scan ends with next = 501 and p = 499.
    const std::size_t p = next - 2;
    // When the scan stops at once on header 2, p is 1, and the test below needs header 1 as well;
    // the range then starts there instead of at 2.
    const std::size_t from = std::min<std::size_t>(p, 2);
    plan << board.File("MESSAGE.", c) << ' ' << from * kHeaderSize << ' '
         << (next - from) * kHeaderSize << '\n';
    readBytes += (next - from) * kHeaderSize;
    // Header p is tested again because the scan never looked at header 1, which is p when header 2
    // is already recent enough.
    if (cutOff > HeaderDate(&headers[p * kHeaderSize])) {
      // The date wins when it deletes more than the count does, and it selects the conference even
      // if the count rule had turned it down. Otherwise a deletion found by count stands.
      if (deleteCount < static_cast<long>(p) || deleteCount == 0) {
        deleteCount = static_cast<long>(p);
        selected = true;
      }
    } else if (deleteCount == 0) {
      selected = false;
    }
    if (!selected) continue;

    ++packed;
    // Records 0 to deleteCount are dropped, so with deleteCount = 499 the first one kept is 500.
    const std::size_t firstKept = static_cast<std::size_t>(deleteCount) + 1;
    const std::vector<std::uint8_t> texts = ReadWhole(board.File("MTEXT.", c));
    std::vector<std::uint8_t> keptIndex, keptHeaders, keptTexts;
    // The index can hold fewer records than the header file; the test then leaves the kept index
    // empty instead of starting past its end.
    if (firstKept < n) keptIndex.assign(index.begin() + static_cast<long>(firstKept * 2), index.begin() + static_cast<long>(n * 2));
    for (std::size_t r = firstKept; r < m; ++r) {
      const std::uint8_t* header = &headers[r * kHeaderSize];
      keptHeaders.insert(keptHeaders.end(), header, header + kHeaderSize);
      // The text's position is at byte 56 of the header and its length in the two bytes at 54.
      const std::uint64_t offset = Real6Value(header + 56);
      const std::size_t length = U16(header + 54);
      if (offset + length > texts.size()) Die("text past the end of " + board.File("MTEXT.", c));
      // Texts are joined in header order, so gaps between them in MTEXT vanish. The staged headers
      // are unchanged copies and still hold the old text positions.
      keptTexts.insert(keptTexts.end(), texts.begin() + static_cast<long>(offset),
                       texts.begin() + static_cast<long>(offset + length));
    }
    WriteWhole(stageDirectory + "/MINDEX." + Extension(c), keptIndex);
    WriteWhole(stageDirectory + "/MESSAGE." + Extension(c), keptHeaders);
    WriteWhole(stageDirectory + "/MTEXT." + Extension(c), keptTexts);
    keptBytes += keptIndex.size() + keptHeaders.size() + keptTexts.size();
    keptText += keptTexts.size();
  }
  if (!plan) Die(planPath);
  std::cout << "packed " << packed << " kept_bytes " << keptBytes << " kept_text_bytes " << keptText
            << " read_bytes " << readBytes << '\n';
  return 0;
}

// Discards what it reads. The file stays open while successive lines name the same path, so the
// two MINDEX ranges of a conference share one open.
int ReadPlan(const std::string& planPath) {
  std::ifstream plan(planPath);
  std::string line, openPath;
  int fd = -1;
  std::vector<std::uint8_t> buffer;
  while (std::getline(plan, line)) {
    std::istringstream fields(line);
    std::string path;
    std::uint64_t offset = 0, length = 0;
    if (!(fields >> path >> offset >> length)) continue;
    if (path != openPath) {
      if (fd >= 0) ::close(fd);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Die(path);
      openPath = path;
    }
    if (buffer.size() < length) buffer.resize(length);
    // A range that reaches past the end of its file gives a short read, which counts as a failure.
    if (::pread(fd, buffer.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
      Die(path);
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

// Reads a file of records in one pass, hands each record to change (which
// says whether it changed it), writes back each changed record and flushes.
template <typename Change>
long SweepFile(const std::string& path, std::size_t recordSize, std::size_t records, Change change) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Die(path);
  constexpr std::size_t kChunkRecords = 4096;
  std::vector<std::uint8_t> chunk(kChunkRecords * recordSize);
  long changed = 0;
  for (std::size_t first = 0; first < records; first += kChunkRecords) {
    // The last chunk holds just the records left over, so the exact size check on the read below
    // still holds.
    const std::size_t count = std::min(kChunkRecords, records - first);
    const std::size_t bytes = count * recordSize;
    const off_t at = static_cast<off_t>(first * recordSize);
    if (::pread(fd, chunk.data(), bytes, at) != static_cast<ssize_t>(bytes)) Die(path);
    for (std::size_t r = 0; r < count; ++r) {
      // change edits the record inside the chunk, and just those bytes go back to the same place.
      // With 62-byte records, first = 4096 and r = 3 write at 4099 * 62 = 254138.
      std::uint8_t* record = &chunk[r * recordSize];
      if (!change(record)) continue;
      if (::pwrite(fd, record, recordSize, at + static_cast<off_t>(r * recordSize)) !=
          static_cast<ssize_t>(recordSize))
        Die(path);
      ++changed;
    }
  }
  // A file with no changed record is not flushed.
  if (changed > 0 && ::fsync(fd) != 0) Die(path);
  ::close(fd);
  return changed;
}

std::size_t RecordsOf(const std::string& path, std::size_t recordSize) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Die(path);
  return static_cast<std::size_t>(st.st_size) / recordSize;
}

int Sweep(const std::string& configPath) {
  const Board board = LoadBoard(configPath);
  const std::string usersPath = board.directory + "/USERS.DAT";
  const std::string fileDirPath = board.directory + "/FILDIR";
  // User references are 16-bit record numbers, so 65536 entries let the lookups below go without a
  // range check.
  std::vector<bool> killed(65536, false);
  long killedCount = 0;
  {
    const int fd = ::open(usersPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die(usersPath);
    const std::size_t users = RecordsOf(usersPath, kUserSize);
    constexpr std::size_t kChunkRecords = 1024;
    std::vector<std::uint8_t> chunk(kChunkRecords * kUserSize);
    static const std::string kSpecial = "*killedstatistics*";
    for (std::size_t first = 0; first < users; first += kChunkRecords) {
      const std::size_t count = std::min(kChunkRecords, users - first);
      if (::pread(fd, chunk.data(), count * kUserSize, static_cast<off_t>(first * kUserSize)) !=
          static_cast<ssize_t>(count * kUserSize))
        Die(usersPath);
      for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* user = &chunk[r * kUserSize];
        // A nonzero byte 275 marks the user as killed.
        if (user[275] == 0) continue;
        // The name is length-prefixed: the first byte must be 18 and the characters must match
        // exactly, case included. This record is left out of the killed users.
        const bool special = user[0] == kSpecial.size() &&
                             std::memcmp(user + 1, kSpecial.data(), kSpecial.size()) == 0;
        // No 16-bit reference can name a record from 65536 on, so such users are neither marked
        // nor counted.
        if (special || first + r >= killed.size()) continue;
        killed[first + r] = true;
        ++killedCount;
      }
    }
    ::close(fd);
  }
  long messageUpdates = 0, fileUpdates = 0;
  // With fewer than 10 killed users no message or file record is touched, and both update counts
  // print as 0.
  if (killedCount >= 10) {
    // Unlike Plan, this includes conference 0 and pays no attention to the option bits.
    for (int c = 0; c <= board.conferenceCount; ++c) {
      const std::string path = board.File("MESSAGE.", c);
      messageUpdates += SweepFile(path, kHeaderSize, RecordsOf(path, kHeaderSize), [&](std::uint8_t* h) {
        const bool first = killed[U16(h + 4)], second = killed[U16(h + 6)];
        if (!first && !second) return false;
        if (first) h[4] = h[5] = 0;
        if (second) h[6] = h[7] = 0;
        // The status byte is set when either reference is cleared; a header naming two killed
        // users still counts as one update.
        h[2] = 2;
        return true;
      });
    }
    fileUpdates = SweepFile(fileDirPath, kFileDirSize, RecordsOf(fileDirPath, kFileDirSize),
                            [&](std::uint8_t* f) {
                              const bool first = killed[U16(f + 125)], second = killed[U16(f + 127)];
                              if (!first && !second) return false;
                              // Byte 141 is cleared along with the first reference, but not with
                              // the second.
                              if (first) f[125] = f[126] = f[141] = 0;
                              if (second) f[127] = f[128] = 0;
                              return true;
                            });
  }
  std::cout << "killed " << killedCount << " message_updates " << messageUpdates << " file_updates "
            << fileUpdates << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "plan" && argc == 7)
    return Plan(argv[2], argv[3], std::strtol(argv[4], nullptr, 10), argv[5], argv[6]);
  if (command == "read" && argc == 3) return ReadPlan(argv[2]);
  if (command == "sweep" && argc == 3) return Sweep(argv[2]);
  std::cerr << "usage: bench_floor plan CONFIG Dyymmdd COUNT STAGEDIR PLANFILE\n"
               "       bench_floor read PLANFILE\n"
               "       bench_floor sweep CONFIG\n";
  return 2;
}
