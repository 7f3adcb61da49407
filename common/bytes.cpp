/*
 * Converts between 32-bit integers and six-byte reals: an exponent byte biased by 129, then 39
 * fraction bits, low byte first, with the sign in the top bit.
 */
#include "bytes.h"

namespace taldor {

void IntegerToReal6(std::int32_t value, std::uint8_t* real6) {
  for (std::size_t i = 0; i < kReal6Size; ++i) real6[i] = 0;
  if (value == 0) return;
  bool negative = value < 0;
  // Widening to 64 bits before negating lets -2^31 have its magnitude.
  std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                                     : static_cast<std::uint64_t>(value);
  int p = 63;
  while (((magnitude >> p) & 1) == 0) --p;
  // Drops the leading 1, which is implied: 5 has p = 2, leaving 2^37, stored as exponent 131 and
  // last byte 0x20.
  std::uint64_t fraction = (magnitude << (39 - p)) & ((std::uint64_t{1} << 39) - 1);
  real6[0] = static_cast<std::uint8_t>(129 + p);
  for (int i = 0; i < 5; ++i) real6[1 + i] = static_cast<std::uint8_t>(fraction >> (8 * i));
  if (negative) real6[5] = static_cast<std::uint8_t>(real6[5] | 0x80);
}

bool Real6ToInteger(const std::uint8_t* real6, std::int32_t* value) {
  int exponent = real6[0];
  *value = 0;
  if (exponent < 129) return true;  // zero, or a magnitude below 1
  // Exponent 160 means 2^31 or more, so even -2^31 is refused.
  if (exponent >= 160) return false;
  std::uint64_t fraction = 0;
  for (int i = 0; i < 5; ++i) fraction |= static_cast<std::uint64_t>(real6[1 + i]) << (8 * i);
  fraction &= (std::uint64_t{1} << 39) - 1;
  std::uint64_t significand = (std::uint64_t{1} << 39) | fraction;  // 1.F scaled by 2^39
  std::uint64_t magnitude = significand >> (39 - (exponent - 129));
  std::int64_t result = static_cast<std::int64_t>(magnitude);
  *value = static_cast<std::int32_t>((real6[5] & 0x80) ? -result : result);
  return true;
}

}  // namespace taldor
