// The generator's own bytes, decoded here by hand at the board's offsets: the
// other tests trust these files to hold exactly what the Board says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boardgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened records a failure but does not stop the test: the result is then
// empty, and the caller's size check or the first at() past the end does the stopping.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Low byte first: the bytes 0x34 0x12 give 0x1234. at() throws when the offset is past the end, so
// a file that is too short fails the test instead of being read out of bounds.
unsigned U16(const Bytes& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }

// The byte at the offset is the length and the characters follow it, with no terminator: a 4 at
// 1225 takes the four characters at 1226 to 1229.
std::string Text(const Bytes& b, std::size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 1),
                     b.begin() + static_cast<std::ptrdiff_t>(at + 1 + b.at(at)));
}

// Whole non-negative values only, as the board stores them.
std::uint64_t Real6Value(const Bytes& b, std::size_t at) {
  // The exponent comes first, then five fraction bytes with the lowest first. 1000 is stored as 8A
  // 00 00 00 00 7A: exponent 138, so shift is 9, and 0x7A00000000 with bit 39 added is
  // 0xFA00000000, which moved right by 30 is 1000.
  const unsigned exponent = b.at(at);
  // A zero exponent means zero whatever the other bytes hold, and it must be caught here because
  // the leading one added below would make the result non-zero.
  if (exponent == 0) return 0;
  std::uint64_t fraction = 0;
  // The highest byte is the last one, so the loop runs backwards to build a 40-bit number.
  for (int i = 4; i >= 0; --i) fraction = (fraction << 8) | b.at(at + 1 + static_cast<std::size_t>(i));
  // Bit 39 of that number is the sign, not part of the fraction, so it is masked off; a negative
  // value would read as its magnitude.
  fraction &= (std::uint64_t{1} << 39) - 1;
  // The exponent is biased by 129, so 0x81 means a factor of 1. The final shift works for
  // exponents 129 to 168, that is, for values from 1 up to what 40 bits hold.
  const int shift = static_cast<int>(exponent) - 129;
  // The leading one is not stored, since a non-zero number has it by definition; it goes back in
  // where the sign bit was.
  return ((std::uint64_t{1} << 39) | fraction) >> (39 - shift);
}

// Holds a path under the system's temporary directory and removes whatever is there at both ends
// of its life. It does not create the directory itself; that is left to WriteBoard.
class ScratchDir {
 public:
  ScratchDir() {
    // There is a current test only while one is running, and the pointer is null otherwise, so a
    // ScratchDir has to be made inside a test body and not as a global.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps different tests apart, and the process id keeps apart test programs
    // that run at the same time.
    path_ = fs::temp_directory_path() /
            (std::string("boardgen_test_") + info->name() + "_" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left behind; a path that
    // does not exist is no error.
    fs::remove_all(path_);
  }
  // Also runs when an ASSERT fails, because that returns from the test body and unwinds its
  // locals.
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the characters as raw bytes, with no terminator, so the size of a message text is the
// length of the string.
std::vector<std::uint8_t> ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// All messages start in March of year byte 95 and differ in number, day and text. The second
// reference has two different bytes, so writing them in the wrong order would show.
boardgen::Message MakeMessage(std::uint16_t number, std::uint8_t day, const std::string& text) {
  boardgen::Message m;
  m.number = number;
  m.year = 95;
  m.month = 3;
  m.day = day;
  m.status = 0;
  m.firstUserRef = 7;
  m.secondUserRef = 0x1234;
  m.text = ToBytes(text);
  return m;
}

// Conferences 0 (with gaps), 1 (in order), 2 (reversed), 75 and 76 (names
// only) below a mixed-case main directory.
boardgen::Board TinyBoard() {
  boardgen::Board board;
  board.seed = 42;
  // Files land in Bbs/Taldor under the output root: the drive is dropped and the letter case is
  // kept, which the path checks in the tests depend on.
  board.mainDirectory = "D:\\Bbs\\Taldor\\";
  board.configName = "TALDOR.CFG";
  board.configExtraBytes = 17;
  board.conferenceCount = 2;
  // Entries 0 to 76 exist although the stored count is 2, so the tests can tell whether names and
  // options are written for the whole vector or just for the counted conferences.
  board.conferences.resize(77);
  // Files are switched off for every entry first; conferences 0, 1 and 2 switch them on again
  // below.
  for (auto& c : board.conferences) c.writeFiles = false;

  auto& c0 = board.conferences[0];
  c0.writeFiles = true;
  c0.name = "Main";
  c0.layout = boardgen::TextLayout::WithGaps;
  // The numbers skip 3, and the middle text is empty, so a zero-length text has to get a valid
  // offset as well.
  c0.messages = {MakeMessage(1, 1, "first"), MakeMessage(2, 2, ""), MakeMessage(4, 3, "third!")};

  auto& c1 = board.conferences[1];
  c1.writeFiles = true;
  // The bytes 0x9B and 0x86 must reach the configuration unchanged. A hex escape runs on for as
  // long as hex digits follow, so it ends here only because k and n are not hex digits.
  c1.name = std::string("B\x9Bker og ") + "\x86nder";
  c1.options = 0x44;
  c1.layout = boardgen::TextLayout::InOrder;
  c1.messages = {MakeMessage(10, 4, "alpha"), MakeMessage(11, 5, "beta")};
  // The second message gets its own status and date so that its header differs from the first in
  // those fields too. Year 101 is written as that byte, not reduced to two digits.
  c1.messages[1].status = 2;
  c1.messages[1].year = 101;
  c1.messages[1].month = 12;
  c1.messages[1].day = 31;
  // A single byte is half an index record, so MINDEX.01 has an odd size: 2 * (2 + 2) + 1 = 9
  // bytes.
  c1.mindexTailBytes = 1;
  // Less than one 62-byte header, so MESSAGE.01 ends in a partial record: 2 * 62 + 30 = 154 bytes.
  c1.messageTailBytes = 30;
  c1.extraIndexRecords = 2;

  auto& c2 = board.conferences[2];
  c2.writeFiles = true;
  c2.name = "Thirty-character name, filled!and more";
  c2.layout = boardgen::TextLayout::Reversed;
  // The texts have lengths 3, 4 and 5, all different, so each order of laying them out gives its
  // own set of offsets.
  c2.messages = {MakeMessage(100, 6, "one"), MakeMessage(200, 7, "two2"), MakeMessage(300, 8, "three")};

  // 75 is the last conference of the low tables in the configuration and 76 the first of the high
  // ones, so this pair covers both sides of the split.
  board.conferences[75].name = "Low end";
  board.conferences[75].options = 0x80;
  board.conferences[76].name = "High start";
  board.conferences[76].options = 0x3B;

  boardgen::User sysop;
  sysop.name = "Sysop";
  // Conferences 1 and 225 are the two ends of the last-read table; the entries between them stay
  // 0.
  sysop.lastRead[1] = 11;
  sysop.lastRead[225] = 0xBEEF;
  boardgen::User special;
  special.name = "*killedstatistics*";
  special.killedMark = 0xFF;
  board.users = {sysop, special};
  board.usersTailBytes = 60;

  // Each entry gives the first user reference, the second user reference and the mark byte. 0x0102
  // shows the byte order and 0xFFFF the largest reference.
  board.fileDir = {{7, 1, 0x5A}, {0x0102, 0xFFFF, 0}};
  // One byte short of a whole 256-byte record, the longest tail that is still partial.
  board.fileDirTailBytes = 255;
  return board;
}

TEST(BoardGen, ConfigurationRecordAtItsOffsets) {
  ScratchDir dir;
  const boardgen::Board board = TinyBoard();
  ASSERT_TRUE(boardgen::WriteBoard(board, dir.path()));
  const fs::path configPath = dir.path() / "Bbs" / "Taldor" / "TALDOR.CFG";
  EXPECT_EQ(boardgen::ConfigPath(board, dir.path()), configPath);
  const Bytes cfg = ReadFile(configPath);
  // The record itself is 19934 bytes, and the 17 extra bytes set on the board follow it.
  ASSERT_EQ(cfg.size(), 19934u + 17u);

  EXPECT_EQ(U16(cfg, 327), 2u);
  EXPECT_EQ(Text(cfg, 339), "D:\\Bbs\\Taldor\\");
  // Each name takes 31 bytes, a length and room for 30 characters. Conference n starts at 1225 +
  // 31 * n up to 75 and at 11769 + 31 * n from 76, which gives 1256 for 1 and 14125 for 76.
  EXPECT_EQ(Text(cfg, 1225), "Main");
  EXPECT_EQ(Text(cfg, 1256), board.conferences[1].name);
  EXPECT_EQ(Text(cfg, 1287), "Thirty-character name, filled!");  // cut to 30
  EXPECT_EQ(Text(cfg, 3550), "Low end");
  EXPECT_EQ(Text(cfg, 14125), "High start");
  // The options are one byte per conference, at 3581 + n up to 75 and at 18699 + n from 76: 3656
  // is conference 75 and 18775 is conference 76.
  EXPECT_EQ(cfg[3582], 0x44);
  EXPECT_EQ(cfg[3656], 0x80);
  EXPECT_EQ(cfg[18775], 0x3B);
  EXPECT_EQ(cfg[3583], 0x00);   // conference 2: options 0
  EXPECT_EQ(cfg[18776], 0x00);  // conference 77, past the vector
  EXPECT_EQ(cfg[18924], 0x00);  // conference 225
  EXPECT_EQ(cfg[18744], 0x00);  // its name is empty

  // Every byte that no field fills is non-zero filler, the unused name
  // characters and the bytes after the record included.
  std::vector<bool> named(cfg.size(), false);
  named[327] = named[328] = true;
  // The length byte and the 14 characters of the main directory.
  for (std::size_t i = 339; i < 339 + 1 + 14; ++i) named[i] = true;
  // Covers all 226 slots, whether or not the board has an entry for them, because the generator
  // writes a zero length and zero options for the absent ones.
  for (int n = 0; n <= 225; ++n) {
    const std::size_t at = n <= 75 ? 1225 + 31 * static_cast<std::size_t>(n)
                                   : 11769 + 31 * static_cast<std::size_t>(n);
    // Marks the length byte and the characters in use. An empty name marks its length byte alone,
    // so the 30 bytes after it still have to be filler.
    for (std::size_t i = at; i <= at + cfg[at]; ++i) named[i] = true;
    named[n <= 75 ? 3581 + static_cast<std::size_t>(n) : 18699 + static_cast<std::size_t>(n)] = true;
  }
  for (std::size_t i = 0; i < cfg.size(); ++i) {
    if (!named[i]) {
      // An ASSERT, so that a stretch of zeros reports its first offset and not every byte in it.
      ASSERT_NE(cfg[i], 0) << "offset " << i;
    }
  }
}

TEST(BoardGen, ConfigurationCutToSize) {
  ScratchDir dir;
  boardgen::Board board = TinyBoard();
  // One byte less than the record. The cut applies to the finished file, so the 17 extra bytes of
  // the tiny board are gone as well.
  board.configTruncateTo = 19933;
  ASSERT_TRUE(boardgen::WriteBoard(board, dir.path()));
  EXPECT_EQ(fs::file_size(boardgen::ConfigPath(board, dir.path())), 19933u);
}

TEST(BoardGen, Real6OfTheTextOffset) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  // To work out a row, take 70000 = 65536 + 4464. The power is 16, so the exponent is 129 + 16 =
  // 0x91; the rest, 4464, moved left by 39 - 16 = 23 is 0x08B8000000, written lowest byte first.
  const std::vector<Case> cases = {
      {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1, {0x81, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1000, {0x8A, 0x00, 0x00, 0x00, 0x00, 0x7A}},
      {70000, {0x91, 0x00, 0x00, 0x00, 0xB8, 0x08}},
      {2147483647, {0x9F, 0x00, 0xFE, 0xFF, 0xFF, 0x7F}},
      {2, {0x82, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {3, {0x82, 0x00, 0x00, 0x00, 0x00, 0x40}},
  };
  boardgen::Board board;
  board.conferences.resize(1);
  for (const Case& c : cases) {
    boardgen::Message m = MakeMessage(1, 1, "x");
    // With the override the header takes its length and offset from the message's own fields and
    // not from the text, so any offset can be encoded without a file of that size.
    m.overrideText = true;
    m.textLength = 0xABCD;
    m.textOffset = c.value;
    board.conferences[0].messages.push_back(m);
  }
  const Bytes headers = boardgen::EncodeMessageFile(board, 0);
  ASSERT_EQ(headers.size(), cases.size() * 62);
  for (std::size_t r = 0; r < cases.size(); ++r) {
    // The offset fills the last six bytes of the 62-byte header, 56 to 61, right after the
    // two-byte length at 54.
    const Bytes got(headers.begin() + static_cast<std::ptrdiff_t>(62 * r + 56),
                    headers.begin() + static_cast<std::ptrdiff_t>(62 * r + 62));
    EXPECT_EQ(got, cases[r].bytes) << "value " << cases[r].value;
    EXPECT_EQ(U16(headers, 62 * r + 54), 0xABCDu);
  }
}

TEST(BoardGen, ConferenceFilesAtTheirOffsets) {
  ScratchDir dir;
  const boardgen::Board board = TinyBoard();
  ASSERT_TRUE(boardgen::WriteBoard(board, dir.path()));
  const fs::path main = dir.path() / "Bbs" / "Taldor";

  for (int n : {0, 1, 2}) {
    const auto& conference = board.conferences[static_cast<std::size_t>(n)];
    // Putting a zero in front is right only for one-digit conferences, which is all this loop
    // visits.
    const std::string ext = "0" + std::to_string(n);
    const Bytes index = ReadFile(main / ("MINDEX." + ext));
    const Bytes headers = ReadFile(main / ("MESSAGE." + ext));
    const Bytes text = ReadFile(main / ("MTEXT." + ext));
    const std::size_t count = conference.messages.size();
    ASSERT_EQ(index.size(), 2 * (count + conference.extraIndexRecords) + conference.mindexTailBytes);
    ASSERT_EQ(headers.size(), 62 * count + conference.messageTailBytes);

    std::size_t textBytes = 0;
    std::vector<std::uint64_t> offsets;
    for (std::size_t r = 0; r < count; ++r) {
      const auto& m = conference.messages[r];
      const std::size_t h = 62 * r;
      EXPECT_EQ(U16(index, 2 * r), m.number);
      EXPECT_EQ(U16(headers, h + 0), m.number);
      EXPECT_EQ(headers[h + 2], m.status);
      EXPECT_EQ(U16(headers, h + 4), m.firstUserRef);
      EXPECT_EQ(U16(headers, h + 6), m.secondUserRef);
      EXPECT_EQ(headers[h + 39], m.year);
      EXPECT_EQ(headers[h + 40], m.month);
      EXPECT_EQ(headers[h + 41], m.day);
      EXPECT_EQ(U16(headers, h + 54), m.text.size());
      const std::uint64_t offset = Real6Value(headers, h + 56);
      offsets.push_back(offset);
      // Must stop the test when it fails: the iterators built next would otherwise point past the
      // end of the text file.
      ASSERT_LE(offset + m.text.size(), text.size());
      EXPECT_EQ(Bytes(text.begin() + static_cast<std::ptrdiff_t>(offset),
                      text.begin() + static_cast<std::ptrdiff_t>(offset + m.text.size())),
                m.text);
      // Samples of header bytes that lie outside the fields checked above; they hold non-zero
      // filler.
      for (std::size_t i : {3, 8, 38, 42, 53}) EXPECT_NE(headers[h + i], 0) << "offset " << i;
      textBytes += m.text.size();
    }
    switch (conference.layout) {
      case boardgen::TextLayout::InOrder:
        EXPECT_EQ(text.size(), textBytes);
        // "alpha" is 5 bytes long, so "beta" starts at 5.
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 5}));
        break;
      case boardgen::TextLayout::Reversed:
        EXPECT_EQ(text.size(), textBytes);
        // The last message is laid down first: "three" at 0, "two2" at 5 and "one" at 5 + 4 = 9.
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{9, 5, 0}));
        break;
      case boardgen::TextLayout::WithGaps:
        EXPECT_GT(offsets[0], 0u);
        // The text between the two is empty, so any distance beyond the 5 bytes of "first" is gap.
        // The next check does the same for the bytes after the 6 of "third!".
        EXPECT_GT(offsets[2], offsets[0] + 5);
        EXPECT_GT(text.size(), offsets[2] + 6);
        for (std::size_t i = 0; i < offsets[0]; ++i) EXPECT_NE(text[i], 0);
        break;
    }
  }
  // Conference 1: the extra index records go on from the last number, then
  // one filler byte; the header tail is filler too.
  const Bytes index1 = ReadFile(main / "MINDEX.01");
  // Messages 10 and 11 fill the first four bytes, so the extra records start at 4 and go on with
  // 12 and 13.
  EXPECT_EQ(U16(index1, 4), 12u);
  EXPECT_EQ(U16(index1, 6), 13u);
  EXPECT_NE(index1[8], 0);
  const Bytes headers1 = ReadFile(main / "MESSAGE.01");
  // Two headers of 62 bytes end at 124; the 30 tail bytes start there.
  for (std::size_t i = 124; i < headers1.size(); ++i) EXPECT_NE(headers1[i], 0);

  // Conferences without files get none; names past them live only in the
  // configuration.
  EXPECT_FALSE(fs::exists(main / "MINDEX.03"));
  EXPECT_FALSE(fs::exists(main / "MESSAGE.75"));
  // Builds a path without needing an entry or a file for the conference: 225 is far past the 77
  // entries here. Three digits stay as they are, and 10 gets no leading zero.
  EXPECT_EQ(boardgen::ConferenceFilePath(board, dir.path(), "MTEXT.", 225), main / "MTEXT.225");
  EXPECT_EQ(boardgen::ConferenceFilePath(board, dir.path(), "MTEXT.", 10), main / "MTEXT.10");
}

TEST(BoardGen, UsersAndFileDirectoryAtTheirOffsets) {
  ScratchDir dir;
  boardgen::Board board = TinyBoard();
  ASSERT_TRUE(boardgen::WriteBoard(board, dir.path()));
  const fs::path main = dir.path() / "Bbs" / "Taldor";

  const Bytes users = ReadFile(main / "USERS.DAT");
  ASSERT_EQ(users.size(), 2 * 1024u + 60u);
  EXPECT_EQ(Text(users, 0), "Sysop");
  EXPECT_EQ(users[275], 0);
  // The last-read entry of conference n starts at 349 + 3 * (n - 1): 349 for 1, 352 for 2 and 1021
  // for 225. Two bytes hold the number and the third is filler.
  EXPECT_EQ(U16(users, 349), 11u);
  EXPECT_EQ(U16(users, 1021), 0xBEEFu);
  EXPECT_EQ(U16(users, 352), 0u);
  EXPECT_NE(users[351], 0);   // third byte of a 3-byte step
  EXPECT_NE(users[1023], 0);
  EXPECT_NE(users[6], 0);     // past the name's length
  EXPECT_EQ(Text(users, 1024), "*killedstatistics*");
  EXPECT_EQ(users[1024 + 275], 0xFF);

  const Bytes fildir = ReadFile(main / "FILDIR");
  ASSERT_EQ(fildir.size(), 2 * 256u + 255u);
  EXPECT_EQ(U16(fildir, 125), 7u);
  EXPECT_EQ(U16(fildir, 127), 1u);
  EXPECT_EQ(fildir[141], 0x5A);
  EXPECT_EQ(U16(fildir, 256 + 125), 0x0102u);
  EXPECT_EQ(U16(fildir, 256 + 127), 0xFFFFu);
  EXPECT_EQ(fildir[256 + 141], 0);
  // The neighbours of the mark byte at 141 are filler, so a mark written one byte off would be
  // noticed.
  EXPECT_NE(fildir[140], 0);
  EXPECT_NE(fildir[142], 0);

  ScratchDir bare;
  // Each switch leaves out one file; the configuration is written regardless.
  board.writeUsers = false;
  board.writeFileDir = false;
  ASSERT_TRUE(boardgen::WriteBoard(board, bare.path()));
  EXPECT_FALSE(fs::exists(boardgen::UsersPath(board, bare.path())));
  EXPECT_FALSE(fs::exists(boardgen::FileDirPath(board, bare.path())));
  EXPECT_TRUE(fs::exists(boardgen::ConfigPath(board, bare.path())));
}

// Every file of a board: its name under the main directory and its bytes.
std::vector<std::pair<std::string, Bytes>> BoardFiles(const fs::path& main) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::directory_iterator(main)) {
    files.emplace_back(entry.path().filename().string(), ReadFile(entry.path()));
  }
  // A directory is listed in no particular order, so the files are sorted by name to make two
  // lists comparable.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(BoardGen, SameSeedSameBytes) {
  boardgen::SampleOptions options;
  options.seed = 7;
  options.conferences = 5;
  options.messagesPerConference = 40;
  options.users = 30;
  options.killedUsers = 12;
  options.fileDirRecords = 20;
  options.numberGapEvery = 5;
  options.lastDate = "030630";
  ScratchDir a, b, c;
  const boardgen::Board board = boardgen::MakeSampleBoard(options);
  ASSERT_TRUE(boardgen::WriteBoard(board, a.path()));
  ASSERT_TRUE(boardgen::WriteBoard(boardgen::MakeSampleBoard(options), b.path()));
  const auto filesA = BoardFiles(boardgen::MainDirectoryPath(board, a.path()));
  const auto filesB = BoardFiles(boardgen::MainDirectoryPath(board, b.path()));
  // One configuration, three files for each of conferences 0 to 5, then USERS.DAT and FILDIR: 21
  // files.
  ASSERT_EQ(filesA.size(), 1u + 3u * 6u + 2u);
  EXPECT_EQ(filesA, filesB);

  // The in-memory encoders give what was written.
  for (const auto& [name, bytes] : filesA) {
    // One file of each kind is enough here, taken from different conferences; the others are
    // passed over.
    Bytes expected;
    if (name == "MTEXT.03") expected = boardgen::EncodeTextFile(board, 3);
    else if (name == "MESSAGE.00") expected = boardgen::EncodeMessageFile(board, 0);
    else if (name == "MINDEX.05") expected = boardgen::EncodeIndexFile(board, 5);
    else if (name == "USERS.DAT") expected = boardgen::EncodeUsersFile(board);
    else if (name == "FILDIR") expected = boardgen::EncodeFileDirFile(board);
    else if (name == "TALDOR.CFG") expected = boardgen::EncodeConfigFile(board);
    else continue;
    EXPECT_EQ(bytes, expected) << name;
  }

  options.seed = 8;
  ASSERT_TRUE(boardgen::WriteBoard(boardgen::MakeSampleBoard(options), c.path()));
  // The directory is looked up with the first board, so this relies on the main directory being
  // the same for both seeds.
  EXPECT_NE(filesA, BoardFiles(boardgen::MainDirectoryPath(board, c.path())));
}

TEST(BoardGen, SampleBoardIsInPostingOrder) {
  boardgen::SampleOptions options;
  options.seed = 3;
  options.conferences = 9;
  options.messagesPerConference = 300;
  options.numberGapEvery = 7;
  options.firstDate = "981120";
  options.lastDate = "020315";
  options.minTextBytes = 10;
  options.maxTextBytes = 300;
  options.users = 60;
  options.killedUsers = 15;
  const boardgen::Board board = boardgen::MakeSampleBoard(options);
  ASSERT_EQ(board.conferenceCount, 9);
  // Asking for 9 conferences gives 10 entries, because conference 0 comes on top of the count.
  ASSERT_EQ(board.conferences.size(), 10u);

  bool gapSeen = false, emptyText = false, twoDigit2000 = false, since1900 = false;
  // Indexed by the layout's enum value, so it needs one element for each layout; a fourth layout
  // would need a longer vector.
  std::vector<bool> layouts(3, false);
  for (std::size_t c = 0; c < board.conferences.size(); ++c) {
    const auto& conference = board.conferences[c];
    // Of the ten conferences, 4 and 8 carry the 0x40 option; 0 is left out although it divides by
    // 4.
    EXPECT_EQ((conference.options & 0x40) != 0, c > 0 && c % 4 == 0) << c;
    EXPECT_LE(conference.name.size(), 30u);
    layouts[static_cast<std::size_t>(conference.layout)] = true;
    ASSERT_EQ(conference.messages.size(), 300u);
    long previous = 0;
    for (std::size_t r = 0; r < conference.messages.size(); ++r) {
      const auto& m = conference.messages[r];
      // A year byte from 84 up counts from 1900 and a smaller one from 2000, so 2001 may be stored
      // as 101 or as 1.
      const int year = m.year >= 100 ? 1900 + m.year : m.year >= 84 ? 1900 + m.year : 2000 + m.year;
      const long key = year * 10000L + m.month * 100L + m.day;
      EXPECT_GE(key, 19981120L);
      EXPECT_LE(key, 20020315L);
      // Several messages may share a day, so dates may repeat but not go back, while the numbers
      // below must rise strictly.
      EXPECT_GE(key, previous);
      previous = key;
      // The conditional picks which of the two flags is set, so the sample has to contain both
      // ways of storing a year from 2000 on.
      if (year >= 2000) (m.year >= 100 ? since1900 : twoDigit2000) = true;
      if (r > 0) {
        EXPECT_GT(m.number, conference.messages[r - 1].number);
        if (m.number > conference.messages[r - 1].number + 1) gapSeen = true;
      }
      EXPECT_LE(m.text.size(), 300u);
      // An empty text is allowed despite the minimum of 10 bytes, which applies to texts that have
      // content.
      if (m.text.empty()) emptyText = true; else EXPECT_GE(m.text.size(), 10u);
    }
  }
  EXPECT_TRUE(gapSeen);
  EXPECT_TRUE(emptyText);
  EXPECT_TRUE(twoDigit2000);
  EXPECT_TRUE(since1900);
  EXPECT_EQ(layouts, std::vector<bool>(3, true));

  // Killed users (and the special account) are referenced from headers and
  // from the file directory; last-read pointers fall on all sides of a range.
  ASSERT_EQ(board.users.size(), 60u);
  std::vector<bool> killed(board.users.size(), false);
  int killedCount = 0, specialCount = 0;
  for (std::size_t u = 0; u < board.users.size(); ++u) {
    const auto& user = board.users[u];
    if (user.name == "*killedstatistics*") {
      ++specialCount;
      // The special account carries a killed mark too but is counted apart, so the 15 killed users
      // asked for do not include it.
      EXPECT_NE(user.killedMark, 0);
    } else if (user.killedMark != 0) {
      killed[u] = true;
      ++killedCount;
    }
  }
  EXPECT_EQ(specialCount, 1);
  EXPECT_EQ(killedCount, 15);
  EXPECT_FALSE(killed[0]);
  int killedInHeaders = 0, killedInFileDir = 0;
  for (const auto& conference : board.conferences) {
    for (const auto& m : conference.messages) {
      // The references are used as positions in the user list, and at() throws on one outside it,
      // so this also checks that each reference names an existing user.
      killedInHeaders += killed.at(m.firstUserRef) + killed.at(m.secondUserRef);
    }
  }
  for (const auto& entry : board.fileDir) {
    killedInFileDir += killed.at(entry.firstUserRef) + killed.at(entry.secondUserRef);
  }
  EXPECT_GT(killedInHeaders, 0);
  EXPECT_GT(killedInFileDir, 0);

  const auto& messages = board.conferences[3].messages;
  bool zero = false, below = false, inside = false, above = false;
  for (const auto& user : board.users) {
    const unsigned lastRead = user.lastRead[3];
    zero |= lastRead == 0;
    below |= lastRead > 0 && lastRead < messages.front().number;
    inside |= lastRead >= messages.front().number && lastRead <= messages.back().number;
    above |= lastRead > messages.back().number;
  }
  EXPECT_TRUE(zero && inside && above);
  // When the first message is number 1, no pointer above 0 can lie below it, so that case is then
  // not required.
  EXPECT_TRUE(below || messages.front().number == 1);
}

}  // namespace

TEST(BoardGen, LongTextsRepeatTheirOwnStartAndLeaveOtherBoardsAlone) {
  boardgen::SampleOptions options;
  options.seed = 5;
  options.conferences = 3;
  options.messagesPerConference = 200;
  options.minTextBytes = 10;
  options.maxTextBytes = 100;
  // Made before the long-text options are set, so both boards share the seed and everything else.
  const boardgen::Board plain = boardgen::MakeSampleBoard(options);
  options.longTextEvery = 4;
  options.longTextMaxBytes = 5000;
  const boardgen::Board mixed = boardgen::MakeSampleBoard(options);
  std::size_t lengthened = 0, total = 0;
  for (std::size_t c = 0; c < plain.conferences.size(); ++c) {
    for (std::size_t r = 0; r < plain.conferences[c].messages.size(); ++r) {
      const auto& before = plain.conferences[c].messages[r].text;
      const auto& after = mixed.conferences[c].messages[r].text;
      ++total;
      if (before == after) continue;
      ++lengthened;
      // An empty text must stay empty; this also keeps the remainder below from dividing by zero.
      ASSERT_FALSE(before.empty());
      EXPECT_GE(after.size(), 100u);
      EXPECT_LE(after.size(), 5000u);
      // The longer text is the old one over and over, cut at any point: with 10 bytes before, byte
      // 23 after equals byte 3 before.
      for (std::size_t k = 0; k < after.size(); ++k) ASSERT_EQ(after[k], before[k % before.size()]) << k;
    }
  }
  // About one in four, seeded: neither none nor all.
  EXPECT_GT(lengthened, total / 8);
  // The wide bounds leave room for the seed's choices and for empty texts, which are not
  // lengthened: of 800 messages, more than 100 and fewer than 400 must change.
  EXPECT_LT(lengthened, total / 2);
  // The rest of the board is what it was without long texts.
  EXPECT_EQ(boardgen::EncodeUsersFile(plain), boardgen::EncodeUsersFile(mixed));
  // The message numbers must match as well, so choosing the long texts may not disturb the other
  // choices drawn from the seed.
  EXPECT_EQ(boardgen::EncodeIndexFile(plain, 1), boardgen::EncodeIndexFile(mixed, 1));
}
