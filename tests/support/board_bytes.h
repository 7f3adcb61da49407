// A board's bytes as the tests read them: little-endian fields, a header's
// Real6 text position, and a conference's three files before and after
// packing. The tests' own, apart from common/, so that a run is never checked
// against the codecs it ran with; encoding a position is boardgen::EncodeReal6.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "boardgen.h"

namespace testing_support {

inline std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline std::uint16_t U16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

// The whole, non-negative value of six Real6 bytes.
inline std::uint64_t FromReal6(const std::uint8_t* bytes) {
  if (bytes[0] < 129) return 0;
  std::uint64_t fraction = 0;
  for (int i = 0; i < 5; ++i) fraction |= std::uint64_t{bytes[1 + i]} << (8 * i);
  fraction &= (std::uint64_t{1} << 39) - 1;
  return ((std::uint64_t{1} << 39) | fraction) >> (39 - (bytes[0] - 129));
}
inline std::uint64_t FromReal6(const std::string& bytes, std::size_t at) {
  return FromReal6(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

// A text whose bytes tell its conference, message and place apart.
inline std::vector<std::uint8_t> Text(int conference, int r, std::size_t length) {
  std::vector<std::uint8_t> text(length);
  for (std::size_t i = 0; i < length; ++i)
    text[i] = static_cast<std::uint8_t>(1 + (conference * 31 + r * 7 + i * 13 + i / 251) % 255);
  return text;
}

// The three files of a conference, in the order packing renames them.
struct ConferenceBytes {
  std::array<std::string, 3> files;  // MINDEX, MESSAGE, MTEXT
  std::string& index() { return files[0]; }
  std::string& headers() { return files[1]; }
  std::string& texts() { return files[2]; }
  const std::string& index() const { return files[0]; }
  const std::string& headers() const { return files[1]; }
  const std::string& texts() const { return files[2]; }
  bool operator==(const ConferenceBytes&) const = default;
};

inline ConferenceBytes Original(const boardgen::Board& board, int c) {
  return {{Bytes(boardgen::EncodeIndexFile(board, c)), Bytes(boardgen::EncodeMessageFile(board, c)),
           Bytes(boardgen::EncodeTextFile(board, c))}};
}

// What packing leaves when it drops records 0 to d: the whole records from
// d + 1 on, each kept header pointing at its own copy of its text.
inline ConferenceBytes Packed(const ConferenceBytes& old, std::uint64_t d) {
  ConferenceBytes packed;
  for (std::uint64_t r = d + 1; r < old.index().size() / 2; ++r) packed.index() += old.index().substr(2 * r, 2);
  for (std::uint64_t r = d + 1; r < old.headers().size() / 62; ++r) {
    std::string header = old.headers().substr(62 * r, 62);
    const std::uint16_t length = U16(header, 54);
    const std::uint64_t offset = FromReal6(header, 56);
    const std::array<std::uint8_t, 6> now = boardgen::EncodeReal6(static_cast<std::uint32_t>(packed.texts().size()));
    header.replace(56, 6, reinterpret_cast<const char*>(now.data()), 6);
    packed.headers() += header;
    if (length > 0) packed.texts() += old.texts().substr(offset, length);
  }
  return packed;
}

}  // namespace testing_support
