#include "message_files.h"

#include "bytes.h"
#include "text_utils.h"

namespace taldor {

std::uint16_t MessageHeader::number() const { return GetU16(&bytes[kNumberOffset]); }
std::uint16_t MessageHeader::firstUserRef() const { return GetU16(&bytes[kFirstUserRefOffset]); }
void MessageHeader::setFirstUserRef(std::uint16_t value) { PutU16(&bytes[kFirstUserRefOffset], value); }
std::uint16_t MessageHeader::secondUserRef() const { return GetU16(&bytes[kSecondUserRefOffset]); }
void MessageHeader::setSecondUserRef(std::uint16_t value) { PutU16(&bytes[kSecondUserRefOffset], value); }
std::uint16_t MessageHeader::textLength() const { return GetU16(&bytes[kTextLengthOffset]); }
bool MessageHeader::textOffset(std::int32_t* offset) const {
  return Real6ToInteger(&bytes[kTextOffsetOffset], offset);
}
void MessageHeader::setTextOffset(std::int32_t offset) {
  IntegerToReal6(offset, &bytes[kTextOffsetOffset]);
}

std::string ConferenceExtension(int conference, std::size_t maxLength) {
  std::string text = NumberToText(conference);
  if (conference < 10) text = "0" + text;
  return text.substr(0, maxLength);
}

std::string ConferenceFileName(const std::string& mainDirectory, const char* base,
                               const std::string& extension) {
  return mainDirectory + base + extension;
}

std::string HeaderDateText(const MessageHeader& header) {
  return DateKey(header.year(), header.month(), header.day());
}

}  // namespace taldor
