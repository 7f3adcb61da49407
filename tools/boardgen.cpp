/*
 * Turns a Board into the bytes of its configuration, index, message, text, user and file-directory
 * files. Each encoder is a template over a sink, so the same code fills a vector for the
 * Encode...File functions and a stdio file for WriteBoard. The configuration, message, user and
 * file-directory encoders cover a record with seeded filler first and then write the known fields
 * over it. PlaceTexts alone decides where message texts lie; the header and text encoders both
 * call it, so their offsets agree without shared state.
 */
#include "boardgen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace boardgen {
namespace {

// Configuration record.
constexpr std::size_t kConferenceCountAt = 327;
constexpr std::size_t kMainDirectoryAt = 339;
// The length byte sits at 339 and the characters run from 340 to 399 at most.
constexpr std::size_t kMainDirectoryMax = 60;
constexpr std::size_t kConferenceNameMax = 30;
constexpr int kLastConference = 225;

// Names lie in two separate blocks, 0 to 75 and 76 to 225, with 31 bytes each: a length byte and
// 30 characters. The second base is chosen so that n itself can still be the multiplier:
// conference 76 starts at 11769 + 31 * 76 = 14125.
std::size_t ConferenceNameAt(int n) {
  return n <= 75 ? 1225 + 31 * static_cast<std::size_t>(n)
                 : 11769 + 31 * static_cast<std::size_t>(n);
}
// Each block of option bytes starts right after its block of names. Name 75 ends at 3580 and the
// options begin at 3581; name 225 ends at 18774 and option 76 is at 18699 + 76 = 18775.
std::size_t ConferenceOptionsAt(int n) {
  return n <= 75 ? 3581 + static_cast<std::size_t>(n) : 18699 + static_cast<std::size_t>(n);
}

// Message header.
constexpr std::size_t kNumberAt = 0;
constexpr std::size_t kStatusAt = 2;
constexpr std::size_t kFirstUserRefAt = 4;
constexpr std::size_t kSecondUserRefAt = 6;
constexpr std::size_t kYearAt = 39;
constexpr std::size_t kMonthAt = 40;
constexpr std::size_t kDayAt = 41;
constexpr std::size_t kTextLengthAt = 54;
// Six bytes from 56 to 61, which end exactly at kHeaderSize.
constexpr std::size_t kTextOffsetAt = 56;

// User record.
constexpr std::size_t kUserNameAt = 0;
constexpr std::size_t kUserNameMax = 255;
constexpr std::size_t kKilledMarkAt = 275;
// Entries are three bytes apart but only two are written, so the third keeps its filler.
// Conference 1 is at 349 and conference 225 at 1021, just inside the 1024-byte record.
std::size_t LastReadAt(int conference) { return 346 + 3 * static_cast<std::size_t>(conference); }

// File-directory record.
constexpr std::size_t kFileFirstUserRefAt = 125;
constexpr std::size_t kFileSecondUserRefAt = 127;
constexpr std::size_t kFileFirstUserMarkAt = 141;

// Each file draws its filler from its own stream, so encoding one file alone
// gives the bytes that WriteBoard writes.
enum Stream : std::uint32_t {
  // These values feed StreamSeed, so renumbering or reordering them changes the filler of existing
  // boards.
  kConfigStream = 1,
  kIndexStream,
  kMessageStream,
  kTextGapStream,
  kTextFillerStream,
  kUsersStream,
  kFileDirStream,
};

// Packs the three inputs into separate bits (seed from bit 32, stream from bit 20, index below
// that) and mixes them, so that neighbouring conferences get unrelated filler. An index must be
// non-negative and below 2^20 to stay clear of the stream bits.
std::uint32_t StreamSeed(std::uint32_t seed, Stream stream, int index) {
  std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32) ^
                    (static_cast<std::uint64_t>(stream) << 20) ^ static_cast<std::uint32_t>(index);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

// Low byte first whatever the host's byte order: 1500 (0x05DC) becomes DC 05.
void PutU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// A length-prefixed text; characters past the length keep their filler.
void PutText(std::uint8_t* at, const std::string& text, std::size_t max) {
  // Longer text is cut to max without a message. Callers pass a max of 255 or less, so the length
  // fits its byte, and the record needs max + 1 bytes from at onward.
  const std::size_t length = std::min(text.size(), max);
  at[0] = static_cast<std::uint8_t>(length);
  std::memcpy(at + 1, text.data(), length);
}

// Draws one number per byte. A changed count or order of calls shifts the filler of everything
// later in the same stream.
void FillNonZero(Random& random, std::uint8_t* at, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) at[i] = random.NonZeroByte();
}

// Appends to a vector it doesn't own; the vector must outlive the sink.
struct VectorSink {
  std::vector<std::uint8_t>* bytes;
  void Put(const std::uint8_t* data, std::size_t count) {
    bytes->insert(bytes->end(), data, data + count);
  }
};

// Buffered output; the first failure sticks and is reported at Close.
class FileSink {
 public:
  explicit FileSink(const std::filesystem::path& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      Fail("create");
      return;
    }
    // The stream uses this 4 MiB buffer until it is closed, so the vector must not be resized or
    // freed before that. setvbuf must also come before the first write.
    buffer_.resize(1 << 22);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  // A copy would close the same stream a second time.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Closes a file that Close never reached, without reporting errors. The body runs before buffer_
  // is destroyed, so the last flush still has its buffer.
  ~FileSink() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Put(const std::uint8_t* data, std::size_t count) {
    if (file_ == nullptr || !ok_ || count == 0) return;
    if (std::fwrite(data, 1, count, file_) != count) Fail("write");
  }
  // Must be called to learn whether the file was written: the last buffered bytes reach the disk
  // only in fclose, so a full disk may show up here first. file_ is cleared beforehand to keep the
  // destructor from closing it again.
  bool Close() {
    if (file_ == nullptr) return false;
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0 && ok_) Fail("close");
    return ok_;
  }

 private:
  // Prints only the first failure, since later ones would just follow from it.
  void Fail(const char* what) {
    if (ok_) {
      std::cerr << "boardgen: cannot " << what << ' ' << path_.string() << ": "
                << std::strerror(errno) << '\n';
    }
    ok_ = false;
  }
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  bool ok_ = true;
};

// Writes count filler bytes through a small stack buffer, so large tails need no large allocation.
// The chunk size doesn't affect the bytes, because each byte takes one draw.
template <typename Sink>
void PutFiller(Sink& sink, Random& random, std::size_t count) {
  std::uint8_t chunk[4096];
  while (count > 0) {
    const std::size_t n = std::min(count, sizeof chunk);
    FillNonZero(random, chunk, n);
    sink.Put(chunk, n);
    count -= n;
  }
}

// Null means that the board has no such conference. EncodeConfig then stores an empty name and
// zero options, while the per-conference encoders write nothing.
const Conference* FindConference(const Board& board, int conference) {
  if (conference < 0 || static_cast<std::size_t>(conference) >= board.conferences.size()) {
    return nullptr;
  }
  return &board.conferences[static_cast<std::size_t>(conference)];
}

template <typename Sink>
void EncodeConfig(const Board& board, Sink& sink) {
  Random random(StreamSeed(board.seed, kConfigStream, 0));
  std::vector<std::uint8_t> record(kConfigRecordSize);
  FillNonZero(random, record.data(), record.size());
  // Stored as given and not compared with the size of the conferences vector, so a test can make
  // the two disagree.
  PutU16(&record[kConferenceCountAt], board.conferenceCount);
  PutText(&record[kMainDirectoryAt], board.mainDirectory, kMainDirectoryMax);
  for (int n = 0; n <= kLastConference; ++n) {
    const Conference* conference = FindConference(board, n);
    PutText(&record[ConferenceNameAt(n)], conference ? conference->name : std::string(),
            kConferenceNameMax);
    record[ConferenceOptionsAt(n)] = conference ? conference->options : 0;
  }
  // Drawn after the record's own filler, so asking for extra bytes leaves the first 19934
  // unchanged.
  for (std::size_t i = 0; i < board.configExtraBytes; ++i) {
    record.push_back(random.NonZeroByte());
  }
  // The cut comes last and counts the extra bytes. It can only shorten the file; 0 means no cut.
  if (board.configTruncateTo > 0 && board.configTruncateTo < record.size()) {
    record.resize(board.configTruncateTo);
  }
  sink.Put(record.data(), record.size());
}

template <typename Sink>
void EncodeIndex(const Board& board, int n, Sink& sink) {
  const Conference* conference = FindConference(board, n);
  if (conference == nullptr) return;
  Random random(StreamSeed(board.seed, kIndexStream, n));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * (conference->messages.size() + conference->extraIndexRecords) +
                conference->mindexTailBytes);
  std::uint8_t record[2];
  for (const Message& message : conference->messages) {
    PutU16(record, message.number);
    bytes.insert(bytes.end(), record, record + 2);
  }
  // Extra records go on from the last number: after 41, two extras are 42 and 43. The cast and the
  // 16-bit counter make 65535 wrap to 0. Without messages they start at 1.
  std::uint16_t next = conference->messages.empty()
                           ? 1
                           : static_cast<std::uint16_t>(conference->messages.back().number + 1);
  for (std::size_t i = 0; i < conference->extraIndexRecords; ++i, ++next) {
    PutU16(record, next);
    bytes.insert(bytes.end(), record, record + 2);
  }
  sink.Put(bytes.data(), bytes.size());
  PutFiller(sink, random, conference->mindexTailBytes);
}

template <typename Sink>
void EncodeMessages(const Board& board, int n, Sink& sink) {
  const Conference* conference = FindConference(board, n);
  if (conference == nullptr) return;
  // Offsets are indexed by header record, not by place in the text file, so r fits every layout.
  const TextPlacement placement = PlaceTexts(board, n);
  Random random(StreamSeed(board.seed, kMessageStream, n));
  std::uint8_t record[kHeaderSize];
  for (std::size_t r = 0; r < conference->messages.size(); ++r) {
    const Message& message = conference->messages[r];
    FillNonZero(random, record, sizeof record);
    PutU16(&record[kNumberAt], message.number);
    record[kStatusAt] = message.status;
    PutU16(&record[kFirstUserRefAt], message.firstUserRef);
    PutU16(&record[kSecondUserRefAt], message.secondUserRef);
    record[kYearAt] = message.year;
    record[kMonthAt] = message.month;
    record[kDayAt] = message.day;
    // An override changes only the two header fields; EncodeText still writes the real text at its
    // real place. The field has 16 bits, so a text must not pass 65535 bytes for its size to be
    // stored whole.
    const std::uint16_t length =
        message.overrideText ? message.textLength : static_cast<std::uint16_t>(message.text.size());
    const std::uint32_t offset = message.overrideText ? message.textOffset : placement.offsets[r];
    PutU16(&record[kTextLengthAt], length);
    const std::array<std::uint8_t, 6> real = EncodeReal6(offset);
    std::memcpy(&record[kTextOffsetAt], real.data(), real.size());
    sink.Put(record, sizeof record);
  }
  PutFiller(sink, random, conference->messageTailBytes);
}

template <typename Sink>
void EncodeText(const Board& board, int n, Sink& sink) {
  const Conference* conference = FindConference(board, n);
  if (conference == nullptr) return;
  const TextPlacement placement = PlaceTexts(board, n);
  Random random(StreamSeed(board.seed, kTextFillerStream, n));
  const std::size_t count = conference->messages.size();
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Must visit the texts in the same order as PlaceTexts. Offsets then only grow, and the
    // unsigned difference from cursor below can't wrap.
    const std::size_t r = conference->layout == TextLayout::Reversed ? count - 1 - i : i;
    const std::vector<std::uint8_t>& text = conference->messages[r].text;
    // Fills the gap before this text; outside WithGaps the difference is 0 and nothing is written.
    // Gap lengths come from kTextGapStream and their bytes from kTextFillerStream, so PlaceTexts
    // can work out offsets without producing filler.
    PutFiller(sink, random, static_cast<std::size_t>(placement.offsets[r] - cursor));
    sink.Put(text.data(), text.size());
    cursor = placement.offsets[r] + text.size();
  }
  PutFiller(sink, random, static_cast<std::size_t>(placement.fileSize - cursor));
}

template <typename Sink>
void EncodeUsers(const Board& board, Sink& sink) {
  Random random(StreamSeed(board.seed, kUsersStream, 0));
  std::uint8_t record[kUserRecordSize];
  for (const User& user : board.users) {
    FillNonZero(random, record, sizeof record);
    PutText(&record[kUserNameAt], user.name, kUserNameMax);
    record[kKilledMarkAt] = user.killedMark;
    // Starts at 1 because entry 0 has no field; the bytes where it would fall keep their filler.
    for (int c = 1; c <= kLastConference; ++c) {
      PutU16(&record[LastReadAt(c)], user.lastRead[static_cast<std::size_t>(c)]);
    }
    sink.Put(record, sizeof record);
  }
  PutFiller(sink, random, board.usersTailBytes);
}

template <typename Sink>
void EncodeFileDir(const Board& board, Sink& sink) {
  Random random(StreamSeed(board.seed, kFileDirStream, 0));
  std::uint8_t record[kFileDirRecordSize];
  for (const FileDirEntry& entry : board.fileDir) {
    FillNonZero(random, record, sizeof record);
    PutU16(&record[kFileFirstUserRefAt], entry.firstUserRef);
    PutU16(&record[kFileSecondUserRefAt], entry.secondUserRef);
    record[kFileFirstUserMarkAt] = entry.firstUserMark;
    sink.Put(record, sizeof record);
  }
  PutFiller(sink, random, board.fileDirTailBytes);
}

template <typename Encode>
std::vector<std::uint8_t> EncodeToVector(Encode encode) {
  std::vector<std::uint8_t> bytes;
  VectorSink sink{&bytes};
  encode(sink);
  return bytes;
}

// When the file can't be created, encode still runs but its Put calls do nothing, and Close
// returns false.
template <typename Encode>
bool EncodeToFile(const std::filesystem::path& path, Encode encode) {
  FileSink sink(path);
  encode(sink);
  return sink.Close();
}

}  // namespace

Random::Random(std::uint32_t seed) : state_(seed) {}

std::uint32_t Random::Next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

// Scales a 32-bit draw down by a multiply and a shift, without division. With bound 24, a draw of
// 0x80000000 gives 12; the result stays below bound, and a bound of 0 gives 0.
std::uint32_t Random::Below(std::uint32_t bound) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(Next()) * bound) >> 32);
}

// Below(255) gives 0 to 254, so the result is 1 to 255.
std::uint8_t Random::NonZeroByte() { return static_cast<std::uint8_t>(1 + Below(255)); }

std::string ConferenceExtension(int conference) {
  std::string text = std::to_string(conference);
  return conference < 10 ? "0" + text : text;
}

std::filesystem::path MainDirectoryPath(const Board& board,
                                        const std::filesystem::path& driveRoot) {
  std::string_view rest = board.mainDirectory;
  // Drops a drive prefix such as "C:". What remains is taken from the root of driveRoot, with or
  // without a leading backslash.
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  std::vector<std::string> parts;
  while (!rest.empty()) {
    // Without another backslash, find returns npos and min turns it into the rest's length.
    // "\TALDOR\" yields an empty part, which is skipped, and then "TALDOR".
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    const std::string part(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // As on DOS: ".." stops at the root, so the path stays inside the drive.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path path = driveRoot;
  for (const std::string& part : parts) path /= part;
  return path;
}

std::filesystem::path ConfigPath(const Board& board, const std::filesystem::path& driveRoot) {
  return MainDirectoryPath(board, driveRoot) / board.configName;
}

std::filesystem::path ConferenceFilePath(const Board& board,
                                         const std::filesystem::path& driveRoot,
                                         const std::string& base, int conference) {
  return MainDirectoryPath(board, driveRoot) / (base + ConferenceExtension(conference));
}

std::filesystem::path UsersPath(const Board& board, const std::filesystem::path& driveRoot) {
  return MainDirectoryPath(board, driveRoot) / "USERS.DAT";
}

std::filesystem::path FileDirPath(const Board& board, const std::filesystem::path& driveRoot) {
  return MainDirectoryPath(board, driveRoot) / "FILDIR";
}

// Writes an exponent byte of 129 plus the top bit's position, then 39 fraction bits, low byte
// first, with the leading one left out. For 10 (binary 1010) the top bit is 3, so the bytes are 84
// 00 00 00 00 20 in hex. Every 32-bit value fits exactly.
std::array<std::uint8_t, 6> EncodeReal6(std::uint32_t value) {
  std::array<std::uint8_t, 6> bytes{};
  // Zero has no top bit, so the search below would never find one; it is stored as six zero bytes.
  if (value == 0) return bytes;
  int p = 31;
  while (((value >> p) & 1U) == 0) --p;
  // Moves the leading one to bit 39 and masks it off, which leaves the top bit of the last byte,
  // the sign, at 0.
  const std::uint64_t fraction =
      (static_cast<std::uint64_t>(value) << (39 - p)) & ((std::uint64_t{1} << 39) - 1);
  bytes[0] = static_cast<std::uint8_t>(129 + p);
  for (int i = 0; i < 5; ++i) {
    bytes[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>((fraction >> (8 * i)) & 0xFF);
  }
  return bytes;
}

TextPlacement PlaceTexts(const Board& board, int n) {
  TextPlacement placement;
  const Conference* conference = FindConference(board, n);
  if (conference == nullptr) return placement;
  const std::size_t count = conference->messages.size();
  placement.offsets.resize(count);
  Random gaps(StreamSeed(board.seed, kTextGapStream, n));
  const bool withGaps = conference->layout == TextLayout::WithGaps;
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = conference->layout == TextLayout::Reversed ? count - 1 - i : i;
    // A gap of 1 to 24 bytes goes before each text. Texts of 10 and 20 bytes with gaps 3, 7 and 5
    // get offsets 3 and 20 and a file size of 45.
    if (withGaps) cursor += 1 + gaps.Below(24);
    // Offsets have 32 bits, so a conference's texts and gaps must stay below 4 GiB.
    placement.offsets[r] = static_cast<std::uint32_t>(cursor);
    cursor += conference->messages[r].text.size();
  }
  // The closing gap is added even when there are no messages, so such a WithGaps file isn't empty.
  if (withGaps) cursor += 1 + gaps.Below(24);
  placement.fileSize = cursor;
  return placement;
}

std::vector<std::uint8_t> EncodeConfigFile(const Board& board) {
  return EncodeToVector([&](VectorSink& sink) { EncodeConfig(board, sink); });
}
std::vector<std::uint8_t> EncodeIndexFile(const Board& board, int conference) {
  return EncodeToVector([&](VectorSink& sink) { EncodeIndex(board, conference, sink); });
}
std::vector<std::uint8_t> EncodeMessageFile(const Board& board, int conference) {
  return EncodeToVector([&](VectorSink& sink) { EncodeMessages(board, conference, sink); });
}
std::vector<std::uint8_t> EncodeTextFile(const Board& board, int conference) {
  return EncodeToVector([&](VectorSink& sink) { EncodeText(board, conference, sink); });
}
std::vector<std::uint8_t> EncodeUsersFile(const Board& board) {
  return EncodeToVector([&](VectorSink& sink) { EncodeUsers(board, sink); });
}
std::vector<std::uint8_t> EncodeFileDirFile(const Board& board) {
  return EncodeToVector([&](VectorSink& sink) { EncodeFileDir(board, sink); });
}

// Stops at the first failure and leaves the files already written in place. Files of an earlier
// board that this one doesn't write are not removed.
bool WriteBoard(const Board& board, const std::filesystem::path& driveRoot) {
  const std::filesystem::path directory = MainDirectoryPath(board, driveRoot);
  std::error_code error;
  // Succeeds when the directory already exists; the error_code overload reports failure without
  // throwing.
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::cerr << "boardgen: cannot create " << directory.string() << ": " << error.message()
              << '\n';
    return false;
  }
  if (!EncodeToFile(ConfigPath(board, driveRoot),
                    [&](FileSink& sink) { EncodeConfig(board, sink); })) {
    return false;
  }
  for (std::size_t i = 0; i < board.conferences.size(); ++i) {
    if (!board.conferences[i].writeFiles) continue;
    const int n = static_cast<int>(i);
    if (!EncodeToFile(ConferenceFilePath(board, driveRoot, "MINDEX.", n),
                      [&](FileSink& sink) { EncodeIndex(board, n, sink); }) ||
        !EncodeToFile(ConferenceFilePath(board, driveRoot, "MESSAGE.", n),
                      [&](FileSink& sink) { EncodeMessages(board, n, sink); }) ||
        !EncodeToFile(ConferenceFilePath(board, driveRoot, "MTEXT.", n),
                      [&](FileSink& sink) { EncodeText(board, n, sink); })) {
      return false;
    }
  }
  if (board.writeUsers &&
      !EncodeToFile(UsersPath(board, driveRoot), [&](FileSink& sink) { EncodeUsers(board, sink); })) {
    return false;
  }
  if (board.writeFileDir &&
      !EncodeToFile(FileDirPath(board, driveRoot),
                    [&](FileSink& sink) { EncodeFileDir(board, sink); })) {
    return false;
  }
  return true;
}

}  // namespace boardgen
