// What the fuzz targets expect, worked out here with the standard library
// rather than by the code under test.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fuzz {

// A signed 32-bit number from a command-line text: spaces, a sign, then
// decimal digits below 2^31 or $ and hexadecimal digits within 32 bits, to
// the end of the first 20 characters. Empty when it is no number.
inline std::optional<std::int32_t> ReferenceNumber(std::string_view text) {
  text = text.substr(0, 20);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign and no spaces, so every character is a digit.
  if (text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (base == 10) {
    if (value >= 2147483648u) return std::nullopt;
    const auto magnitude = static_cast<std::int32_t>(value);
    return negative ? -magnitude : magnitude;
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  auto bits = static_cast<std::uint32_t>(value);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

}  // namespace fuzz
