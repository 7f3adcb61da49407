// molvarin's packing and last-read update, run as a whole program on
// generated boards: every file after the run is compared byte for byte with
// what the test computes from the board it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "board_bytes.h"
#include "board_drive.h"
#include "boardgen.h"
#include "run_program.h"
#include "screens.h"

namespace {

namespace fs = std::filesystem;
using boardgen::Conference;
using boardgen::Message;
using screens::molvarin::kEnding;
using screens::molvarin::kIndent;
using screens::molvarin::PackingLine;
using testing_support::BoardDrive;
using testing_support::Bytes;
using testing_support::ConferenceBytes;
using testing_support::FromReal6;
using testing_support::Original;
using testing_support::Packed;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::Text;
using testing_support::WriteFile;

// Shown on the screen once packing is done, followed by one dot for each number raised; the log
// never carries it.
const std::string kUsersLine = "Now, wait while I update all your users!\r\n";
const std::string kError4 = screens::molvarin::ErrorScreen(4, screens::molvarin::kError4Lines);

// The tests' Real6: boardgen's encoder and board_bytes.h's decoder.
TEST(PackingTestSelf, OwnReal6MatchesTheKnownEncodings) {
  // Byte 0 is the exponent biased by 129, and the last byte holds the top of the fraction, its
  // high bit being the sign. 1000 is 512 * 1.953125: the exponent is 9 + 129 = 0x8A and the
  // fraction 0.953125 * 128 = 0x7A.
  const std::pair<std::uint32_t, std::array<std::uint8_t, 6>> known[] = {
      {0, {0, 0, 0, 0, 0, 0}},
      {1, {0x81, 0, 0, 0, 0, 0}},
      {1000, {0x8A, 0, 0, 0, 0, 0x7A}},
      {70000, {0x91, 0, 0, 0, 0xB8, 0x08}},
      {2147483647, {0x9F, 0x00, 0xFE, 0xFF, 0xFF, 0x7F}}};
  for (const auto& [value, bytes] : known) {
    // Both directions are checked, since the expected files of the other tests rest on this
    // encoder and decoder.
    EXPECT_EQ(boardgen::EncodeReal6(value), bytes) << value;
    EXPECT_EQ(FromReal6(bytes.data()), value) << value;
  }
}

// count messages numbered from first, with texts of mixed lengths (some empty).
std::vector<Message> Messages(int conference, int count, int first = 1) {
  // Every message is dated the 15th of a month in 1995, so a rule of D960101 finds none new
  // enough; the tests that use that rule depend on it.
  std::vector<Message> messages(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    Message& m = messages[static_cast<std::size_t>(r)];
    m.number = static_cast<std::uint16_t>(first + r);
    m.year = 95;
    m.month = static_cast<std::uint8_t>(1 + r % 12);
    m.day = 15;
    // Records 0, 37, 74 and so on have no text; the others run from 5 to 94 bytes, so neighbouring
    // texts differ in length and a wrong offset shows up in the comparison.
    m.text = Text(conference, r, r % 37 == 0 ? 0 : static_cast<std::size_t>(5 + (r * 17) % 90));
  }
  return messages;
}

// The drive directory is made at once, because SmallDisk needs it as a mount point before the
// board is written.
struct Drive : BoardDrive {
  Drive() : BoardDrive(41) { fs::create_directories(drive); }
};

// Compares the three files of conference c with the expected bytes. The checks don't stop the
// test, so one failure still reports the state of the other two files.
void ExpectFiles(Drive& d, int c, const ConferenceBytes& expected) {
  SCOPED_TRACE("conference " + std::to_string(c));
  EXPECT_EQ(ReadFile(d.File("MINDEX.", c)), expected.index());
  EXPECT_EQ(ReadFile(d.File("MESSAGE.", c)), expected.headers());
  EXPECT_EQ(ReadFile(d.File("MTEXT.", c)), expected.texts());
}

// Sorted, because a directory is listed in no fixed order and the callers compare the lists before
// and after a run.
std::vector<std::string> FileNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RegexEscape(const std::string& text) {
  // Matches each character that has a meaning in a regular expression; the replacement puts a
  // backslash before it, so "MINDEX.05" becomes "MINDEX\.05" and its dot matches only a dot.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The lines of one packed conference, its KB figure in any whole number.
std::string ConferenceLinesPattern(const std::string& name, const std::string& e) {
  // Only the fixed text is escaped; the KB figure is appended as a live expression, with an
  // optional minus sign.
  return RegexEscape(PackingLine(name) + kIndent + "Making security backups\r\n" +
                     kIndent + "Packing MINDEX." + e + "\r\n" + kIndent + "Packing MESSAGE." + e +
                     " & MTEXT." + e + "\r\n" + kIndent + "Removing backup files\r\n" + kIndent) +
         "-?[0-9]+ KB freed\r\n";
}
// Already a regular expression, so it is joined to the others as it is and must not go through
// RegexEscape.
const std::string kTotalPattern = "\r\n-?[0-9]+ KB freed for all conferences\r\n\r\n";

// Gives what follows the first occurrence of from. When from is missing, the result is a text that
// can't match the expected screen and that names the missing piece in the failure message.
std::string Tail(const std::string& text, const std::string& from) {
  std::size_t at = text.find(from);
  return at == std::string::npos ? "(missing " + from + ")" : text.substr(at + from.size());
}

// Conferences of every shape, packed with a limit of 1000 (d = index records - 1000).
struct PackingBoard {
  Drive d;
  std::vector<int> selected;
  // Indexed by conference and left 0 for those not selected. A delete count d drops records 0 to
  // d, which is d + 1 of them: 1500 index records give d = 500 and leave 999.
  std::vector<std::uint64_t> deleteCount = std::vector<std::uint64_t>(12, 0);

  // Builds the board in memory, writes it, then cuts one index short. The delete counts are taken
  // from the files last, so that they see the shortened index.
  PackingBoard() {
    boardgen::Board& b = d.board;
    b.conferences.resize(12);
    // Returns a reference into b.conferences. It stays valid because the vector got its full size
    // above and doesn't grow again. Numbers start at 1 + 3 * c, so a record's position and its
    // message number differ.
    auto make = [&](int c, const char* name, int count) -> Conference& {
      Conference& conference = b.conferences[static_cast<std::size_t>(c)];
      conference.name = name;
      conference.messages = Messages(c, count, 1 + 3 * c);
      return conference;
    };
    // Has as many messages as conference 1, yet the test expects it untouched.
    make(0, "Conference zero", 1500);
    make(1, "In order", 1500);
    make(2, "Reversed", 1200).layout = boardgen::TextLayout::Reversed;
    // Long enough to be packed under the limit of 1000; its options are what keep it out.
    make(3, "With gaps", 1300).layout = boardgen::TextLayout::WithGaps;
    make(4, "Excluded", 1500).options = 0x40;
    {
      Conference& c = make(5, "Shared and dropped texts", 1100);
      c.layout = boardgen::TextLayout::WithGaps;
      // The offsets are taken before any override is set, so they are the places where the
      // generator puts each message's own text.
      boardgen::TextPlacement place = boardgen::PlaceTexts(b, 5);
      // With 1100 records d is 100, so records 0 to 100 go and 101 is the first one kept; only
      // kept headers are redirected.
      for (std::size_t r = 101; r < 1100; ++r) {
        Message& m = b.conferences[5].messages[r];
        std::size_t source = r;
        // Headers 600 and 601 both point at text 601, 602 and 603 at text 603, and so on. The
        // bound on r + 1 keeps the source inside the conference.
        if (r >= 600 && r % 2 == 0 && r + 1 < 1100) source = r + 1;  // two headers, one text
        // Record 102 takes the text of record 1 and record 198 that of record 97: the owners are
        // dropped, but their texts are still needed by a kept header.
        if (r < 200 && r % 3 == 0) source = r - 101;                  // the text of a dropped message
        m.overrideText = true;
        m.textOffset = place.offsets[source];
        m.textLength = static_cast<std::uint16_t>(b.conferences[5].messages[source].text.size());
      }
      // A text of length 0 far past the end of the file.
      b.conferences[5].messages[700].textLength = 0;
      // The largest position a run accepts here, one below the 2^31 that ends another test with
      // 207. With a length of 0 nothing has to be read there, so the pack must still succeed.
      b.conferences[5].messages[700].textOffset = 0x7FFFFFFF;
    }
    // Under the limit of 1000, so there is nothing to drop.
    make(6, "Not selected", 900);
    {
      // 1010 records give d = 10, so the seven long texts at 11 to 17 are the first ones kept,
      // while record 5 below is dropped with its 50000 bytes.
      Conference& c = make(7, "Long texts", 1010);
      // Lengths just below, at and just above 41000, an empty text between long ones, and 65535,
      // the most a 16-bit length can hold.
      const std::size_t lengths[] = {60000, 41000, 41001, 0, 40999, 65535, 3};
      for (std::size_t i = 0; i < 7; ++i) c.messages[11 + i].text = Text(7, static_cast<int>(11 + i), lengths[i]);
      c.messages[5].text = Text(7, 5, 50000);  // dropped
    }
    {
      Conference& c = make(8, "Headers all dropped", 1001);
      // The drop of 1002 records goes past all 1001 headers, yet leaves 2001 - 1002 = 999 index
      // records.
      c.extraIndexRecords = 1000;  // 2001 index records: d = 1001 passes the headers' end
      // Half an index record at the end of the file. Dividing the file size by 2 ignores it, and
      // the packed index has to come out without it.
      c.mindexTailBytes = 1;
    }
    // Its index is cut to 1200 records after the write, so d is 200 and not 500: 999 index records
    // stay, but 1500 - 201 = 1299 headers.
    make(9, "Index shorter than headers", 1500);
    make(10, "Last selected", 1001).messages[1000].number = 2000;  // one gap: d = 1
    // Numbers run from 0 to 11 but the count is 10, so this one must be left alone although it is
    // long enough to pack.
    make(11, "Above the count", 1500);
    b.conferenceCount = 10;
    b.users.resize(4);
    b.fileDir.assign(3, boardgen::FileDirEntry{});
    d.Write();
    // 1200 index records under 1500 headers.
    fs::resize_file(d.File("MINDEX.", 9), 1200 * 2);
    selected = {1, 2, 3, 5, 7, 8, 9, 10};
    // Worked out from the index size on disk, not from the number of messages, because conferences
    // 8 and 9 have index files that don't match their headers.
    for (int c : selected) deleteCount[static_cast<std::size_t>(c)] = fs::file_size(d.File("MINDEX.", c)) / 2 - 1000;
  }
};

// Runs the whole board once with a limit of 1000 and checks in turn the conference files, the
// directory listing, the other board files, the screen and the log.
TEST(Packing, EveryFileIsTheKeptTailWithItsTextsEndToEnd) {
  PackingBoard p;
  Drive& d = p.d;
  std::vector<ConferenceBytes> before;
  // The bytes are read back from disk because the board in memory knows nothing of the index cut
  // short for conference 9.
  for (int c = 0; c < 12; ++c) {
    ConferenceBytes files{{ReadFile(d.File("MINDEX.", c)), ReadFile(d.File("MESSAGE.", c)),
                           ReadFile(d.File("MTEXT.", c))}};
    before.push_back(files);
  }
  const std::vector<std::string> namesBefore = FileNames(d.Main());
  RunResult r = d.Run({"1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;

  for (int c = 0; c < 12; ++c) {
    std::uint64_t dc = p.deleteCount[static_cast<std::size_t>(c)];
    bool packed = std::find(p.selected.begin(), p.selected.end(), c) != p.selected.end();
    // Conferences that weren't selected are compared with their old bytes, so a stray write to one
    // of them fails as well.
    ExpectFiles(d, c, packed ? Packed(before[static_cast<std::size_t>(c)], dc) : before[static_cast<std::size_t>(c)]);
  }
  // The shapes the board was built for.
  EXPECT_EQ(fs::file_size(d.File("MESSAGE.", 8)), 0u);
  EXPECT_EQ(fs::file_size(d.File("MTEXT.", 8)), 0u);
  // 2001 index records less the 1002 dropped, at two bytes each.
  EXPECT_EQ(fs::file_size(d.File("MINDEX.", 8)), 999u * 2);
  // 62 bytes a header; the index of 1200 records sets the drop at 201 of the 1500 headers.
  EXPECT_EQ(fs::file_size(d.File("MESSAGE.", 9)), 1299u * 62);
  // The sum of the long texts of records 11 to 17; the short texts that follow make the file
  // larger still.
  EXPECT_GT(fs::file_size(d.File("MTEXT.", 7)), 60000u + 41000 + 41001 + 40999 + 65535);
  // No backup is left, nothing else appeared.
  EXPECT_EQ(FileNames(d.Main()), namesBefore);
  // Configuration, users (all last-read 0) and file directory pass through.
  EXPECT_EQ(ReadFile(boardgen::ConfigPath(d.board, d.drive)), Bytes(boardgen::EncodeConfigFile(d.board)));
  EXPECT_EQ(ReadFile(boardgen::UsersPath(d.board, d.drive)), Bytes(boardgen::EncodeUsersFile(d.board)));
  EXPECT_EQ(ReadFile(boardgen::FileDirPath(d.board, d.drive)), Bytes(boardgen::EncodeFileDirFile(d.board)));

  // The conferences must appear in ascending order. The whole rest of the screen has to match, so
  // an extra line, or a dot after the users' line, fails the test.
  std::string lines;
  for (int c : p.selected)
    lines += ConferenceLinesPattern(d.board.conferences[static_cast<std::size_t>(c)].name, boardgen::ConferenceExtension(c));
  std::string screen = Tail(r.output, screens::molvarin::kPrompt);
  EXPECT_TRUE(std::regex_match(screen, std::regex(lines + kTotalPattern + RegexEscape(kUsersLine + "\r\n" + kEnding))))
      << screen;
  // The log has the same lines, without the prompt and the users' line.
  std::string log = d.Log();
  // Skips the analysis table: from the last run of 59 such bytes, the first blank line ends the
  // table, and all that follows must be the packing lines.
  std::string logTail = log.substr(log.rfind(std::string(59, '\xC4')));
  std::size_t tableEnd = logTail.find("\r\n\r\n");
  ASSERT_NE(tableEnd, std::string::npos);
  EXPECT_TRUE(std::regex_match(logTail.substr(tableEnd + 4), std::regex(lines + kTotalPattern + RegexEscape(kEnding))))
      << logTail;
}

// Records 0 to 1498 are dropped while the index holds only 1000, so nothing of it is left. One of
// the 1500 headers stays, which is the 62 bytes expected below.
TEST(Packing, AnIndexEndingBeforeTheFirstKeptRecordGivesAnEmptyIndex) {
  Drive d;
  d.board.conferences.resize(2);
  d.board.conferences[1].messages = Messages(1, 1500);  // all before 960101: d = 1498
  d.board.conferenceCount = 1;
  d.Write();
  fs::resize_file(d.File("MINDEX.", 1), 1000 * 2);
  ConferenceBytes before{{ReadFile(d.File("MINDEX.", 1)), ReadFile(d.File("MESSAGE.", 1)),
                          ReadFile(d.File("MTEXT.", 1))}};
  RunResult r = d.Run({"D960101"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ConferenceBytes expected = Packed(before, 1498);
  EXPECT_EQ(expected.index(), "");
  EXPECT_EQ(expected.headers().size(), 62u);
  ExpectFiles(d, 1, expected);
  EXPECT_FALSE(fs::exists(d.Main() / "PACK_MI.01"));
}

// The position is one more than the 0x7FFFFFFF that a run accepts for an empty text. Record 900
// lies beyond the drop of 501, so its header is a kept one and gets checked.
TEST(Packing, ATextPositionTooLargeEndsWith207AndOneLineOnStandardError) {
  Drive d;
  d.board.conferences.resize(2);
  d.board.conferences[1].messages = Messages(1, 1500);
  Message& big = d.board.conferences[1].messages[900];
  big.overrideText = true;
  big.textLength = 5;
  big.textOffset = 0x80000000u;  // 2^31: exponent 160
  d.board.conferenceCount = 1;
  d.Write();
  RunResult r = d.Run({"1000"});
  EXPECT_EQ(r.exitCode, 207);
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  // Records are counted from 0, as in the vector above; the space after the number keeps 9001 and
  // the like from matching.
  EXPECT_NE(r.errors.find("record 900 "), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find("MESSAGE.01"), std::string::npos) << r.errors;
  EXPECT_EQ(r.output.find("Error #"), std::string::npos);
  // Kept headers are checked before any rename: the files keep their names.
  ExpectFiles(d, 1, Original(d.board, 1));
  EXPECT_FALSE(fs::exists(d.Main() / "PACK_MI.01"));
}

// A backup left by an earlier run, of any of the three kinds and in any case,
// stops the run before its first rename, with every file as it was and the
// way to put it right on standard error.
// Refused in the analysis, before any conference file is opened, with the
// conference named for molvarin --recover.
TEST(PackingFailures, ABackupLeftByAnEarlierRunIsRefusedBeforeTheAnalysis) {
  // All six conferences have more than 1000 messages, and the leftover belongs to the fifth, so
  // the run has to refuse before it touches the four that come first. The lower-case name checks
  // that case is ignored.
  for (const char* leftover : {"PACK_MI.05", "PACK_ME.05", "pack_mt.05"}) {
    SCOPED_TRACE(leftover);
    Drive d;
    d.board.conferences.resize(7);
    for (int c = 1; c <= 6; ++c) {
      d.board.conferences[static_cast<std::size_t>(c)].name = "Conference " + std::to_string(c);
      d.board.conferences[static_cast<std::size_t>(c)].messages = Messages(c, 1100 + 10 * c);
    }
    d.board.conferenceCount = 6;
    d.board.users.resize(2);
    // This number would be raised if the update ran, so an unchanged users file shows that it
    // didn't.
    d.board.users[1].lastRead[1] = 1;
    d.Write();
    WriteFile(d.Main() / leftover, "left from an earlier run");
    RunResult r = d.Run({"1000"});
    EXPECT_EQ(r.exitCode, 1);
    for (int c = 1; c <= 6; ++c) ExpectFiles(d, c, Original(d.board, c));
    EXPECT_EQ(ReadFile(d.Main() / leftover), "left from an earlier run");
    EXPECT_EQ(ReadFile(boardgen::UsersPath(d.board, d.drive)), Bytes(boardgen::EncodeUsersFile(d.board)));
    // The error comes straight after the heading, without a line for any conference.
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::kAnalysisHeading +
                                   screens::molvarin::ErrorScreen(2, screens::molvarin::kError2Lines)))
        << r.output;
    EXPECT_TRUE(d.Log().ends_with(screens::molvarin::kError2Lines));
    // Compared whole: one line that names the conference and gives the exact command to run.
    EXPECT_EQ(r.errors, "molvarin: conference 5 (Conference 5) is left part way through a pack; run molvarin --recover " +
                            d.ConfigPath().string() + "\n");
  }
}

// A file the analysis read, changed in place while the operator is asked,
// its size kept and its modification time put back: only its change time
// tells, and the pack stops before its first rename.
TEST(PackingFailures, AByteChangedAtThePromptWithItsTimePutBackStopsThePack) {
  struct Case {
    const char* rule;
    const char* base;  // the file the rule's analysis reads
    std::size_t at;
  };
  // The count rule reads the index and the date rule the headers, so each case changes a byte in
  // the file its rule depends on: index record 700, or the fourth byte of header 900.
  for (const Case& test : {Case{"1000", "MINDEX.", 2 * 700}, Case{"D960101", "MESSAGE.", 62 * 900 + 3}}) {
    SCOPED_TRACE(test.base);
    Drive d;
    d.board.conferences.resize(2);
    d.board.conferences[1].messages = Messages(1, 1500);
    d.board.conferenceCount = 1;
    d.board.users.resize(2);
    d.board.users[1].lastRead[1] = 3;
    d.Write();
    const fs::path changed = d.File(test.base, 1);
    ConferenceBytes expected = Original(d.board, 1);
    // A reference into expected: flipping the bit here makes the changed file the expected one,
    // and the hook below writes that same byte to disk.
    std::string& bytes = expected.files[std::string(test.base) == "MINDEX." ? 0 : 1];
    bytes[test.at] = static_cast<char>(bytes[test.at] ^ 0x40);
    testing_support::RunOptions options = d.MolvarinOptions({test.rule}, "Y");
    options.inputAfter = screens::molvarin::kPrompt.substr(0, screens::molvarin::kPrompt.size() - 2);
    bool flipped = false;
    // Runs while molvarin waits for its answer, after the analysis and before the pack. If any
    // step fails, flipped stays false and the test stops at the assertion.
    options.beforeInput = [&] {
      struct stat before {};
      const int fd = ::open(changed.c_str(), O_RDWR);
      if (fd < 0 || ::fstat(fd, &before) != 0) return;
      const char byte = bytes[test.at];
      const timespec times[2] = {before.st_atim, before.st_mtim};
      // The times go back after the write, because the write itself moves the modification time.
      // Setting them moves the change time, which no call can put back.
      flipped = ::pwrite(fd, &byte, 1, static_cast<off_t>(test.at)) == 1 && ::futimens(fd, times) == 0;
      struct stat after {};
      // Confirms that size and modification time are what they were, so that a refusal can only
      // come from the change time.
      flipped = flipped && ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
      ::close(fd);
    };
    const RunResult r = testing_support::RunProgram(testing_support::MolvarinPath(), options);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with(kError4)) << r.output;
    EXPECT_NE(r.errors.find(changed.filename().string() + " changed since it was analysed"), std::string::npos) << r.errors;
    // Nothing renamed, packed or raised.
    ExpectFiles(d, 1, expected);
    for (const char* backup : {"PACK_MI.01", "PACK_ME.01", "PACK_MT.01"}) EXPECT_FALSE(fs::exists(d.Main() / backup));
    // User 1 had read up to 3, well below what a pack would have raised it to.
    EXPECT_EQ(ReadFile(d.Users()), Bytes(boardgen::EncodeUsersFile(d.board)));
  }
}

TEST(PackingFailures, ATextRunningPastTheEndOfItsFileIsErrorFourBeforeAnyRename) {
  Drive d;
  d.board.conferences.resize(2);
  d.board.conferences[1].name = "Broken";
  d.board.conferences[1].messages = Messages(1, 1500);
  d.board.conferenceCount = 1;
  d.Write();
  ConferenceBytes original = Original(d.board, 1);
  // The last header's text now runs one byte past the end of MTEXT.
  std::string headers = original.headers();
  std::size_t last = headers.size() - 62;
  // The text starts 10 bytes before the end of the file and is given a length of 11, so it ends
  // one byte past it. In a header the length is at bytes 54 and 55, low byte first, and the
  // position in the six bytes after it.
  std::array<std::uint8_t, 6> at = boardgen::EncodeReal6(static_cast<std::uint32_t>(original.texts().size() - 10));
  headers.replace(last + 56, 6, reinterpret_cast<const char*>(at.data()), 6);
  headers[last + 54] = 11;
  headers[last + 55] = 0;
  WriteFile(d.File("MESSAGE.", 1), headers);
  // The damaged header becomes the expected content: the run must leave it just as it found it.
  original.headers() = headers;
  RunResult r = d.Run({"1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + kError4)) << r.output;
  ExpectFiles(d, 1, original);
  EXPECT_FALSE(fs::exists(d.Main() / "PACK_MI.01"));
}

// A small file system of its own, taken down before the directory goes.
struct SmallDisk {
  fs::path where;
  bool mounted = false;
  // Mounting needs privileges; on failure mounted stays false and the caller skips the test.
  SmallDisk(const fs::path& path, std::uint64_t bytes) : where(path) {
    std::string options = "size=" + std::to_string(bytes);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount goes through even if something still has a file open there.
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
};

// A drive too small for a conference's new files stops the run before the
// renames; one with just that room (in whole blocks) packs.
TEST(PackingFailures, ADriveWithoutRoomForTheNewFilesIsErrorFourBeforeAnyRename) {
  // The same board runs twice, on a disk too small and on one just large enough, so the refusal
  // can be put down to the missing room alone.
  for (bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room" : "without room");
    Drive d;
    d.board.conferences.resize(2);
    d.board.conferences[1].name = "Big";
    d.board.conferences[1].messages = Messages(1, 4000);
    for (int r = 0; r < 4000; ++r)
      d.board.conferences[1].messages[static_cast<std::size_t>(r)].text = Text(1, r, 200 + r % 100);
    d.board.conferenceCount = 1;
    d.board.users.resize(2);
    d.board.users[1].lastRead[1] = 1;
    std::uint64_t boardBytes = 0;
    // Each file is rounded up to whole blocks of 4096, as tmpfs counts them: the index of 8000
    // bytes takes 8192.
    for (auto size : {boardgen::EncodeConfigFile(d.board).size(), boardgen::EncodeIndexFile(d.board, 1).size(),
                      boardgen::EncodeMessageFile(d.board, 1).size(), boardgen::EncodeTextFile(d.board, 1).size(),
                      boardgen::EncodeUsersFile(d.board).size(), boardgen::EncodeFileDirFile(d.board).size()})
      boardBytes += (size + 4095) / 4096 * 4096;
    ConferenceBytes original = Original(d.board, 1);
    // 3001 of the 4000 records go. The 999 left need 61938 bytes of headers and 249300 of texts,
    // far more than the 64 KB to spare in the small case.
    ConferenceBytes packed = Packed(original, 3000);
    std::uint64_t newBytes = 0;
    for (auto size : {packed.index().size(), packed.headers().size(), packed.texts().size()})
      newBytes += (size + 4095) / 4096 * 4096;
    // Without room: the kept 3000 texts (about 750 KB) don't fit.
    // The log and the directories take a few blocks of their own.
    const std::uint64_t size = room ? boardBytes + newBytes + 16 * 4096 : boardBytes + 64 * 1024;
    // Declared after d, so it is unmounted before d's directory is removed, and mounted before the
    // write, so the board lands on the small disk.
    SmallDisk disk(d.drive, size);
    if (!disk.mounted) GTEST_SKIP() << "a tmpfs could not be mounted (needs root): " << std::strerror(errno);
    d.Write();
    RunResult r = d.Run({"1000"});
    if (room) {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      ExpectFiles(d, 1, packed);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + kError4)) << r.output;
    EXPECT_NE(d.Log().find("FATAL DISK ERROR!"), std::string::npos);
    ExpectFiles(d, 1, original);
    EXPECT_FALSE(fs::exists(d.Main() / "PACK_MI.01"));
    EXPECT_EQ(ReadFile(boardgen::UsersPath(d.board, d.drive)), Bytes(boardgen::EncodeUsersFile(d.board)));
  }
}

// Conference 1 packs to deleteBelow 500, 3 to 400; 2 is not selected and 4 lies
// above the count.
struct LastReadBoard {
  Drive d;
  LastReadBoard() {
    boardgen::Board& b = d.board;
    b.conferences.resize(5);
    b.conferences[1].messages = Messages(1, 1500, 1);    // 1..1500
    b.conferences[2].messages = Messages(2, 900, 1);
    b.conferences[3].messages = Messages(3, 1300, 101);  // 101..1400
    b.conferences[4].messages = Messages(4, 1500, 1);
    b.conferenceCount = 3;
    // Bytes after the last user record, too few to make another one; the update has to leave them
    // as they are.
    b.usersTailBytes = 100;
  }
  // Takes pairs of conference and last-read number; all others stay 0. The returned reference
  // holds only until the next call, which may move the users.
  boardgen::User& Add(std::vector<std::pair<int, std::uint16_t>> lastRead) {
    boardgen::User user;
    user.name = "User " + std::to_string(d.board.users.size());
    for (auto [c, n] : lastRead) user.lastRead[static_cast<std::size_t>(c)] = n;
    d.board.users.push_back(user);
    return d.board.users.back();
  }
};

// Indexed by conference: the last number less 1000, so 1500 gives 500 and 1400 gives 400. The
// zeros stand for conferences that aren't packed.
const std::uint16_t kBelow[] = {0, 500, 0, 400};

// Each raised number of the board as the update must leave it.
int Raise(boardgen::Board& b) {
  // Changes the board in place and counts numbers, not users: a user raised in both conferences
  // counts twice, which is also how the dots are counted.
  int raised = 0;
  for (boardgen::User& user : b.users)
    for (int c : {1, 3})
      if (user.lastRead[static_cast<std::size_t>(c)] > 0 && user.lastRead[static_cast<std::size_t>(c)] < kBelow[c]) {
        user.lastRead[static_cast<std::size_t>(c)] = kBelow[c];
        ++raised;
      }
  return raised;
}

TEST(LastRead, NumbersBelowDeleteBelowRiseInSelectedConferencesOnly) {
  // Covers no numbers at all, numbers equal to the limit, just above and just below it, and
  // numbers in conferences that aren't packed, which must stay even at 1.
  LastReadBoard l;
  l.Add({});
  l.Add({{1, 500}, {3, 400}});
  l.Add({{1, 501}, {3, 65535}});
  l.Add({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {225, 1}});
  l.Add({{1, 499}});
  l.Add({{2, 3}, {4, 2}});
  l.Add({{3, 399}, {1, 2}});
  l.d.Write();
  RunResult r = l.d.Run({"1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  boardgen::Board expected = l.d.board;
  int raised = Raise(expected);
  // Two from the fourth user, one from the fifth and two from the last.
  EXPECT_EQ(raised, 5);
  EXPECT_EQ(ReadFile(boardgen::UsersPath(l.d.board, l.d.drive)), Bytes(boardgen::EncodeUsersFile(expected)));
  EXPECT_TRUE(r.output.ends_with(kUsersLine + std::string(static_cast<std::size_t>(raised), '.') + "\r\n" + kEnding))
      << r.output;
  EXPECT_EQ(l.d.Log().find("Now, wait"), std::string::npos);
}

TEST(LastRead, AConferenceThatTheDateRuleTurnedDownKeepsItsUsersNumbers) {
  LastReadBoard l;
  // The count rule alone would pack conference 2 (1600 index records) below 600;
  // with a date given its 900 headers keep it out.
  l.d.board.conferences[2].extraIndexRecords = 700;
  // Of these five numbers two rise: 1 to 1499 and 1398 to 1399. The second user's 1399 already
  // equals the limit, and both numbers in conference 2 stay.
  l.Add({{1, 1}, {2, 5}, {3, 1398}});
  l.Add({{2, 599}, {3, 1399}});
  l.d.Write();
  RunResult r = l.d.Run({"D960101", "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // All dated before 960101: the date rule keeps only the newest message.
  boardgen::Board expected = l.d.board;
  expected.users[0].lastRead[1] = expected.conferences[1].messages[1498].number;
  expected.users[0].lastRead[3] = expected.conferences[3].messages[1298].number;
  EXPECT_EQ(ReadFile(boardgen::UsersPath(l.d.board, l.d.drive)), Bytes(boardgen::EncodeUsersFile(expected)));
  EXPECT_TRUE(r.output.ends_with(kUsersLine + "..\r\n" + kEnding)) << r.output;
  ExpectFiles(l.d, 2, Original(l.d.board, 2));
}

TEST(LastRead, ARecordWithNothingToRaiseIsNotWrittenAndShowsNoDot) {
  LastReadBoard l;
  l.Add({});
  l.Add({{1, 500}, {2, 1}, {3, 401}, {4, 1}});
  l.d.Write();
  fs::path users = boardgen::UsersPath(l.d.board, l.d.drive);
  // An old modification time shows up a rewrite with the same bytes, which comparing the content
  // would miss.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(users, old);
  RunResult r = l.d.Run({"1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.output.ends_with(kUsersLine + "\r\n" + kEnding)) << r.output;
  EXPECT_EQ(ReadFile(users), Bytes(boardgen::EncodeUsersFile(l.d.board)));
  EXPECT_EQ(fs::last_write_time(users), old);

  // An empty file: the message line and an empty line.
  LastReadBoard e;
  e.d.board.usersTailBytes = 0;
  e.d.Write();
  r = e.d.Run({"1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.output.ends_with(kUsersLine + "\r\n" + kEnding)) << r.output;
  EXPECT_EQ(fs::file_size(boardgen::UsersPath(e.d.board, e.d.drive)), 0u);
}

TEST(LastRead, RecordsPast65536AreVisitedToo) {
  LastReadBoard l;
  // Users 65536 and 65539 lie beyond a 16-bit record number, which would wrap them round to 0 and
  // 3.
  l.d.board.users.resize(65540);
  l.d.board.users[3].lastRead[1] = 7;
  l.d.board.users[65536].lastRead[1] = 9;
  l.d.board.users[65539].lastRead[3] = 1;
  l.d.Write();
  RunResult r = l.d.Run({"1000"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  boardgen::Board expected = l.d.board;
  EXPECT_EQ(Raise(expected), 3);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two files of some 67 million
  // bytes.
  EXPECT_TRUE(ReadFile(boardgen::UsersPath(l.d.board, l.d.drive)) == Bytes(boardgen::EncodeUsersFile(expected)));
  EXPECT_TRUE(r.output.ends_with(kUsersLine + "...\r\n" + kEnding));
}

// The user file is checked with the conferences: held elsewhere, nothing is packed.
TEST(LastRead, AUsersFileHeldElsewhereIsErrorSixBeforeAnyPacking) {
  LastReadBoard l;
  l.Add({{1, 1}});
  l.d.Write();
  fs::path users = boardgen::UsersPath(l.d.board, l.d.drive);
  // A shared lock is enough for the run to refuse; the holder keeps it until the test ends.
  testing_support::LockHolder holder(users, testing_support::LockHolder::kShared);
  ASSERT_TRUE(holder.held());
  RunResult r = l.d.Run({"1000"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string& lines = screens::molvarin::kError6Lines;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + screens::molvarin::ErrorScreen(6, lines))) << r.output;
  EXPECT_TRUE(l.d.Log().ends_with(lines));
  EXPECT_EQ(ReadFile(users), Bytes(boardgen::EncodeUsersFile(l.d.board)));
  ExpectFiles(l.d, 1, Original(l.d.board, 1));
  EXPECT_NE(r.errors.find("held by process"), std::string::npos) << r.errors;
}

// Held open with no lock, as under an emulator, by this test's own process:
// one look at the processes finds both files, and the conference, which
// packing would meet first, decides the error.
TEST(LastRead, AConferenceHeldWithTheUsersFileIsErrorFourAndNamesTheConferenceAlone) {
  LastReadBoard l;
  l.Add({{1, 1}});
  l.d.Write();
  const fs::path users = boardgen::UsersPath(l.d.board, l.d.drive);
  // Close-on-exec keeps molvarin from inheriting these descriptors, so this process alone is the
  // holder it finds.
  const int usersFd = ::open(users.c_str(), O_RDONLY | O_CLOEXEC);
  const int indexFd = ::open(l.d.File("MINDEX.", 1).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(usersFd, 0);
  ASSERT_GE(indexFd, 0);
  RunResult r = l.d.Run({"1000"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + kError4)) << r.output;
  EXPECT_NE(r.errors.find("MINDEX.01: held by process " + std::to_string(::getpid())), std::string::npos) << r.errors;
  EXPECT_EQ(r.errors.find("USERS.DAT"), std::string::npos) << r.errors;
  ::close(indexFd);
  // With the index closed, the users file is the only one still held, and the same command now
  // ends with error 6 instead of 4.
  r = l.d.Run({"1000"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string& lines = screens::molvarin::kError6Lines;
  EXPECT_TRUE(r.output.ends_with(screens::molvarin::kPrompt + screens::molvarin::ErrorScreen(6, lines))) << r.output;
  EXPECT_NE(r.errors.find("USERS.DAT: held by process " + std::to_string(::getpid())), std::string::npos) << r.errors;
  ::close(usersFd);
  ExpectFiles(l.d, 1, Original(l.d.board, 1));
  EXPECT_EQ(ReadFile(users), Bytes(boardgen::EncodeUsersFile(l.d.board)));
}

}  // namespace
