/*
 * Turns code page text, numbers and clock readings into fixed forms for display and comparison. No
 * function keeps state; the stamps without arguments read the clock and pass the reading to the
 * overload of the same name. Dates reach a DateOrder by two routes, OrderOfDate from separate
 * parts and OrderOfKey from a finished key, and both take the century from FullYear so that their
 * results compare.
 */
#include "text_utils.h"

#include <algorithm>
#include <cstddef>

namespace taldor {

// Tests the unsigned byte, since a signed char would make 0x81 and above negative and miss the
// cases.
char UpCaseChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  switch (u) {
    case 0x81: return static_cast<char>(0x9A);
    case 0x82: return static_cast<char>(0x90);
    case 0x84: return static_cast<char>(0x8E);
    case 0x86: return static_cast<char>(0x8F);
    case 0x87: return static_cast<char>(0x80);
    case 0x91: return static_cast<char>(0x92);
    case 0x94: return static_cast<char>(0x99);
    case 0x9B: return static_cast<char>(0x9D);
    default: return c;
  }
}

std::string UpCaseText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpCaseChar(c);
  return result;
}

std::string NumberToText(std::int64_t number) { return std::to_string(number); }

// Takes leading spaces, one sign, then digits to the end of the first 20 characters; a space after
// the digits makes it no number. The text 2147483647 returns the same value as a failure.
std::int32_t TextToNumber(std::string_view text) {
  constexpr std::int32_t kNoNumber = 2147483647;
  text = text.substr(0, 20);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return kNoNumber;
  std::uint64_t value = 0;
  if (text[i] == '$') {
    ++i;
    if (i >= text.size()) return kNoNumber;
    for (; i < text.size(); ++i) {
      char c = text[i];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return kNoNumber;
      value = value * 16 + static_cast<std::uint64_t>(digit);
      // Checked after each digit, so the 64-bit value can't overflow.
      if (value > 0xFFFFFFFFu) return kNoNumber;
    }
    std::int32_t result = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    // Hexadecimal digits are a bit pattern: $FFFFFFFF and -$1 both give -1. The unsigned negation
    // wraps $80000000 onto itself, where a signed one would overflow.
    return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(result)) : result;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return kNoNumber;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Keeps the magnitude below 2^31 so that -result can't overflow; -2147483648 is therefore
    // refused in decimal.
    if (value >= 2147483648u) return kNoNumber;
  }
  std::int32_t result = static_cast<std::int32_t>(value);
  return negative ? -result : result;
}

std::string PadRight(std::string_view text, std::uint8_t width) {
  std::string_view t = text.substr(0, 80);
  std::size_t w = width < 80 ? width : 80;
  std::string result(t.substr(0, w));
  if (width > t.size()) result.append(width - t.size(), ' ');
  return result.substr(0, 80);
}

// A text wider than the column keeps its first characters: at width 6, "1234" gets two spaces in
// front and "12345678" becomes "123456".
std::string PadLeft(std::string_view text, std::uint8_t width) {
  std::string_view t = text.substr(0, 80);
  std::size_t w = width < 80 ? width : 80;
  std::string result;
  if (width > t.size()) result.append(width - t.size(), ' ');
  result.append(t);
  return result.substr(0, w);
}

namespace {
std::string TwoDigits(int n) {
  std::string text = NumberToText(n);
  return n < 10 ? "0" + text : text;
}
}  // namespace

std::string TimeStamp(const dos::ClockReading& now) {
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute);
}

std::string DateStamp(const dos::ClockReading& now) {
  static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string year = TwoDigits(now.year % 100);
  return std::string(kDays[now.dayOfWeek % 7]) + " " + TwoDigits(now.day) + "." +
         TwoDigits(now.month) + "." + year;
}

std::string TodayKey(const dos::ClockReading& now) {
  // Without the remainder a year such as 2024 would take four of the six places and push the day
  // out of the key.
  return DateKey(static_cast<std::uint16_t>(now.year % 100), static_cast<std::uint16_t>(now.month),
                 static_cast<std::uint16_t>(now.day));
}

std::string TimeStamp() { return TimeStamp(dos::ReadClock()); }
std::string DateStamp() { return DateStamp(dos::ReadClock()); }
std::string TodayKey() { return TodayKey(dos::ReadClock()); }

namespace {
// The decimal digits of a part of a date key, "0" in front below 10.
char* PutKeyPart(std::uint16_t n, char* at) {
  // Five places hold the largest 16-bit number, 65535; the digits arrive lowest first and are
  // copied out in reverse.
  char digits[5];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n = static_cast<std::uint16_t>(n / 10);
  } while (n > 0);
  if (count == 1) *at++ = '0';
  while (count > 0) *at++ = digits[--count];
  return at;
}
}  // namespace

// Built in place: the analysis makes one for every header it scans.
std::string DateKey(std::uint16_t year, std::uint16_t month, std::uint16_t day) {
  char key[15];
  char* end = PutKeyPart(day, PutKeyPart(month, PutKeyPart(year, key)));
  // Each part writes at least two characters, so six are always there. Larger parts push later
  // ones out: 123, 5, 1 writes 1230501 and keeps 123050.
  return std::string(key, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - key, 6)));
}

DateOrder OrderOfDate(int storedYear, int month, int day) {
  int year = FullYear(storedYear);
  // Parts below 100 take two digits each; larger ones push the key over six.
  if (month >= 0 && month < 100 && day >= 0 && day < 100)
    return DateOrder{year / 100, (year % 100) * 10000 + month * 100 + day};
  // Follows DateKey's cut: year 2023, month 100, day 5 writes 2310005, and the loop reads 231000.
  char key[15];
  PutKeyPart(static_cast<std::uint16_t>(day),
             PutKeyPart(static_cast<std::uint16_t>(month),
                        PutKeyPart(static_cast<std::uint16_t>(year % 100), key)));
  std::int32_t value = 0;
  for (int i = 0; i < 6; ++i) value = value * 10 + (key[i] - '0');
  return DateOrder{year / 100, value};
}

bool OrderOfKey(std::string_view key, DateOrder* order) {
  if (key.size() != 6) return false;
  std::int32_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Reached only when all six characters are digits, so a refused key leaves order untouched.
  order->century = FullYear((key[0] - '0') * 10 + (key[1] - '0')) / 100;
  order->key = value;
  return true;
}

}  // namespace taldor
