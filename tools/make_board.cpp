// make_board: writes a sample Taldor board below a directory that stands for
// drive C and prints the configuration file's host path; with --stats, then a
// line "text_bytes N messages N" with what the board holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "boardgen.h"

namespace {

// Goes to standard error even for --help, so standard output carries only results.
void Usage() {
  std::cerr << "usage: make_board --out DIR [--seed N] [--conferences N] [--messages N]\n"
               "                  [--users N] [--killed N] [--min-text N] [--max-text N]\n"
               "                  [--first-date yymmdd] [--last-date yymmdd] [--filedir N]\n"
               "                  [--gap-every N] [--no-special] [--text-mib N]\n"
               "                  [--long-every N] [--long-max N] [--stats]\n"
               "  --text-mib N    choose --messages (and more conferences when needed) so the\n"
               "                  board holds about N MiB of message text\n"
               "  --long-every N  lengthen about one text in N to between --max-text and\n"
               "                  --long-max bytes (default 60000); 0, the default: none\n"
               "  --stats         also print \"text_bytes N messages N\"\n";
}

// Accepts a decimal number that takes up the whole text and lies within low to high; *value is
// untouched on failure. strtoll clamps a number too big for long long to its limits, which lie
// outside the ranges used here, so the range test rejects it too.
bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
  // strtoll reads an empty text as 0 and stops at its end, which would pass the test below.
  if (text.empty()) return false;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

// Exit status is 0 for success or help, 1 when the board can't be written and 2 for bad arguments.
// Nothing is written until all arguments have been checked.
int main(int argc, char** argv) {
  boardgen::SampleOptions options;
  std::string out;
  // -1 means not given, so --text-mib 0 stays a real request: it yields a board without messages.
  long long textMib = -1;
  bool conferencesGiven = false;
  bool stats = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Options without a value are handled before the next argument is taken as one.
    if (flag == "--no-special") {
      options.specialAccount = false;
      continue;
    }
    if (flag == "--stats") {
      stats = true;
      continue;
    }
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "make_board: " << flag << " needs a value\n";
      Usage();
      return 2;
    }
    const std::string value = argv[++i];
    long long number = 0;
    // Checks value, reports a bad one itself and leaves the result in number, so each caller only
    // has to return 2.
    const auto numeric = [&](long long low, long long high) {
      if (ParseNumber(value, low, high, &number)) return true;
      std::cerr << "make_board: " << flag << " wants a number from " << low << " to " << high
                << ", not \"" << value << "\"\n";
      return false;
    };
    // Parses only to check the form; the options keep the text itself.
    const auto date = [&](std::string* into) {
      boardgen::Date parsed;
      if (!boardgen::ParseDateKey(value, &parsed)) {
        std::cerr << "make_board: " << flag << " wants a date yymmdd, not \"" << value << "\"\n";
        return false;
      }
      *into = value;
      return true;
    };
    if (flag == "--out") {
      out = value;
    } else if (flag == "--seed") {
      if (!numeric(0, 0xFFFFFFFFLL)) return 2;
      options.seed = static_cast<std::uint32_t>(number);
    } else if (flag == "--conferences") {
      // Conference 0 comes on top, so 225 gives 226 conferences, the size of kMaxConferences.
      if (!numeric(0, 225)) return 2;
      options.conferences = static_cast<int>(number);
      conferencesGiven = true;
    } else if (flag == "--messages") {
      if (!numeric(0, boardgen::kMaxSampleMessages)) return 2;
      options.messagesPerConference = static_cast<int>(number);
    } else if (flag == "--users") {
      if (!numeric(0, 65536)) return 2;
      options.users = static_cast<int>(number);
    } else if (flag == "--killed") {
      if (!numeric(0, 65535)) return 2;
      options.killedUsers = static_cast<int>(number);
    } else if (flag == "--min-text") {
      // Text lengths are stored in a 16-bit header field, hence the limit here and for --max-text
      // and --long-max.
      if (!numeric(0, 65535)) return 2;
      options.minTextBytes = static_cast<std::size_t>(number);
    } else if (flag == "--max-text") {
      if (!numeric(0, 65535)) return 2;
      options.maxTextBytes = static_cast<std::size_t>(number);
    } else if (flag == "--first-date") {
      if (!date(&options.firstDate)) return 2;
    } else if (flag == "--last-date") {
      if (!date(&options.lastDate)) return 2;
    } else if (flag == "--filedir") {
      if (!numeric(0, 10000000)) return 2;
      options.fileDirRecords = static_cast<int>(number);
    } else if (flag == "--gap-every") {
      if (!numeric(0, 65535)) return 2;
      options.numberGapEvery = static_cast<int>(number);
    } else if (flag == "--long-every") {
      if (!numeric(0, 1000000)) return 2;
      options.longTextEvery = static_cast<std::size_t>(number);
    } else if (flag == "--long-max") {
      if (!numeric(0, 65535)) return 2;
      options.longTextMaxBytes = static_cast<std::size_t>(number);
    } else if (flag == "--text-mib") {
      if (!numeric(0, 1 << 20)) return 2;
      textMib = number;
    } else {
      std::cerr << "make_board: unknown option " << flag << '\n';
      Usage();
      return 2;
    }
  }
  if (out.empty()) {
    std::cerr << "make_board: --out DIR is required\n";
    Usage();
    return 2;
  }
  // Compared after the loop because the options may come in any order and either may keep its
  // default.
  if (options.minTextBytes > options.maxTextBytes) {
    std::cerr << "make_board: --min-text is larger than --max-text\n";
    return 2;
  }
  if (options.longTextEvery > 0 && options.maxTextBytes > options.longTextMaxBytes) {
    std::cerr << "make_board: --max-text is larger than --long-max\n";
    return 2;
  }

  // Turns the wanted amount of text into a message count and replaces any --messages value. With
  // the default sizes the average is 1020 * 59 / 60 = 1003 bytes, so 100 MiB needs about 104544
  // messages, or 11616 in each of 9 conferences.
  if (textMib >= 0) {
    // Sample texts average the middle of their range; one in 60 is empty.
    double average = static_cast<double>(options.minTextBytes + options.maxTextBytes) / 2.0;
    // Weighs in the lengthened texts. With one in 10 and the default sizes, 1020 * 0.9 + 31000 *
    // 0.1 = 4018 bytes.
    if (options.longTextEvery > 0) {
      const double share = 1.0 / static_cast<double>(options.longTextEvery);
      average = average * (1.0 - share) +
                static_cast<double>(options.maxTextBytes + options.longTextMaxBytes) / 2.0 * share;
    }
    // The floor of 1 prevents a division by zero when both text limits are 0.
    average = std::max(1.0, average * 59.0 / 60.0);
    const double messages = static_cast<double>(textMib) * 1048576.0 / average;
    // Leave room below 65535 for the numbers' start and gaps.
    constexpr double kPerConference = 40000.0;
    int conferences = options.conferences;
    // A --conferences value is kept unless it would put more than 40000 messages in each
    // conference.
    if (!conferencesGiven || messages / (conferences + 1) > kPerConference) {
      // One is subtracted because conference 0 also holds messages. 1024 MiB at 1003 bytes is
      // about 1070530 messages, which need 27 conferences, so the option becomes 26. The count is
      // never lowered below the one already set.
      conferences = std::max(conferences, static_cast<int>(std::ceil(messages / kPerConference)) - 1);
      conferences = std::min(conferences, boardgen::kMaxConferences - 1);
    }
    options.conferences = conferences;
    // Rounds up so the total isn't short, then caps at kMaxSampleMessages. With 225 as the highest
    // conference number, a very large request therefore ends up with less text than asked for.
    options.messagesPerConference = static_cast<int>(std::min<double>(
        boardgen::kMaxSampleMessages, std::ceil(messages / (conferences + 1))));
  }

  const boardgen::Board board = boardgen::MakeSampleBoard(options);
  // WriteBoard has already said why it failed.
  if (!boardgen::WriteBoard(board, out)) return 1;
  std::cout << boardgen::ConfigPath(board, out).string() << '\n';
  // Counts the board in memory: real text sizes only, without the filler that the WithGaps layout
  // adds to the text files.
  if (stats) {
    std::uint64_t textBytes = 0, messages = 0;
    for (const boardgen::Conference& conference : board.conferences) {
      for (const boardgen::Message& message : conference.messages) textBytes += message.text.size();
      messages += conference.messages.size();
    }
    std::cout << "text_bytes " << textBytes << " messages " << messages << '\n';
  }
  return 0;
}
