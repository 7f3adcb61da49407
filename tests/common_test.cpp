// The shared record codecs and the text and time utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "config_record.h"
#include "message_files.h"
#include "text_utils.h"
#include "user_files.h"

namespace {

using namespace taldor;

// Takes ints so that the tables can list plain hex values without a cast on each; only the low 8
// bits of a value are kept.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

TEST(Real6, KnownPatternsBothWays) {
  struct Case {
    std::int32_t value;
    std::vector<std::uint8_t> bytes;
  };
  // The sign is the top bit of the last byte, so -1 differs from 1 in that bit alone. For
  // 2147483647 the power is 30, giving exponent 159 = 0x9F, and the other 30 one bits moved left
  // by 9 are 0x7FFFFFFE00.
  const Case cases[] = {
      {0, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {1, Bytes({0x81, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {-1, Bytes({0x81, 0x00, 0x00, 0x00, 0x00, 0x80})},
      {1000, Bytes({0x8A, 0x00, 0x00, 0x00, 0x00, 0x7A})},
      {70000, Bytes({0x91, 0x00, 0x00, 0x00, 0xB8, 0x08})},
      {2147483647, Bytes({0x9F, 0x00, 0xFE, 0xFF, 0xFF, 0x7F})},
  };
  for (const Case& c : cases) {
    std::uint8_t encoded[6];
    IntegerToReal6(c.value, encoded);
    EXPECT_EQ(std::vector<std::uint8_t>(encoded, encoded + 6), c.bytes) << c.value;
    // Starts at a value no row expects, so a conversion that returns true without storing anything
    // is caught, also for 0.
    std::int32_t decoded = 12345;
    ASSERT_TRUE(Real6ToInteger(c.bytes.data(), &decoded));
    EXPECT_EQ(decoded, c.value);
  }
}

TEST(Real6, FractionsTruncateTowardZeroAndZeroExponentIsZero) {
  std::int32_t value = -7;
  ASSERT_TRUE(Real6ToInteger(Bytes({0x80, 0, 0, 0, 0, 0x40}).data(), &value));  // 0.75
  EXPECT_EQ(value, 0);
  // With a zero exponent the fraction and the sign bit are ignored.
  ASSERT_TRUE(Real6ToInteger(Bytes({0x00, 0x12, 0x34, 0x56, 0x78, 0xFF}).data(), &value));
  EXPECT_EQ(value, 0);
  // 2.5 and -2.5 truncate to 2 and -2.
  ASSERT_TRUE(Real6ToInteger(Bytes({0x82, 0, 0, 0, 0, 0x20}).data(), &value));
  EXPECT_EQ(value, 2);
  // The same bytes as 2.5 with the sign bit set: 0x20 becomes 0xA0. Rounding down would give -3.
  ASSERT_TRUE(Real6ToInteger(Bytes({0x82, 0, 0, 0, 0, 0xA0}).data(), &value));
  EXPECT_EQ(value, -2);
}

TEST(Real6, MagnitudesFromTwoToTheThirtyOneDoNotConvert) {
  std::int32_t value = 0;
  // Exponent 0xA0 is 160, and 160 - 129 = 31.
  EXPECT_FALSE(Real6ToInteger(Bytes({0xA0, 0, 0, 0, 0, 0}).data(), &value));  // 2^31
  // This is -2^31, which an int32 could hold; it is refused all the same because the limit is on
  // the magnitude.
  EXPECT_FALSE(Real6ToInteger(Bytes({0xA0, 0, 0, 0, 0, 0x80}).data(), &value));
  EXPECT_FALSE(Real6ToInteger(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).data(), &value));
  // The largest number with exponent 0x9F, less than one below 2^31, so dropping its fraction
  // still fits.
  EXPECT_TRUE(Real6ToInteger(Bytes({0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}).data(), &value));
  EXPECT_EQ(value, 2147483647);  // just below 2^31, truncated
}

// The value a Real6 stands for, computed in floating point.
long double Real6Value(const std::uint8_t* r) {
  // Worked out separately from the codec, so that an error made the same way in both directions
  // cannot hide in a round trip.
  if (r[0] == 0) return 0;
  long double fraction = 0;
  // Byte i of the fraction weighs 2^(8 * i); the last one loses its top bit, which is the sign.
  for (int i = 0; i < 5; ++i) fraction += static_cast<long double>(r[1 + i] & (i == 4 ? 0x7F : 0xFF)) * std::ldexp(1.0L, 8 * i);
  // The fraction is scaled to below 1 and the unstored leading one added; 129 is the exponent of
  // 1.
  long double value = (1 + fraction / std::ldexp(1.0L, 39)) * std::ldexp(1.0L, r[0] - 129);
  return (r[5] & 0x80) ? -value : value;
}

TEST(Real6, RoundTripsAcrossThe32BitRange) {
  // A fixed seed, so the random values are the same on every run and a failure can be repeated.
  std::mt19937 random(7);
  // INT32_MIN is left out because it does not convert back; it is handled on its own at the end.
  std::vector<std::int32_t> values{INT32_MIN + 1, INT32_MAX, -2, 2, 255, 256, 65535, 65536};
  // Stops at bit 30: bit 31 would make p negative, and -p would then overflow.
  for (int bit = 0; bit < 31; ++bit) {
    std::int32_t p = static_cast<std::int32_t>(1u << bit);
    values.insert(values.end(), {p, p - 1, p + 1, -p, -p + 1});
  }
  for (int i = 0; i < 200000; ++i) values.push_back(static_cast<std::int32_t>(random()));
  for (std::int32_t v : values) {
    std::uint8_t r[6];
    IntegerToReal6(v, r);
    // Compared exactly, without a tolerance, since the 40 significant bits hold any 32-bit integer
    // without loss.
    ASSERT_EQ(Real6Value(r), static_cast<long double>(v)) << v;
    std::int32_t back = 0;
    ASSERT_TRUE(Real6ToInteger(r, &back));
    ASSERT_EQ(back, v);
  }
  std::uint8_t r[6];
  IntegerToReal6(INT32_MIN, r);  // -2^31 is encodable, not convertible back
  EXPECT_EQ(Real6Value(r), -2147483648.0L);
}

TEST(ConferenceExtension, DecimalWithLeadingZeroBelowTen) {
  const std::pair<int, const char*> cases[] = {{0, "00"},   {5, "05"},   {9, "09"},  {10, "10"},
                                               {99, "99"}, {100, "100"}, {225, "225"}};
  for (auto [n, text] : cases) {
    // The second argument makes no difference here, as the longest of these extensions has three
    // digits and fits in both 6 and 3.
    EXPECT_EQ(ConferenceExtension(n, 6), text);
    EXPECT_EQ(ConferenceExtension(n, 3), text);
  }
  // The directory has to bring its own trailing backslash; the parts are joined without adding
  // one.
  EXPECT_EQ(ConferenceFileName("C:\\BBS\\", kHeaderBase, "05"), "C:\\BBS\\MESSAGE.05");
}

TEST(PackBackups, NamesOfAnyConferenceAndCaseAreFoundAndOthersAreNot) {
  // A backup name is PACK_M followed by I, E or T, a dot and an extension that is not empty, in
  // any letter case. It must match from the first character, so XPACK_MI.01 is no backup.
  const struct {
    const char* name;
    bool backup;
    const char* extension;
  } cases[] = {
      {"PACK_MI.01", true, "01"},  {"pack_me.230", true, "230"}, {"Pack_Mt.7", true, "7"},
      {"PACK_MX.01", false, ""},   {"PACK_MI01", false, ""},     {"PACK_MI.", false, ""},
      {"MINDEX.01", false, ""},    {"PACK_M.01", false, ""},     {"XPACK_MI.01", false, ""},
  };
  for (const auto& c : cases) {
    std::string extension;
    EXPECT_EQ(taldor::PackBackupExtension(c.name, &extension), c.backup) << c.name;
    // The extension means something only when the name matched, so nothing is asked of it
    // otherwise.
    if (c.backup) {
      EXPECT_EQ(extension, c.extension) << c.name;
    }
  }
  // Conference 02 has two backups, in different letter case, and is listed once. 300 is accepted
  // although it lies past the highest conference, 225.
  EXPECT_EQ(taldor::ConferencesWithBackups({"MINDEX.01", "PACK_MT.02", "USERS.DAT", "pack_mi.02", "PACK_ME.300"}),
            (std::vector<std::string>{"02", "300"}));
}

TEST(MessageHeader, FieldsAtTheirOffsetsAndOtherBytesKept) {
  MessageHeader h;
  // Every one of the 62 bytes gets a different value, from 0xA0 to 0xDD, so a field read at a
  // wrong offset cannot give the expected result.
  for (std::size_t i = 0; i < kHeaderSize; ++i) h.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(h.number(), 0xA1A0);
  EXPECT_EQ(h.status(), 0xA2);
  EXPECT_EQ(h.firstUserRef(), 0xA5A4);
  EXPECT_EQ(h.secondUserRef(), 0xA7A6);
  EXPECT_EQ(h.year(), 0xA0 + 39);
  EXPECT_EQ(h.textLength(), ((0xA0 + 55) << 8) | (0xA0 + 54));
  MessageHeader before = h;
  h.setFirstUserRef(0);
  h.setSecondUserRef(0x1234);
  h.setStatus(2);
  h.setTextOffset(1000);
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    // Skips just what the setters may write: the status at 2, the two references at 4 to 7 and the
    // text offset at 56 to 61. The text length at 54 has to survive setting the offset.
    if (i == 2 || (i >= 4 && i < 8) || i >= 56) continue;
    EXPECT_EQ(h.bytes[i], before.bytes[i]) << i;
  }
  EXPECT_EQ(h.bytes[4], 0);
  EXPECT_EQ(h.bytes[6], 0x34);
  EXPECT_EQ(h.bytes[7], 0x12);
  EXPECT_EQ(h.bytes[56], 0x8A);
  EXPECT_EQ(h.bytes[61], 0x7A);
}

TEST(MessageHeader, DateText) {
  MessageHeader h;
  h.bytes[39] = 94, h.bytes[40] = 12, h.bytes[41] = 31;
  EXPECT_EQ(HeaderDateText(h), "941231");
  // Zeros are formatted like other values, two digits each; the date is not checked for being a
  // real one.
  h.bytes[39] = 0, h.bytes[40] = 0, h.bytes[41] = 0;
  EXPECT_EQ(HeaderDateText(h), "000000");
  h.bytes[39] = 94, h.bytes[40] = 1, h.bytes[41] = 5;
  EXPECT_EQ(HeaderDateText(h), "940105");
}

TEST(ConfigRecord, LowAndHighTablesSplitAt75And76) {
  BbsConfigRecord config;
  // Varied bytes all over the record, so the getters are not tested against a background of zeros.
  for (std::size_t i = 0; i < kConfigRecordSize; ++i) config.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Writes the length byte and the characters and leaves the rest of the field as it was, so a
  // reader that ignores the length would pick up the pattern behind the name.
  auto putName = [&](std::size_t offset, const std::string& name) {
    config.bytes[offset] = static_cast<std::uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) config.bytes[offset + 1 + i] = static_cast<std::uint8_t>(name[i]);
  };
  putName(1256, "One");
  putName(3550, "Seventy-five");
  putName(14125, "Seventy-six");
  putName(18744, "Last");
  config.bytes[3582] = 0x11;
  config.bytes[3656] = 0x75;
  config.bytes[18775] = 0x76;
  config.bytes[18924] = 0xE1;
  config.bytes[327] = 0x34;
  config.bytes[328] = 0x12;
  putName(339, "C:\\TALDOR\\");
  EXPECT_EQ(ConferenceName(config, 1), "One");
  EXPECT_EQ(ConferenceName(config, 75), "Seventy-five");
  EXPECT_EQ(ConferenceName(config, 76), "Seventy-six");
  EXPECT_EQ(ConferenceName(config, 225), "Last");
  EXPECT_EQ(ConferenceOptions(config, 1), 0x11);
  EXPECT_EQ(ConferenceOptions(config, 75), 0x75);
  EXPECT_EQ(ConferenceOptions(config, 76), 0x76);
  EXPECT_EQ(ConferenceOptions(config, 225), 0xE1);
  EXPECT_EQ(ConferenceCount(config), 0x1234);
  EXPECT_EQ(MainDirectory(config), "C:\\TALDOR\\");
  // Only 30 characters fit in a name, so the reader has to stop there whatever the length byte
  // says. The 40 written here run on into conference 3's field, which this test does not read.
  putName(1225 + 31 * 2, std::string(40, 'x'));  // a length byte past the maximum
  EXPECT_EQ(ConferenceName(config, 2), std::string(30, 'x'));
}

TEST(UserRecords, FieldOffsets) {
  UserRecord user;
  // The pattern repeats every 256 bytes, so the expected values use the low byte of each offset:
  // 349 and 350 hold 0x5D and 0x5E, and conference 1 reads 0x5E5D.
  for (std::size_t i = 0; i < kUserRecordSize; ++i) user.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(user.lastRead(1), (350 & 0xFF) << 8 | (349 & 0xFF));
  EXPECT_EQ(user.lastRead(225), (1022 & 0xFF) << 8 | (1021 & 0xFF));
  EXPECT_EQ(user.killedMark(), 275 & 0xFF);
  user.setLastRead(225, 0xBEEF);
  EXPECT_EQ(user.bytes[1021], 0xEF);
  EXPECT_EQ(user.bytes[1022], 0xBE);
  // An entry is three bytes wide, but setting it writes only the first two; the third, here the
  // last byte of the record, must stay.
  EXPECT_EQ(user.bytes[1023], 1023 & 0xFF);
  user.bytes[0] = 3;
  user.bytes[1] = 'A', user.bytes[2] = 'b', user.bytes[3] = 'c';
  EXPECT_EQ(user.userName(), "Abc");

  FileDirRecord file;
  // The record is 256 bytes long, so here each byte equals its own offset: 125 and 126 read as
  // 0x7E7D.
  for (std::size_t i = 0; i < kFileDirRecordSize; ++i) file.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(file.firstUserRef(), 126 << 8 | 125);
  EXPECT_EQ(file.secondUserRef(), 128 << 8 | 127);
  EXPECT_EQ(file.firstUserMark(), 141);
}

TEST(TextUtils, UpCase) {
  EXPECT_EQ(UpCaseText("c:\\taldor\\msgs-1.x"), "C:\\TALDOR\\MSGS-1.X");
  // National letters in a single-byte DOS character set, lower case first. They do not lie at a
  // fixed distance from their capitals, so each pair is a case of its own.
  const std::pair<unsigned char, unsigned char> national[] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
      {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0x9B, 0x9D}};
  for (auto [lower, upper] : national)
    EXPECT_EQ(static_cast<unsigned char>(UpCaseChar(static_cast<char>(lower))), upper);
  // Bytes without a pair in the table above pass through, and so does 0x9A, which is already a
  // capital.
  for (int unchanged : {0x85, 0x8A, 0xA4, 0x9A, 0x00, 0xFF})
    EXPECT_EQ(static_cast<unsigned char>(UpCaseChar(static_cast<char>(unchanged))), unchanged);
}

TEST(TextUtils, NumberToText) {
  EXPECT_EQ(NumberToText(-5), "-5");
  EXPECT_EQ(NumberToText(0), "0");
  EXPECT_EQ(NumberToText(2147483647), "2147483647");
}

TEST(TextUtils, TextToNumber) {
  // 2147483647 is the answer for text that is no number or does not fit, and also for that number
  // itself, so a caller cannot tell these apart. Spaces are accepted in front but not behind. A $
  // starts a hex number, whose 32 bits are taken as signed: $FFFFFFFF is -1.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"1000", 1000},      {"+1000", 1000},      {"  1000", 1000},  {"-1000", -1000},
      {"12x", 2147483647}, {"", 2147483647},     {"2147483648", 2147483647},
      {"2147483647", 2147483647}, {"$3E8", 1000}, {"$3e8", 1000},    {"$FFFFFFFF", -1},
      {"-$10", -16},       {"$", 2147483647},    {"+", 2147483647}, {" ", 2147483647},
      {"1000 ", 2147483647}, {"$100000000", 2147483647},
      {"00000000000000000001000", 1},  // cut to its first 20 characters
  };
  for (auto [text, value] : cases) EXPECT_EQ(TextToNumber(text), value) << '"' << text << '"';
  EXPECT_EQ(TextToNumber("00000000000000001000xyz"), 1000);  // characters after the 20th ignored
}

TEST(TextUtils, Padding) {
  std::string name30(30, 'n'), text35(35, 't');
  EXPECT_EQ(PadRight(name30, 32), name30 + "  ");
  // A text that is too long is cut to the width, not left to overflow the column.
  EXPECT_EQ(PadRight(text35, 32), text35.substr(0, 32));
  EXPECT_EQ(PadRight("abc", 0), "");
  EXPECT_EQ(PadLeft("15", 6), "    15");
  // Cutting keeps the front of the text here too, so a number that is too wide loses its last
  // digits.
  EXPECT_EQ(PadLeft("1234567", 6), "123456");
  EXPECT_EQ(PadLeft("", 3), "   ");
  // The width is limited to 80, for the padding and the text alike.
  EXPECT_EQ(PadRight(std::string(90, 'x'), 200).size(), 80u);
}

TEST(TextUtils, ClockTexts) {
  // The fields are year, month, day, weekday, hour and minute; the weekday counts from Sunday as
  // 0, so 5 is Friday. DateStamp puts the day first, while TodayKey puts the year first so that
  // keys sort by date.
  dos::ClockReading friday{1994, 7, 15, 5, 9, 5};
  EXPECT_EQ(TimeStamp(friday), "09:05");
  EXPECT_EQ(DateStamp(friday), "Fri 15.07.94");
  EXPECT_EQ(TodayKey(friday), "940715");
  dos::ClockReading sunday{2026, 12, 20, 0, 0, 59};
  EXPECT_EQ(TimeStamp(sunday), "00:59");
  EXPECT_EQ(DateStamp(sunday), "Sun 20.12.26");
  EXPECT_EQ(TodayKey(sunday), "261220");
  EXPECT_EQ(DateKey(94, 12, 31), "941231");
  EXPECT_EQ(DateKey(0, 1, 1), "000101");
  EXPECT_EQ(DateKey(94, 1, 5), "940105");
}

TEST(TextUtils, DatesCompareAcrossTheCentury) {
  DateOrder a, b;
  ASSERT_TRUE(OrderOfKey("991231", &a));
  ASSERT_TRUE(OrderOfKey("000101", &b));
  EXPECT_LT(a, b);
  EXPECT_EQ(OrderOfDate(100, 1, 1), b);      // a stored year of 100 is 2000
  EXPECT_EQ(OrderOfDate(0, 1, 1), b);
  // 84 is where the century turns: 83 stands for 2083, while 184 counts from 1900 and is 2084.
  EXPECT_LT(OrderOfDate(83, 12, 31), OrderOfDate(184, 1, 1));
  EXPECT_LT(OrderOfDate(99, 12, 31), OrderOfDate(126, 1, 1));
  // A key must be exactly six digits; this one has five characters, and the next has a letter O in
  // place of a zero.
  EXPECT_FALSE(OrderOfKey("94010", &a));
  EXPECT_FALSE(OrderOfKey("9401O1", &a));
  // Within 1984-1999 the order is exactly the text order, odd months included.
  const char* keys[] = {"840000", "941231", "941000", "950101", "990099", "999999"};
  // Each key is compared with each other one in both directions and with itself, so equal keys
  // must not order before one another.
  for (const char* x : keys)
    for (const char* y : keys) {
      DateOrder ox, oy;
      ASSERT_TRUE(OrderOfKey(x, &ox));
      ASSERT_TRUE(OrderOfKey(y, &oy));
      EXPECT_EQ(ox < oy, std::string(x) < std::string(y)) << x << " " << y;
    }
  // For a month byte of 100, which no calendar has, this asks only that the two ways of ordering
  // agree, not which date comes first.
  EXPECT_EQ(OrderOfDate(94, 100, 5) < OrderOfDate(94, 12, 31),
            DateKey(94, 100, 5) < DateKey(94, 12, 31));
}

}  // namespace
