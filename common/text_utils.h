// Upper-casing with the national letters, number and text conversion, column
// filling, and the date and time texts of the clock. Texts are code page bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"

namespace taldor {

char UpCaseChar(char c);
std::string UpCaseText(std::string_view text);
std::string NumberToText(std::int64_t number);
// 2147483647 when the text is no number.
std::int32_t TextToNumber(std::string_view text);
std::string PadRight(std::string_view text, std::uint8_t width);
std::string PadLeft(std::string_view text, std::uint8_t width);

std::string TimeStamp(const dos::ClockReading& now);
std::string DateStamp(const dos::ClockReading& now);
std::string TodayKey(const dos::ClockReading& now);
std::string TimeStamp();
std::string DateStamp();
std::string TodayKey();
std::string DateKey(std::uint16_t year, std::uint16_t month, std::uint16_t day);

// Where a date stands in time: its century, then its six-character key, so
// that dates of one century compare exactly as their keys do as text. A key
// is always six decimal digits, so it is kept as their number, which orders
// the same way and compares without building text.
struct DateOrder {
  int century = 0;
  std::int32_t key = 0;
  auto operator<=>(const DateOrder&) const = default;
};

// Two-digit years 84-99 are 1984-1999, 00-83 are 2000-2083; a stored year of
// 100 or more counts from 1900.
// Inline: the analysis takes it for every header it scans.
inline int FullYear(int storedYear) {
  if (storedYear >= 100) return 1900 + storedYear;
  return storedYear >= 84 ? 1900 + storedYear : 2000 + storedYear;
}
DateOrder OrderOfDate(int storedYear, int month, int day);
// A key of six decimal digits yymmdd; false when it is anything else.
bool OrderOfKey(std::string_view key, DateOrder* order);

}  // namespace taldor
