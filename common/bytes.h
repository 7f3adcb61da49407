// Little-endian fields, length-prefixed texts and Real6, the only byte-level
// encoding of the board's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taldor {

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A length-prefixed text of at most maxLength characters: a length byte, then
// the characters. A length byte above the maximum reads as the maximum.
inline std::string GetText(const std::uint8_t* p, std::size_t maxLength) {
  std::size_t length = p[0] < maxLength ? p[0] : maxLength;
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}
// Stores the first maxLength characters; the unused character bytes are kept.
inline void PutText(std::uint8_t* p, std::size_t maxLength, std::string_view text) {
  std::size_t length = text.size() < maxLength ? text.size() : maxLength;
  p[0] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) p[1 + i] = static_cast<std::uint8_t>(text[i]);
}

constexpr std::size_t kReal6Size = 6;

// Exact for every signed 32-bit value.
void IntegerToReal6(std::int32_t value, std::uint8_t* real6);
// Truncates toward zero; false when the magnitude is 2^31 or more.
bool Real6ToInteger(const std::uint8_t* real6, std::int32_t* value);

}  // namespace taldor
