// Arbitrary message headers: the accessors read their own offsets, Real6 to
// integer agrees with the value the six bytes stand for, and integer to Real6
// round-trips for every signed 32-bit number and every exact position.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "expect.h"
#include "bytes.h"
#include "message_files.h"
#include "text_utils.h"

namespace {


unsigned U16At(const taldor::MessageHeader& h, std::size_t offset) {
  return h.bytes[offset] | (h.bytes[offset + 1] << 8);
}

// The six bytes as a number: (1 + F / 2^39) * 2^(E - 129), signed; exact in a
// double, whose significand is wider than 40 bits.
double Real6Value(const std::uint8_t* r) {
  if (r[0] == 0) return 0.0;
  std::uint64_t fraction = 0;
  for (int i = 0; i < 5; ++i) fraction |= static_cast<std::uint64_t>(r[1 + i]) << (8 * i);
  fraction &= (std::uint64_t{1} << 39) - 1;
  const double magnitude = std::ldexp(1.0 + std::ldexp(static_cast<double>(fraction), -39), r[0] - 129);
  return (r[5] & 0x80) ? -magnitude : magnitude;
}

// Every signed 32-bit number is stored exactly; all but -2^31, whose
// magnitude is 2^31, convert back.
void CheckIntegerRoundTrip(std::int32_t value) {
  std::uint8_t r[6];
  taldor::IntegerToReal6(value, r);
  EXPECT_OR_ABORT(Real6Value(r) == static_cast<double>(value));
  std::int32_t back = 0;
  const bool converted = taldor::Real6ToInteger(r, &back);
  EXPECT_OR_ABORT(converted == (value != -2147483647 - 1));
  if (converted) EXPECT_OR_ABORT(back == value);
}

}  // namespace

// The input: 62 header bytes (a shorter input is repeated), then four bytes
// of a number for the integer round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  taldor::MessageHeader header;
  for (std::size_t i = 0; i < header.bytes.size(); ++i) header.bytes[i] = data[i % size];
  const taldor::MessageHeader original = header;

  EXPECT_OR_ABORT(header.number() == U16At(header, 0));
  EXPECT_OR_ABORT(header.status() == header.bytes[2]);
  EXPECT_OR_ABORT(header.firstUserRef() == U16At(header, 4));
  EXPECT_OR_ABORT(header.secondUserRef() == U16At(header, 6));
  EXPECT_OR_ABORT(header.textLength() == U16At(header, 54));
  const std::string date = taldor::HeaderDateText(header);
  EXPECT_OR_ABORT(date == taldor::DateKey(header.bytes[39], header.bytes[40], header.bytes[41]));
  EXPECT_OR_ABORT(date.size() == 6);

  const std::uint8_t* real6 = &header.bytes[56];
  const double value = Real6Value(real6);
  std::int32_t offset = 12345;
  const bool converted = header.textOffset(&offset);
  EXPECT_OR_ABORT(converted == !(std::fabs(value) >= 2147483648.0));
  if (converted) {
    EXPECT_OR_ABORT(offset == static_cast<std::int32_t>(std::trunc(value)));
    if (offset != 0) CheckIntegerRoundTrip(offset);
    // A position stored exactly is written back as the same six bytes.
    if (static_cast<double>(offset) == value && offset != 0) {
      taldor::MessageHeader rewritten = header;
      rewritten.setTextOffset(offset);
      EXPECT_OR_ABORT(rewritten.bytes == original.bytes);
    }
  }

  // Setting a position changes those six bytes alone.
  const std::int32_t position = size >= 66 ? static_cast<std::int32_t>(taldor::GetU32(data + 62))
                                           : static_cast<std::int32_t>(size);
  header.setTextOffset(position);
  for (std::size_t i = 0; i < 56; ++i) EXPECT_OR_ABORT(header.bytes[i] == original.bytes[i]);
  CheckIntegerRoundTrip(position);
  return 0;
}
