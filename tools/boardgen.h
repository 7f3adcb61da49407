// Sample-board generator: writes a Taldor board (configuration file, conference
// message files, USERS.DAT, FILDIR) into a host directory that stands for a DOS
// drive. The tests, the demo and the benchmarks share it.
//
// It encodes every record itself, byte by byte, independently of common/, so a
// test that compares a program's output with what it computes from a Board is
// not checking the code under test against itself. Bytes that no program may
// change are filled with seeded, non-zero varied content.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace boardgen {

constexpr std::size_t kConfigRecordSize = 19934;
constexpr std::size_t kHeaderSize = 62;
constexpr std::size_t kUserRecordSize = 1024;
constexpr std::size_t kFileDirRecordSize = 256;
constexpr int kMaxConferences = 226;  // numbers 0 to 225

struct Message {
  std::uint16_t number = 0;
  std::uint8_t year = 94, month = 1, day = 1;
  std::uint8_t status = 0;
  std::uint16_t firstUserRef = 1;
  std::uint16_t secondUserRef = 1;
  std::vector<std::uint8_t> text;  // the message body
  // When set, the header stores these instead of the text's real place and
  // length (for corrupt or shared-text fixtures); the text is still written
  // wherever the layout puts it.
  bool overrideText = false;
  std::uint16_t textLength = 0;
  std::uint32_t textOffset = 0;
};

enum class TextLayout {
  InOrder,    // texts end to end in header order from byte 0
  Reversed,   // texts in reverse header order
  WithGaps,   // header order, with unreferenced filler bytes between texts
};

struct Conference {
  std::string name;          // at most 30 characters, code page bytes
  std::uint8_t options = 0;  // option byte in the configuration record
  std::vector<Message> messages;
  TextLayout layout = TextLayout::InOrder;
  bool writeFiles = true;  // false: no MINDEX, MESSAGE or MTEXT file at all
  // Extra bytes appended after the last whole record (a partial record).
  std::size_t mindexTailBytes = 0;
  std::size_t messageTailBytes = 0;
  // Extra MINDEX records beyond the headers (index and header files of
  // different lengths); their numbers continue after the last message.
  std::size_t extraIndexRecords = 0;
};

struct User {
  std::string name;  // userName, code page bytes, at most 35 characters
  std::uint8_t killedMark = 0;
  // Index = conference; entry 0 is not stored (the record has no field for it).
  std::array<std::uint16_t, kMaxConferences> lastRead{};
};

struct FileDirEntry {
  std::uint16_t firstUserRef = 0;
  std::uint16_t secondUserRef = 0;
  std::uint8_t firstUserMark = 0;
};

struct Board {
  std::uint32_t seed = 1;               // drives every unnamed byte
  std::string mainDirectory = "C:\\TALDOR\\";  // as stored in the configuration
  std::string configName = "TALDOR.CFG";       // created in the main directory
  std::size_t configExtraBytes = 0;     // bytes after the 19934-byte record
  std::size_t configTruncateTo = 0;     // when > 0, the file is cut to this size
  std::uint16_t conferenceCount = 0;    // as stored; may exceed 225 for tests
  // Index = conference number. Entries past the vector's end have no files
  // and an empty name; conferences beyond conferenceCount may have files too.
  std::vector<Conference> conferences;
  bool writeUsers = true;
  std::vector<User> users;
  std::size_t usersTailBytes = 0;  // partial record after the last user
  bool writeFileDir = true;
  std::vector<FileDirEntry> fileDir;
  std::size_t fileDirTailBytes = 0;
};

// Host path of the main directory under a drive root: the part after "X:\",
// backslashes turned into slashes, case kept as stored.
std::filesystem::path MainDirectoryPath(const Board& board,
                                        const std::filesystem::path& driveRoot);

// Host path of the configuration file that WriteBoard writes.
std::filesystem::path ConfigPath(const Board& board,
                                 const std::filesystem::path& driveRoot);

// Host name of a conference file: base is "MINDEX.", "MESSAGE." or "MTEXT.".
std::filesystem::path ConferenceFilePath(const Board& board,
                                         const std::filesystem::path& driveRoot,
                                         const std::string& base, int conference);

// Host paths of USERS.DAT and FILDIR.
std::filesystem::path UsersPath(const Board& board, const std::filesystem::path& driveRoot);
std::filesystem::path FileDirPath(const Board& board, const std::filesystem::path& driveRoot);

// "00", "05", "10", "225": the extension of a conference's files.
std::string ConferenceExtension(int conference);

// Writes the whole board below driveRoot (created when missing). Returns false
// and says why on standard error when a file can't be written.
bool WriteBoard(const Board& board, const std::filesystem::path& driveRoot);

// The six bytes of a whole, non-negative number as a header's textOffset.
std::array<std::uint8_t, 6> EncodeReal6(std::uint32_t value);

// Where WriteBoard puts a conference's texts in its MTEXT file.
struct TextPlacement {
  std::vector<std::uint32_t> offsets;  // index = header record
  std::uint64_t fileSize = 0;          // MTEXT size, filler included
};
TextPlacement PlaceTexts(const Board& board, int conference);

// The exact bytes WriteBoard writes to each file (the same seeded filler), for
// tests that want a whole file's expected content. A conference past the
// vector's end gives empty files.
std::vector<std::uint8_t> EncodeConfigFile(const Board& board);
std::vector<std::uint8_t> EncodeIndexFile(const Board& board, int conference);
std::vector<std::uint8_t> EncodeMessageFile(const Board& board, int conference);
std::vector<std::uint8_t> EncodeTextFile(const Board& board, int conference);
std::vector<std::uint8_t> EncodeUsersFile(const Board& board);
std::vector<std::uint8_t> EncodeFileDirFile(const Board& board);

// Options of a generated sample board.
struct SampleOptions {
  std::uint32_t seed = 1;
  int conferences = 8;             // conferences 1..n get messages, 0 too
  int messagesPerConference = 1500;
  int numberGapEvery = 0;          // 0: consecutive numbers; k: a gap after every k-th
  // Dates spread evenly from firstDate to lastDate (yymmdd, two-digit years
  // 84-99 are 19xx, 00-83 20xx), in posting order.
  std::string firstDate = "940101";
  std::string lastDate = "961231";
  std::size_t minTextBytes = 40;
  std::size_t maxTextBytes = 2000;
  // One non-empty text in about every longTextEvery (seeded; 0: none) runs on
  // to maxTextBytes..longTextMaxBytes bytes, repeating its own words, so that
  // a board can hold much text in few enough messages for the packer's rules.
  std::size_t longTextEvery = 0;
  std::size_t longTextMaxBytes = 60000;
  int users = 50;
  int killedUsers = 0;             // users marked killed (not the special account)
  bool specialAccount = true;      // a "*killedstatistics*" record, marked killed
  int fileDirRecords = 100;
  std::uint8_t excludedOptions = 0x40;  // option byte of every 4th conference
};

// A varied board: conference names, option bytes (some excluded), messages in
// posting order with dates spread between the two dates, texts of mixed sizes
// and layouts, users with last-read pointers across the number range, killed
// users referenced from headers and FILDIR records.
// Every conference 0..conferences holds messagesPerConference messages, fewer
// only when their numbers would pass 65535; a few texts are empty whatever
// minTextBytes says. `users` counts every record, the special account (record
// users / 3) included; user 0 is never killed.
Board MakeSampleBoard(const SampleOptions& options);

// Largest number of messages a sample conference can hold with room for gaps.
constexpr int kMaxSampleMessages = 60000;

// A yymmdd text as a full date (two-digit years 84-99 are 19xx, 00-83 20xx);
// false when it is not six digits.
struct Date {
  int year = 0, month = 0, day = 0;
};
bool ParseDateKey(const std::string& yymmdd, Date* date);

// Small deterministic generator for the bytes the boards are filled with.
class Random {
 public:
  explicit Random(std::uint32_t seed);
  std::uint32_t Next();
  std::uint32_t Below(std::uint32_t bound);  // 0 .. bound-1
  std::uint8_t NonZeroByte();
 private:
  std::uint64_t state_;
};

}  // namespace boardgen
