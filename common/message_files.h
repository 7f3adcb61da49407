// A conference's three message files: MINDEX (message numbers), MESSAGE
// (headers) and MTEXT (the texts, one run of bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taldor {

constexpr std::uint32_t kIndexRecordSize = 2;
constexpr std::uint32_t kHeaderSize = 62;
constexpr std::uint32_t kTextRecordSize = 1;

constexpr const char* kIndexBase = "MINDEX.";
constexpr const char* kHeaderBase = "MESSAGE.";
constexpr const char* kTextBase = "MTEXT.";

// Header field offsets.
constexpr std::size_t kNumberOffset = 0;
constexpr std::size_t kStatusOffset = 2;
constexpr std::size_t kFirstUserRefOffset = 4;
constexpr std::size_t kSecondUserRefOffset = 6;
constexpr std::size_t kYearOffset = 39;
constexpr std::size_t kMonthOffset = 40;
constexpr std::size_t kDayOffset = 41;
constexpr std::size_t kTextLengthOffset = 54;
constexpr std::size_t kTextOffsetOffset = 56;

// One header, whole; bytes no field names pass through unchanged.
struct MessageHeader {
  std::array<std::uint8_t, kHeaderSize> bytes{};

  std::uint16_t number() const;
  std::uint8_t status() const { return bytes[kStatusOffset]; }
  void setStatus(std::uint8_t value) { bytes[kStatusOffset] = value; }
  std::uint16_t firstUserRef() const;
  void setFirstUserRef(std::uint16_t value);
  std::uint16_t secondUserRef() const;
  void setSecondUserRef(std::uint16_t value);
  std::uint8_t year() const { return bytes[kYearOffset]; }
  std::uint8_t month() const { return bytes[kMonthOffset]; }
  std::uint8_t day() const { return bytes[kDayOffset]; }
  std::uint16_t textLength() const;
  // False when the stored position is too large to convert.
  bool textOffset(std::int32_t* offset) const;
  void setTextOffset(std::int32_t offset);
};
static_assert(sizeof(MessageHeader::bytes) == kHeaderSize);

// The packer builds the extension in a text of at most 6 characters, the
// sweeper in one of at most 3; for 0 to 225 both give the same.
std::string ConferenceExtension(int conference, std::size_t maxLength = 6);
// mainDirectory followed directly by the base name and the extension.
std::string ConferenceFileName(const std::string& mainDirectory, const char* base,
                               const std::string& extension);
// The extension of a name that is one of a conference's pack backups
// ("PACK_MI.", "PACK_ME." or "PACK_MT." and an extension, matched ignoring
// case), upper-cased; false for any other name.
bool PackBackupExtension(std::string_view name, std::string* extension);
// The extensions, each once, of every conference that has a pack backup
// among these directory entries: in the order of the conference numbers
// they name, then any other extension in the order of its text.
std::vector<std::string> ConferencesWithBackups(const std::vector<std::string>& names);

// DateKey of the header's year, month and day.
std::string HeaderDateText(const MessageHeader& header);

}  // namespace taldor
