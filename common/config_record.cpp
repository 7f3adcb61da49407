#include "config_record.h"

#include "bytes.h"

namespace taldor {

std::uint16_t ConferenceCount(const BbsConfigRecord& config) {
  return GetU16(&config.bytes[kConferenceCountOffset]);
}

std::string MainDirectory(const BbsConfigRecord& config) {
  return GetText(&config.bytes[kMainDirectoryOffset], kMainDirectoryMax);
}

void SetMainDirectory(BbsConfigRecord& config, const std::string& path) {
  PutText(&config.bytes[kMainDirectoryOffset], kMainDirectoryMax, path);
}

namespace {
std::size_t NameOffset(int conference) {
  return conference <= kLastLowConference
             ? kLowNamesOffset + 31 * static_cast<std::size_t>(conference)
             : kHighNamesBase + 31 * static_cast<std::size_t>(conference);
}
std::size_t OptionsOffset(int conference) {
  return conference <= kLastLowConference ? kLowOptionsOffset + static_cast<std::size_t>(conference)
                                          : kHighOptionsBase + static_cast<std::size_t>(conference);
}
}  // namespace

std::string ConferenceName(const BbsConfigRecord& config, int conference) {
  return GetText(&config.bytes[NameOffset(conference)], kConferenceNameMax);
}

std::uint8_t ConferenceOptions(const BbsConfigRecord& config, int conference) {
  return config.bytes[OptionsOffset(conference)];
}

}  // namespace taldor
