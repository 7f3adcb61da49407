/*
 * Reads and edits fields in the raw bytes of the configuration record, so bytes that are not
 * addressed stay as they were. Names and options each lie in two tables, and the offset helpers
 * pick one by conference number.
 */
#include "config_record.h"

#include <algorithm>

#include "bytes.h"
#include "message_files.h"

namespace taldor {

std::uint16_t ConferenceCount(const BbsConfigRecord& config) {
  return GetU16(&config.bytes[kConferenceCountOffset]);
}

std::string MainDirectory(const BbsConfigRecord& config) {
  return GetText(&config.bytes[kMainDirectoryOffset], kMainDirectoryMax);
}

// A path over 60 characters is cut to 60.
void SetMainDirectory(BbsConfigRecord& config, const std::string& path) {
  PutText(&config.bytes[kMainDirectoryOffset], kMainDirectoryMax, path);
}

namespace {
// A name takes 31 bytes, a length byte and 30 characters: conference 75 is at 1225 + 2325 = 3550,
// conference 76 at 11769 + 2356 = 14125.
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

int ConferenceOfExtension(const BbsConfigRecord& config, std::string_view extension) {
  // The stored count may exceed the tables, hence the cap at 225.
  const int last = std::min<int>(ConferenceCount(config), kLastConference);
  for (int c = 0; c <= last; ++c)
    if (ConferenceExtension(c) == extension) return c;
  return -1;
}

std::string ConferenceCalled(const BbsConfigRecord& config, std::string_view extension) {
  const int c = ConferenceOfExtension(config, extension);
  if (c < 0) return "conference " + std::string(extension) + " (not in the configuration)";
  return "conference " + std::to_string(c) + " (" + ConferenceName(config, c).substr(0, kConferenceNameMax) + ")";
}

}  // namespace taldor
