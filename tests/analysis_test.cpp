// molvarin's conference analysis, run as a whole program on generated boards:
// the two criteria, the option test, the table on the screen and in the log,
// the prompt, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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
using screens::molvarin::kAborted;
using screens::molvarin::kError2Lines;
using screens::molvarin::kNothingToPack;
using screens::molvarin::kPrompt;
using testing_support::BoardDrive;
using testing_support::Bytes;
using testing_support::ReadFile;
using testing_support::RunResult;

const std::string& kHeading = screens::molvarin::kAnalysisHeading;
// What the screen shows for fatal error 2. The log is compared with kError2Lines alone, so a test
// that checks both needs both forms.
const std::string kError2 = screens::molvarin::ErrorScreen(2, kError2Lines);

// The year is the byte a message header stores. After 1999 it comes in two forms: the cases below
// use 3 for 2003 and 104 for 2004.
struct Date {
  std::uint8_t year, month, day;
};

// count messages numbered first, first + step, ...; record r dated dateOf(r).
template <typename DateOf>
std::vector<Message> Messages(int count, int first, int step, DateOf dateOf) {
  std::vector<Message> messages(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    Message& m = messages[static_cast<std::size_t>(r)];
    // Numbers are 16 bits wide and would wrap past 65535. The steepest case stays well under that:
    // 1 + 7 * 1499 = 10494.
    m.number = static_cast<std::uint16_t>(first + step * r);
    Date d = dateOf(r);
    m.year = d.year;
    m.month = d.month;
    m.day = d.day;
    m.text = {static_cast<std::uint8_t>('a' + r % 26), 'x', 'y'};
  }
  return messages;
}
// Dated 1995-01-01 throughout, so the rule D950101 finds nothing older here while D960101 finds
// every message older.
std::vector<Message> Numbered(int count, int first = 1, int step = 1) {
  return Messages(count, first, step, [](int) { return Date{95, 1, 1}; });
}
// The first `older` records dated before 960101, the rest on `newer`.
std::vector<Message> Dated(int count, int older, Date newer = {96, 1, 1}) {
  // Numbers start at 7 and rise by 3, so a record's number never equals its index and a result
  // that confuses the two fails. Record 799, for example, has number 7 + 3 * 799 = 2404.
  return Messages(count, 7, 3, [=](int r) { return r < older ? Date{95, 6, 30} : newer; });
}

// The row a selected conference gets, formatted here on its own.
std::string Row(const std::string& name, long below, long count) {
  // Right-justifies in six columns. The value must have at most six digits, because 6 - t.size()
  // is unsigned.
  auto right = [](long n) {
    std::string t = std::to_string(n);
    return std::string(6 - t.size(), ' ') + t;
  };
  // The name is padded to 32 columns but not cut, so a caller passes it as the table shows it,
  // already shortened. For "Case", 500, 500 the row is the name, 28 blanks, "   500", 15 blanks
  // and "   500".
  return name + std::string(32 - name.size(), ' ') + right(below) + std::string(15, ' ') +
         right(count) + "\r\n";
}

struct Drive : BoardDrive {
  Drive() : BoardDrive(23) {}
};

// From the analysis title to the end of the screen output.
std::string FromAnalysis(const std::string& output) {
  std::size_t at = output.find("Analyzing conference system");
  // When the title is missing, the whole text comes back behind a marker, so the comparison fails
  // and the failure message shows what the program printed instead.
  return at == std::string::npos ? "(no analysis) " + output : output.substr(at);
}

// Every file of the board holds what the generator wrote, and nothing else is there.
void ExpectBoardUnchanged(Drive& d) {
  fs::path main = boardgen::MainDirectoryPath(d.board, d.drive);
  // Starts at one for the configuration file, which is counted among the main directory's entries.
  std::size_t expectedFiles = 1;
  // The expected bytes are encoded again from d.board, not taken from a saved copy, so a test must
  // not alter the board between Write() and this check.
  EXPECT_EQ(ReadFile(boardgen::ConfigPath(d.board, d.drive)), Bytes(boardgen::EncodeConfigFile(d.board)));
  // Goes through the generated conferences, not conferenceCount, so files of conferences above the
  // count are compared too.
  for (std::size_t c = 0; c < d.board.conferences.size(); ++c) {
    if (!d.board.conferences[c].writeFiles) continue;
    int n = static_cast<int>(c);
    EXPECT_EQ(ReadFile(d.File("MINDEX.", n)), Bytes(boardgen::EncodeIndexFile(d.board, n))) << n;
    EXPECT_EQ(ReadFile(d.File("MESSAGE.", n)), Bytes(boardgen::EncodeMessageFile(d.board, n))) << n;
    EXPECT_EQ(ReadFile(d.File("MTEXT.", n)), Bytes(boardgen::EncodeTextFile(d.board, n))) << n;
    expectedFiles += 3;
  }
  EXPECT_EQ(ReadFile(boardgen::UsersPath(d.board, d.drive)), Bytes(boardgen::EncodeUsersFile(d.board)));
  EXPECT_EQ(ReadFile(boardgen::FileDirPath(d.board, d.drive)), Bytes(boardgen::EncodeFileDirFile(d.board)));
  expectedFiles += 2;
  std::size_t files = 0;
  // Each expected name has been compared by now, so an equal number of entries means that no
  // backup or other new file was left behind.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(main)) ++files;
  EXPECT_EQ(files, expectedFiles);
}

struct CriteriaCase {
  std::string title;
  std::vector<std::string> rules;
  Conference conference;
  // When false, deleteBelow and deleteCount are ignored and the run must report that there is
  // nothing to pack.
  bool selected = false;
  long deleteBelow = 0, deleteCount = 0;
  const char* removeFile = nullptr;  // a file of the conference taken away after writing
  // Takes precedence over selected: the test expects the error directly after the heading, with no
  // row.
  bool fatal = false;                // fatal error 2
};

std::vector<CriteriaCase> CriteriaCases() {
  std::vector<CriteriaCase> cases;
  // Returns a pointer into the growing vector. It is valid only until the next add, so each case
  // finishes its changes before another is added.
  auto add = [&](std::string title, std::vector<std::string> rules, std::vector<Message> messages) {
    CriteriaCase c;
    c.title = std::move(title);
    c.rules = std::move(rules);
    c.conference.name = "Case";
    c.conference.messages = std::move(messages);
    cases.push_back(std::move(c));
    return &cases.back();
  };
  auto select = [](CriteriaCase* c, long below, long count) {
    c->selected = true;
    c->deleteBelow = below;
    c->deleteCount = count;
  };
  auto numberAt = [](const CriteriaCase* c, int r) {
    return static_cast<long>(c->conference.messages[static_cast<std::size_t>(r)].number);
  };

  // Count criterion alone.
  select(add("1500 numbered 1..1500, limit 1000", {"1000"}, Numbered(1500)), 500, 500);
  // The newest number less the limit is 1001 - 1000 = 1, and no row is expected. The next case
  // also has 1001 records, but its gap moves the newest number to 1002, which gives 2 and a row.
  add("limit + 1 consecutive numbers", {"1000"}, Numbered(1001));
  {
    std::vector<Message> m = Numbered(1001);
    for (std::size_t r = 500; r < m.size(); ++r) ++m[r].number;  // one gap
    CriteriaCase* c = add("limit + 1 with one gap", {"1000"}, m);
    select(c, numberAt(c, 1000) - 1000, 1);
  }
  // Taking the file away proves the point: had the program tried to open it, the run would have
  // ended in error 2.
  add("limit records, MESSAGE file never opened", {"1000"}, Numbered(1000))->removeFile = "MESSAGE.";
  // With steps of 7 the numbers reach 10494, far above the limit of 2000. No row may appear,
  // because the limit is held against the 1500 records and not against the numbers.
  add("fewer than the limit", {"2000"}, Numbered(1500, 1, 7))->removeFile = "MESSAGE.";

  // Date criterion alone.
  {
    CriteriaCase* c = add("2000 headers, 0..799 older", {"D960101"}, Dated(2000, 800));
    // The date rule reports the last older record: its number as "delete below" and its index as
    // the count, here 2404 and 799.
    select(c, numberAt(c, 799), 799);
    c->removeFile = "MINDEX.";  // no count rule: the index is not opened
  }
  {
    CriteriaCase* c = add("all older", {"D960101"}, Dated(1500, 1500));
    // Record 1499 is older as well, but the result stops at the last record but one: number 7 + 3
    // * 1498 = 4501, count 1498.
    select(c, numberAt(c, 1498), 1498);
  }
  {
    CriteriaCase* c = add("record 2 not older, record 1 older", {"D960101"}, Dated(1500, 2));
    select(c, numberAt(c, 1), 1);
  }
  // Only record 0 is older, which would give a count of 0, so no row is due. The case before, with
  // a count of 1, is the smallest that gets one.
  add("record 2 and record 1 not older", {"D960101"}, Dated(1500, 1));
  {
    // Header 266 (bytes 16492 to 16553) lies across the end of the first
    // 16 KiB read, which starts at header 2.
    CriteriaCase* c = add("the header that ends the scan spans two reads", {"D960101"}, Dated(1500, 266));
    // Record 266 is the first that is not older, so the answer depends on a header read in two
    // pieces. The expected number is 7 + 3 * 265 = 802.
    select(c, numberAt(c, 265), 265);
  }
  add("exactly 1000 headers, all older", {"D960101"}, Dated(1000, 1000));
  {
    // A conference of 1000 headers is passed over under both rules, even with an index that is 700
    // records longer.
    CriteriaCase* c = add("1000 headers whatever the limit", {"D960101", "1000"}, Dated(1000, 1000));
    c->conference.extraIndexRecords = 700;  // the count rule alone would pack it
  }
  {
    CriteriaCase* c = add("partial last header, all whole ones older", {"D960101"}, Dated(1500, 1500));
    c->conference.messageTailBytes = 30;
    // With no newer header to stop it, the scan runs on to the 30 bytes left of a 62-byte header,
    // and that must end the run.
    c->fatal = true;
  }
  {
    CriteriaCase* c = add("headers equal to the cut-off are not older", {"D950630"},
                          Dated(1500, 900, Date{95, 6, 30}));
    // Dated gave all 1500 records the cut-off date itself. Record 0 now differs by a day and
    // records 1 to 899 by a month, so both fields are compared, while the rest stay equal to the
    // cut-off.
    c->conference.messages[0].day = 29;
    for (int r = 1; r < 900; ++r) c->conference.messages[static_cast<std::size_t>(r)].month = 5;
    select(c, numberAt(c, 899), 899);
  }
  {
    // 1997, 2003 and 2004 (stored as 104) are before 2005-01-01; 2005-06 is not.
    std::vector<Message> m = Messages(1200, 3, 2, [](int r) {
      if (r < 300) return Date{97, 12, 31};
      if (r < 600) return Date{3, 7, 1};
      if (r < 900) return Date{104, 2, 29};
      return Date{5, 6, 1};
    });
    // Compared as plain bytes, 97 and 104 would both come after the cut-off's 05, so the expected
    // 899 needs the stored years turned into real ones first.
    CriteriaCase* c = add("dates across 2000", {"D050101"}, m);
    select(c, numberAt(c, 899), 899);
  }
  {
    // Year 00 is 2000, later than 1999-06.
    std::vector<Message> m =
        Messages(1500, 1, 1, [](int r) { return r < 1100 ? Date{99, 1, 1} : Date{0, 1, 1}; });
    CriteriaCase* c = add("1999 older, 2000 not", {"D990601"}, m);
    select(c, numberAt(c, 1099), 1099);
  }
  {
    std::vector<Message> m =
        Messages(1500, 1, 1, [](int r) { return r < 1100 ? Date{99, 12, 31} : Date{0, 1, 1}; });
    // Month and day zero are accepted. The cut-off then falls between 1999-12-31, which is older,
    // and 2000-01-01, which is not.
    CriteriaCase* c = add("D000000 is 2000-00-00", {"D000000"}, m);
    select(c, numberAt(c, 1099), 1099);
  }

  // Both criteria.
  select(add("count deletes more", {"D960101", "1000"},
             Messages(1500, 1, 1, [](int r) { return r < 300 ? Date{95, 1, 1} : Date{96, 2, 1}; })),
         500, 500);
  {
    std::vector<Message> m =
        Messages(1500, 1, 1, [](int r) { return r < 1000 ? Date{95, 1, 1} : Date{96, 2, 1}; });
    CriteriaCase* c = add("date deletes more", {"D960101", "1000"}, m);
    // The date rule deletes 999 messages and the count rule 1500 - 1000 = 500; the larger count
    // decides the row.
    select(c, numberAt(c, 999), 999);
  }
  {
    // The date rule's p is 500 too, with message number 1001 there.
    std::vector<Message> m = Messages(1500, 1, 1, [](int r) { return r < 501 ? Date{95, 1, 1} : Date{96, 2, 1}; });
    // Records 0 to 500 get 1, 3, ... 1001 and the rest 1501 to 2499. Both rules delete 500, but
    // the count rule's number is 2499 - 1000 = 1499 and the date rule's is 1001, so the row shows
    // which one was kept.
    for (std::size_t r = 0; r < m.size(); ++r) m[r].number = static_cast<std::uint16_t>(r < 501 ? 2 * r + 1 : r + 1000);
    CriteriaCase* c = add("a tie keeps the count rule's values", {"D960101", "1000"}, m);
    select(c, numberAt(c, 1499) - 1000, 500);
  }
  {
    std::vector<Message> m = Messages(1500, 1, 1, [](int r) { return r < 100 ? Date{95, 1, 1} : Date{96, 2, 1}; });
    CriteriaCase* c = add("date selects what the count rejected", {"D960101", "2000"}, m);
    select(c, numberAt(c, 99), 99);
  }
  select(add("count stays when nothing is older", {"D950101", "1000"}, Numbered(1500)), 500, 500);
  return cases;
}

TEST(AnalysisCriteria, EachCaseGivesItsRowOrNone) {
  for (const CriteriaCase& c : CriteriaCases()) {
    SCOPED_TRACE(c.title);
    Drive d;
    d.board.conferenceCount = 1;
    d.board.conferences = {Conference{}, c.conference};
    d.board.conferences[0].messages = Numbered(1500);  // conference 0 is never looked at
    d.Write();
    if (c.removeFile != nullptr) fs::remove(d.File(c.removeFile, 1));
    RunResult r = d.Run(c.rules, "N");
    if (c.fatal) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(FromAnalysis(r.output), kHeading + kError2);
      EXPECT_EQ(FromAnalysis(d.Log()), kHeading + kError2Lines);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string rows = c.selected ? Row("Case", c.deleteBelow, c.deleteCount) : "";
    // The prompt appears only when there is a row. Without one the "N" goes unused, and the run
    // still ends with the same closing text and exit code 0.
    std::string ending = c.selected ? kPrompt : kNothingToPack;
    EXPECT_EQ(FromAnalysis(r.output), kHeading + rows + "\r\n" + ending + kAborted);
  }
}

// Conferences 1..9 with option bytes of every kind; the excluded ones have no files.
Drive* OptionBoard(Drive* d) {
  // The first three bytes each hold one excluding bit, the next five one harmless bit, and 0x3B
  // holds those five harmless bits together.
  const std::uint8_t options[] = {0x04, 0x40, 0x80, 0x01, 0x02, 0x08, 0x10, 0x20, 0x3B};
  const char* names[] = {"Four", "Sixty-four", "Hundred and twenty-eight", "Harmless one",
                         "B\x9Bker og blader", "Exactly thirty characters long",
                         "A name that is longer than thirty characters", "Twenty", "Mixed"};
  d->board.conferences.resize(10);
  d->board.conferences[0].messages = Numbered(1500);
  for (int i = 0; i < 9; ++i) {
    Conference& c = d->board.conferences[static_cast<std::size_t>(i + 1)];
    c.name = names[i];
    c.options = options[i];
    // 0xC4 covers the three excluding bits. With no files behind those conferences, examining one
    // would end the run in error 2 instead of passing unnoticed.
    c.writeFiles = (options[i] & 0xC4) == 0;
    // Size and first number both change with i, so no two rows are alike and a row given to the
    // wrong conference shows up.
    c.messages = Numbered(1200 + 100 * i, 1 + 10 * i);
  }
  d->board.conferenceCount = 9;
  d->board.users.resize(3);
  // Not resize(): GCC 12 at -O3 reports a false stringop-overflow there.
  d->board.fileDir.assign(2, boardgen::FileDirEntry{});
  d->Write();
  return d;
}

std::string OptionBoardRows() {
  // n messages numbered from f, limit 1000: delete below f + n - 1 - 1000, delete n - 1000.
  std::string rows;
  const char* shown[] = {"Harmless one", "B\x9Bker og blader", "Exactly thirty characters long",
                         "A name that is longer than thi", "Twenty", "Mixed"};
  // Starts at 3 because the first three conferences are excluded. For i = 3 there are 1500
  // messages numbered from 31, which gives 31 + 1499 - 1000 = 530 and 500.
  for (int i = 3; i < 9; ++i) {
    long n = 1200 + 100 * i, first = 1 + 10 * i;
    rows += Row(shown[i - 3], first + n - 1 - 1000, n - 1000);
  }
  return rows;
}

TEST(AnalysisTable, ExcludedOptionsAreSkippedAndTheTableIsExactOnScreenAndInTheLog) {
  Drive d;
  OptionBoard(&d);
  RunResult r = d.Run({"1000"}, "N");
  ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  const std::string table = kHeading + OptionBoardRows() + "\r\n";
  EXPECT_EQ(FromAnalysis(r.output), table + kPrompt + kAborted);
  EXPECT_EQ(FromAnalysis(d.Log()), table + kAborted);  // the prompt stays off the log
  ExpectBoardUnchanged(d);
}

TEST(AnalysisPrompt, OnlyYOrNAnswersAndTheEndOfInputIsNo) {
  struct Answer {
    std::string keys;
    bool packs;
  };
  // The longer entries put letters, a digit, a blank and a line end before the answer to show that
  // they are passed over. The last two run out of input without an answer.
  const Answer answers[] = {{"Y", true},  {"y", true},  {"N", false}, {"n", false},
                            {"ab1 \r\nqY", true}, {"xzN", false}, {"", false}, {"abc", false}};
  for (const Answer& a : answers) {
    SCOPED_TRACE("keys \"" + a.keys + "\"");
    Drive d;
    OptionBoard(&d);
    RunResult r = d.Run({"1000"}, a.keys);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string after = FromAnalysis(r.output);
    const std::string table = kHeading + OptionBoardRows() + "\r\n";
    // Keys that are no answer are not shown: the prompt is followed by its line end.
    ASSERT_EQ(after.substr(0, table.size() + kPrompt.size()), table + kPrompt);
    after = after.substr(table.size() + kPrompt.size());
    if (a.packs) {
      EXPECT_EQ(after.rfind("\r\nNow packing Harmless one", 0), 0u) << after;
      // Conference 4 had 1500 messages. The limit 1000 keeps the newest 999, one less than its row
      // suggests, at two bytes for each index record.
      EXPECT_EQ(fs::file_size(d.File("MINDEX.", 4)), 999u * 2);
    } else {
      EXPECT_EQ(after, kAborted);
      ExpectBoardUnchanged(d);
    }
  }
}

TEST(AnalysisRefusals, NoConferencesGivesNothingToPack) {
  Drive d;
  d.board.conferenceCount = 0;
  d.board.conferences.resize(2);
  d.board.conferences[1].messages = Numbered(1500);  // above the count: never looked at
  d.Write();
  // The waiting "Y" must have no effect, since without a row the program does not ask.
  RunResult r = d.Run({"D960101", "1000"}, "Y");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FromAnalysis(r.output), kHeading + "\r\n" + kNothingToPack + kAborted);
  ExpectBoardUnchanged(d);
}

TEST(AnalysisRefusals, MoreThan225ConferencesIsErrorTwoBeforeAnyConferenceFile) {
  Drive d;
  d.board.conferences.resize(4);
  for (int i = 1; i <= 3; ++i) {
    d.board.conferences[static_cast<std::size_t>(i)].name = "Fine " + std::to_string(i);
    d.board.conferences[static_cast<std::size_t>(i)].messages = Numbered(1500);
  }
  // One more than the table holds. Only conferences 0 to 3 are generated, so the refusal has to
  // come from the count alone.
  d.board.conferenceCount = 226;
  d.Write();
  RunResult r = d.Run({"1000"}, "Y");
  EXPECT_EQ(r.exitCode, 1);
  // Conferences 1 to 3 would each have shown a row had they been looked at.
  EXPECT_EQ(FromAnalysis(r.output), kHeading + kError2);
  EXPECT_EQ(FromAnalysis(d.Log()), kHeading + kError2Lines);
  EXPECT_EQ(r.errors, "molvarin: " + d.ConfigPath().string() + " gives 226 conferences, more than the 225 its table holds\n");
  ExpectBoardUnchanged(d);
}

TEST(AnalysisRefusals, AMissingOrHeldFileOfAnExaminedConferenceIsErrorTwo) {
  for (const char* base : {"MINDEX.", "MESSAGE."}) {
    SCOPED_TRACE(base);
    Drive d;
    d.board.conferences.resize(3);
    d.board.conferences[1].name = "First";
    d.board.conferences[1].messages = Dated(1500, 1500);
    d.board.conferences[2].name = "Second";
    d.board.conferences[2].messages = Dated(1500, 1500);
    d.board.conferenceCount = 2;
    d.Write();
    fs::remove(d.File(base, 2));
    RunResult r = d.Run({"D960101", "1000"}, "Y");
    EXPECT_EQ(r.exitCode, 1);
    // Both rules select this conference. The date rule wins with 1498 deletions against 500, so
    // the expected number is that of record 1498.
    long firstBelow = d.board.conferences[1].messages[1498].number;
    // The first conference's row is already on the screen when the second one fails, so rows
    // appear as each conference is examined.
    EXPECT_EQ(FromAnalysis(r.output), kHeading + Row("First", firstBelow, 1498) + kError2);
  }
  Drive d;
  d.board.conferences.resize(2);
  d.board.conferences[1].messages = Numbered(1500);
  d.board.conferenceCount = 1;
  d.Write();
  // Here the file exists but another holder has it locked, which must be refused like a missing
  // one. The holder has to live until Run returns.
  testing_support::LockHolder holder(d.File("MINDEX.", 1), testing_support::LockHolder::kShared);
  // Without the lock in place the run would succeed and the checks below would fail for the wrong
  // reason.
  ASSERT_TRUE(holder.held());
  RunResult r = d.Run({"1000"}, "Y");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(FromAnalysis(r.output), kHeading + kError2);
}

}  // namespace
