// The sample board: realistic content for demos, benchmarks and tests that
// need a board of some size rather than a hand-made fixture.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "boardgen.h"

namespace boardgen {
namespace {

// Code page 865 letters.
constexpr char kAe = '\x91';       // æ
constexpr char kOslash = '\x9B';   // ø
constexpr char kAring = '\x86';    // å
constexpr char kAeUpper = '\x92';  // Æ
constexpr char kOslashUpper = '\x9D';  // Ø

// The index is the conference number, so the first entry names conference 0. MakeSampleBoard makes
// up a numbered name for any conference past the end of this list.
const std::vector<std::string>& ConferenceNames() {
  // The code page letters are joined on as separate chars because a hex escape inside a literal
  // swallows any hex digits after it: \x91 followed by d would be read as \x91d. The std::string
  // wrapper is needed because adding a char to a plain literal would be pointer arithmetic.
  static const std::vector<std::string> names = {
      "Main board",
      "General chat",
      std::string("Sysop's corner"),
      std::string("B") + kOslash + "ker og blader",
      "Programming in Pascal",
      std::string("Kj") + kOslash + "p og salg",
      "Modems & networks",
      std::string("Fritid og ") + kAring + "ndsliv",
      "Games and demos",
      std::string(1, kAeUpper) + "rlige meninger",
      "Hardware help",
      std::string("Musikk og lyd"),
      std::string(1, kOslashUpper) + "stlandet lokalt",
      "Amiga & Atari",
      std::string("Sm") + kAring + "prat",
      "Ham radio",
      std::string("Tr") + kAe + "l og m" + kOslash + "bler",
      "Announcements from the sysop!",
      "Thirty-character name, filled!",  // the widest a name can be
  };
  return names;
}

const std::vector<std::string>& FirstNames() {
  static const std::vector<std::string> names = {
      "Ola", "Kari", "Per", "Anne", "Knut", std::string("Bj") + kOslash + "rn",
      "Lars", "Ingrid", "Espen", std::string("Tor") + kAe + "d", "Sigrid", "Olav",
      "Hilde", std::string("J") + kOslash + "rgen", "Marit", "Trond", "Nils", "Eva"};
  return names;
}

const std::vector<std::string>& LastNames() {
  static const std::vector<std::string> names = {
      "Hansen", "Johansen", "Olsen", "Larsen", "Andersen", "Pedersen",
      "Nilsen", std::string("Kristiansen"), std::string("Bakk") + kAe + "r",
      std::string("L") + kOslash + "vold", std::string("Aa") + kAring + "s", "Berg",
      "Haugen", std::string("Str") + kOslash + "m", "Dahl", "Lie"};
  return names;
}

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = {
      "the", "board", "modem", "file", "upload", "sysop", "message", "reply",
      "and", "of", "to", "is", "baud", "9600", "ZMODEM", "please", "thanks",
      "hei", "og", "det", "er", std::string("p") + kAring, std::string("f") + kOslash + "r",
      std::string("v") + kAe + "re", std::string(1, kAring) + "tte", "conference",
      "new", "version", "archive", "zip", "disk", "error!", "works", "fine,"};
  return words;
}

// The list must not be empty, since the index is drawn from its size.
std::string Pick(const std::vector<std::string>& list, Random& random) {
  return list[random.Below(static_cast<std::uint32_t>(list.size()))];
}

// Returns exactly length bytes of space-separated words, broken with CR LF near column 72. The
// number of draws depends on the length and on the word list, so changing either shifts what the
// caller draws afterwards.
std::vector<std::uint8_t> MakeText(std::size_t length, Random& random) {
  std::vector<std::uint8_t> text;
  // The loop can overshoot by a CR LF and one word, at most 11 bytes past length with the
  // 10-letter "conference", so the spare 16 avoid a reallocation.
  text.reserve(length + 16);
  const std::vector<std::string>& words = Words();
  std::size_t column = 0;
  while (text.size() < length) {
    const std::string& word = words[random.Below(static_cast<std::uint32_t>(words.size()))];
    if (column + word.size() > 72) {
      text.push_back('\r');
      text.push_back('\n');
      column = 0;
    } else if (column > 0) {
      text.push_back(' ');
      ++column;
    }
    text.insert(text.end(), word.begin(), word.end());
    column += word.size();
  }
  // Trims the overshoot, which may cut the last word or split a CR LF.
  text.resize(length);
  return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month lengths
  // follow one formula. January 1994 therefore counts as month 10 of year 1993.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1994-01-01, era is 4, yoe 393,
  // doy 306 and doe 143846, giving 584388 + 143846 - 719468 = 8766.
  return era * 146097 + doe - 719468;
}

Date CivilFromDays(long z) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 8766 gives doe 143846, so (143846 - 98 + 3
  // - 0) / 365 is 393, the year of the era that DaysFromCivil started from.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  Date date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Turns the March-based month back into a calendar month: 0 to 9 become March to December, 10
  // and 11 become January and February. Those last two belong to the next calendar year, hence the
  // extra 1 in the year below.
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = static_cast<int>(yoe + era * 400 + (date.month <= 2));
  return date;
}

// Text that ParseDateKey rejects counts as 1994-01-01.
long DaysOf(const std::string& yymmdd) {
  Date date;
  if (!ParseDateKey(yymmdd, &date)) date = {1994, 1, 1};
  // Out-of-range months and days still give some day near the intended one.
  const int month = std::clamp(date.month, 1, 12);
  const int day = std::clamp(date.day, 1, 28);
  // Days past 28 are added as plain days after the 28th, so they roll over into the next month:
  // 940231 becomes 28 February plus 3, which is 3 March 1994.
  return DaysFromCivil(date.year, month, day) + (date.day > 28 ? date.day - 28 : 0);
}

// A user reference: mostly live users, some killed ones, some to the special
// account (killed-marked, yet not a killed user) and some 0.
std::uint16_t PickUser(Random& random, const std::vector<std::uint16_t>& live,
                       const std::vector<std::uint16_t>& killed, int special) {
  // One roll decides the kind: 0-11 killed, 12-13 special, 14-19 zero, 20-99 live. A kind that
  // does not exist falls through to the next test, so with no killed users and no special account,
  // rolls 0-19 all give 0.
  const std::uint32_t roll = random.Below(100);
  if (roll < 12 && !killed.empty()) {
    return killed[random.Below(static_cast<std::uint32_t>(killed.size()))];
  }
  if (roll < 14 && special >= 0) return static_cast<std::uint16_t>(special);
  if (roll < 20 || live.empty()) return 0;
  return live[random.Below(static_cast<std::uint32_t>(live.size()))];
}

}  // namespace

// Checks only for six digits, not for a real month or day, so 941399 is accepted and callers must
// handle the range. On failure the date is left untouched.
bool ParseDateKey(const std::string& yymmdd, Date* date) {
  if (yymmdd.size() != 6) return false;
  for (char c : yymmdd) {
    if (c < '0' || c > '9') return false;
  }
  const auto two = [&](std::size_t at) { return (yymmdd[at] - '0') * 10 + (yymmdd[at + 1] - '0'); };
  const int yy = two(0);
  // Two-digit years pivot at 84: 84 to 99 mean 1984 to 1999, and 00 to 83 mean 2000 to 2083.
  date->year = yy >= 84 ? 1900 + yy : 2000 + yy;
  date->month = two(2);
  date->day = two(4);
  return true;
}

Board MakeSampleBoard(const SampleOptions& options) {
  // Apart from the long texts, every choice below draws from this one stream in sequence. Adding,
  // removing or reordering a draw changes the choices after it for the same seed.
  Random random(options.seed ^ 0x5A17B0A7U);
  Board board;
  board.seed = options.seed;
  // The count leaves out conference 0, which always exists, so the vector below holds one more
  // entry than this.
  const int conferences = std::clamp(options.conferences, 0, kMaxConferences - 1);
  board.conferenceCount = static_cast<std::uint16_t>(conferences);

  // Users first: the headers refer to them.
  const int userCount = std::clamp(options.users, 0, 65536);
  // -1 matches no user index, so the comparisons with special need no separate flag.
  const int special = options.specialAccount && userCount > 0 ? userCount / 3 : -1;
  std::vector<std::uint16_t> candidates;  // may be killed: not user 0, not special
  for (int u = 1; u < userCount; ++u) {
    if (u != special) candidates.push_back(static_cast<std::uint16_t>(u));
  }
  // A full shuffle makes the first killedCount entries a random choice without duplicates. It uses
  // the same number of draws whatever killedUsers is.
  for (std::size_t i = candidates.size(); i > 1; --i) {
    std::swap(candidates[i - 1], candidates[random.Below(static_cast<std::uint32_t>(i))]);
  }
  const std::size_t killedCount =
      std::min(candidates.size(), static_cast<std::size_t>(std::max(options.killedUsers, 0)));
  std::vector<std::uint16_t> killed(candidates.begin(),
                                    candidates.begin() + static_cast<std::ptrdiff_t>(killedCount));
  // The binary search in the user loop needs this order.
  std::sort(killed.begin(), killed.end());
  std::vector<std::uint16_t> live;
  board.users.resize(static_cast<std::size_t>(userCount));
  for (int u = 0; u < userCount; ++u) {
    User& user = board.users[static_cast<std::size_t>(u)];
    if (u == special) {
      user.name = "*killedstatistics*";
      user.killedMark = 1;
      // Skipping the rest keeps the special account out of live, so PickUser returns it only
      // through its own branch.
      continue;
    }
    user.name = u == 0 ? std::string("Sysop ") + Pick(LastNames(), random)
                       : Pick(FirstNames(), random) + " " + Pick(LastNames(), random);
    if (std::binary_search(killed.begin(), killed.end(), static_cast<std::uint16_t>(u))) {
      // Any nonzero mark counts as killed here, so several values are used, with 1 twice as likely
      // as each of the others.
      static constexpr std::uint8_t kMarks[] = {1, 1, 0xFF, 2, 0x80};
      user.killedMark = kMarks[random.Below(sizeof kMarks)];
    } else {
      live.push_back(static_cast<std::uint16_t>(u));
    }
  }

  const long firstDay = DaysOf(options.firstDate);
  // A last date before the first shrinks the range to a single day, so the span is never negative.
  const long lastDay = std::max(firstDay, DaysOf(options.lastDate));
  const std::size_t maxText = std::min<std::size_t>(options.maxTextBytes, 65535);
  // Keeping the minimum at or below the maximum stops the unsigned subtraction in the length draw
  // from wrapping.
  const std::size_t minText = std::min(options.minTextBytes, maxText);
  const std::size_t messageCount =
      static_cast<std::size_t>(std::clamp(options.messagesPerConference, 0, kMaxSampleMessages));
  static constexpr std::uint8_t kHarmless[] = {0x01, 0x02, 0x08, 0x10, 0x20};
  static constexpr std::uint8_t kStatuses[] = {0, 0, 0, 1, 4, 0x20, 0x21, 0x80};

  board.conferences.resize(static_cast<std::size_t>(conferences) + 1);
  for (int c = 0; c <= conferences; ++c) {
    Conference& conference = board.conferences[static_cast<std::size_t>(c)];
    const std::vector<std::string>& names = ConferenceNames();
    conference.name = c < static_cast<int>(names.size())
                          ? names[static_cast<std::size_t>(c)]
                          : "Conference " + std::to_string(c) + " " + Pick(Words(), random);
    // Two independent draws give a conference zero, one or two of these bits; both may pick the
    // same one.
    if (random.Below(3) == 0) conference.options |= kHarmless[random.Below(sizeof kHarmless)];
    if (random.Below(4) == 0) conference.options |= kHarmless[random.Below(sizeof kHarmless)];
    if (c > 0 && c % 4 == 0) conference.options |= options.excludedOptions;
    // The layouts rotate with the conference number, and the seed shifts the start: with seed 1,
    // conferences 0, 1 and 2 get layouts 1, 2 and 0.
    conference.layout = static_cast<TextLayout>((static_cast<std::uint32_t>(c) + options.seed) % 3);
    // Boards from 2000 on store the year either way; each conference keeps one.
    const bool yearsSince1900 = random.Below(2) == 0;

    // Wider than the stored 16 bits, so the loop can stop past 65535 instead of wrapping; a
    // conference may then hold fewer messages than asked for. Numbers start at 1 or higher and
    // only rise, which the last-read code relies on when it takes front and back as the range.
    std::uint32_t number = 1 + random.Below(2000);
    conference.messages.reserve(messageCount);
    for (std::size_t i = 0; i < messageCount && number <= 65535; ++i) {
      Message message;
      message.number = static_cast<std::uint16_t>(number);
      ++number;
      // With a gap every 10, if the tenth message is number 109, the next is 111 to 114.
      if (options.numberGapEvery > 0 && (i + 1) % static_cast<std::size_t>(options.numberGapEvery) == 0) {
        number += 1 + random.Below(4);
      }
      // Spreads the dates evenly from first to last day: over 100 days with 5 messages, i = 2
      // lands on day 50. A single message is handled apart to avoid dividing by zero, and long
      // long keeps the product from overflowing where long is 32 bits.
      const long day = messageCount > 1
                           ? firstDay + static_cast<long>((lastDay - firstDay) * static_cast<long long>(i) /
                                                          static_cast<long long>(messageCount - 1))
                           : firstDay;
      const Date date = CivilFromDays(day);
      // 2003 is stored as 103 or as 3, depending on the conference, while 1994 is 94 either way.
      message.year = static_cast<std::uint8_t>(date.year < 2000 || yearsSince1900 ? date.year - 1900
                                                                                  : date.year % 100);
      message.month = static_cast<std::uint8_t>(date.month);
      message.day = static_cast<std::uint8_t>(date.day);
      message.status = kStatuses[random.Below(sizeof kStatuses)];
      message.firstUserRef = PickUser(random, live, killed, special);
      message.secondUserRef = PickUser(random, live, killed, special);
      const std::size_t length =
          random.Below(60) == 0
              ? 0
              : minText + random.Below(static_cast<std::uint32_t>(maxText - minText + 1));
      message.text = MakeText(length, random);
      conference.messages.push_back(std::move(message));
    }
  }

  // A stream of its own, so that boards without long texts stay as they were.
  if (options.longTextEvery > 0) {
    // Never below maxText, so the length drawn below is at least as long as the existing text and
    // the resize cannot cut it.
    const std::size_t longMax =
        std::max(maxText, std::min<std::size_t>(options.longTextMaxBytes, 65535));
    const std::uint32_t every =
        static_cast<std::uint32_t>(std::min<std::size_t>(options.longTextEvery, 0xFFFFFFFFU));
    Random lengths(options.seed ^ 0xB5E7C4A1U);
    for (Conference& conference : board.conferences) {
      for (Message& message : conference.messages) {
        // Empty texts must be skipped, because the fill takes an index modulo the old length.
        if (message.text.empty() || lengths.Below(every) != 0) continue;
        const std::size_t length =
            maxText + lengths.Below(static_cast<std::uint32_t>(longMax - maxText + 1));
        const std::size_t had = message.text.size();
        message.text.resize(length);
        // Repeats the original bytes: with 100 of them, position 250 copies position 50.
        for (std::size_t k = had; k < length; ++k) message.text[k] = message.text[k % had];
      }
    }
  }

  // Last-read pointers: none, below, inside and above each conference's range.
  for (User& user : board.users) {
    for (int c = 1; c < kMaxConferences; ++c) {
      std::uint16_t& lastRead = user.lastRead[static_cast<std::size_t>(c)];
      // The first test also guards the index, as the vector ends at conferences. One user in eight
      // still gets a pointer of 1 to 500 into such a missing or empty conference.
      if (c > conferences || board.conferences[static_cast<std::size_t>(c)].messages.empty()) {
        lastRead = random.Below(8) == 0 ? static_cast<std::uint16_t>(1 + random.Below(500)) : 0;
        continue;
      }
      const std::vector<Message>& messages = board.conferences[static_cast<std::size_t>(c)].messages;
      const std::uint32_t first = messages.front().number;
      const std::uint32_t last = messages.back().number;
      switch (random.Below(8)) {
        case 0: lastRead = 0; break;
        // If the first number is 1, nothing lies below it, and 0 is used instead.
        case 1: lastRead = static_cast<std::uint16_t>(first > 1 ? 1 + random.Below(first - 1) : 0); break;
        case 2: lastRead = static_cast<std::uint16_t>(first); break;
        case 3: lastRead = static_cast<std::uint16_t>(last); break;
        case 4:
          // Up to 100 past the end, capped so that it does not wrap round to a small number.
          lastRead = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535, last + 1 + random.Below(100)));
          break;
        case 5:
          // This picks a message that exists, whereas the default case may land on a number in a
          // gap.
          lastRead = messages[random.Below(static_cast<std::uint32_t>(messages.size()))].number;
          break;
        default: lastRead = static_cast<std::uint16_t>(first + random.Below(last - first + 1)); break;
      }
    }
  }

  board.fileDir.resize(static_cast<std::size_t>(std::max(options.fileDirRecords, 0)));
  for (FileDirEntry& entry : board.fileDir) {
    entry.firstUserRef = PickUser(random, live, killed, special);
    entry.secondUserRef = PickUser(random, live, killed, special);
    // About one entry in five has a zero mark; the others get a nonzero byte.
    entry.firstUserMark = random.Below(5) == 0 ? 0 : random.NonZeroByte();
  }
  return board;
}

}  // namespace boardgen
