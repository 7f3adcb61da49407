// Arbitrary texts through the text utilities: TextToNumber against the
// number the text stands for, the column fillers' widths and contents,
// upper-casing, and date keys of any three 16-bit numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expect.h"
#include "reference.h"
#include "text_utils.h"

namespace {


// States the letter pairs a second time instead of calling UpCaseChar, so a wrong pair there shows
// up. The default case also demands that all other bytes stay as they are.
bool Capital(unsigned char lower, unsigned char upper) {
  if (lower >= 'a' && lower <= 'z') return upper == lower - 32;
  switch (lower) {
    case 0x81: return upper == 0x9A;
    case 0x82: return upper == 0x90;
    case 0x84: return upper == 0x8E;
    case 0x86: return upper == 0x8F;
    case 0x87: return upper == 0x80;
    case 0x91: return upper == 0x92;
    case 0x94: return upper == 0x99;
    case 0x9B: return upper == 0x9D;
    default: return upper == lower;
  }
}

}  // namespace

// The input: a width byte, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t width = data[0];
  // May be empty, when the input is the width byte alone, and may hold NUL or any other byte.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::int32_t number = taldor::TextToNumber(text);
  const auto expected = fuzz::ReferenceNumber(text);
  // Failure and the valid text 2147483647 look alike here, since both sides then give the same
  // number.
  EXPECT_OR_ABORT(number == expected.value_or(2147483647));
  // Back through its own text, except for the one value whose decimal
  // magnitude is out of range.
  if (number != -2147483647 - 1) EXPECT_OR_ABORT(taldor::TextToNumber(taldor::NumberToText(number)) == number);

  const std::size_t cut = width < 80 ? width : 80;
  const std::string_view t = text.substr(0, 80);
  const std::string right = taldor::PadRight(text, width);
  const std::string left = taldor::PadLeft(text, width);
  EXPECT_OR_ABORT(right.size() == cut && left.size() == cut);
  for (std::size_t i = 0; i < cut; ++i) EXPECT_OR_ABORT(right[i] == (i < t.size() ? t[i] : ' '));
  // Counted from the full width, not from cut: width 100 with ten characters means 90 spaces, so
  // all 80 columns must be blank.
  const std::size_t spaces = width > t.size() ? width - t.size() : 0;
  for (std::size_t i = 0; i < cut; ++i) EXPECT_OR_ABORT(left[i] == (i < spaces ? ' ' : t[i - spaces]));

  const std::string upper = taldor::UpCaseText(text);
  EXPECT_OR_ABORT(upper.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    EXPECT_OR_ABORT(Capital(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(upper[i])));
  // Holds because no capital in the table is itself a letter to be raised.
  EXPECT_OR_ABORT(taldor::UpCaseText(upper) == upper);

  // The three numbers take the six bytes after the width byte, low byte first; the same bytes also
  // served as text above.
  if (size >= 7) {
    const auto year = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    const auto month = static_cast<std::uint16_t>(data[3] | (data[4] << 8));
    const auto day = static_cast<std::uint16_t>(data[5] | (data[6] << 8));
    // Three 16-bit numbers need at most 15 digits and the terminator.
    char full[32];
    std::snprintf(full, sizeof full, "%02u%02u%02u", unsigned{year}, unsigned{month}, unsigned{day});
    // Cutting the full text to six characters covers parts of three or more digits, which DateKey
    // cuts in its own buffer.
    EXPECT_OR_ABORT(taldor::DateKey(year, month, day) == std::string(full).substr(0, 6));
  }

  taldor::DateOrder order;
  // Using t rather than text changes nothing, as a text cut at 80 characters can't have six.
  const bool sixDigits =
      t.size() == 6 && t.find_first_not_of("0123456789") == std::string_view::npos;
  EXPECT_OR_ABORT(taldor::OrderOfKey(t, &order) == sixDigits);
  // The century is read only after success, because a refused key doesn't set it. Year digits 84
  // must give 19, and 83 must give 20.
  if (sixDigits) EXPECT_OR_ABORT(order.century == ((t[0] - '0') * 10 + (t[1] - '0') >= 84 ? 19 : 20));
  return 0;
}
