// The first record of the board's configuration file, kept whole; only the
// fields below are ever decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taldor {

constexpr std::size_t kConfigRecordSize = 19934;
constexpr std::size_t kConferenceCountOffset = 327;
constexpr std::size_t kMainDirectoryOffset = 339;
constexpr std::size_t kMainDirectoryMax = 60;
constexpr std::size_t kLowNamesOffset = 1225;      // conferences 0-75
constexpr std::size_t kLowOptionsOffset = 3581;
constexpr std::size_t kHighNamesBase = 11769;      // + 31 n for conferences 76-225
constexpr std::size_t kHighOptionsBase = 18699;    // + n
constexpr std::size_t kConferenceNameMax = 30;
constexpr int kLastLowConference = 75;
constexpr int kLastConference = 225;

struct BbsConfigRecord {
  std::array<std::uint8_t, kConfigRecordSize> bytes{};
};

std::uint16_t ConferenceCount(const BbsConfigRecord& config);
std::string MainDirectory(const BbsConfigRecord& config);
void SetMainDirectory(BbsConfigRecord& config, const std::string& path);
// For conference numbers 0 to 225.
std::string ConferenceName(const BbsConfigRecord& config, int conference);
std::uint8_t ConferenceOptions(const BbsConfigRecord& config, int conference);
// The conference 0 to conferenceCount (at most 225) whose files have this
// extension; -1 when no conference of the board has it.
int ConferenceOfExtension(const BbsConfigRecord& config, std::string_view extension);
// "conference 7 (its name)" for a conference of the board, else
// "conference EXT (not in the configuration)".
std::string ConferenceCalled(const BbsConfigRecord& config, std::string_view extension);

}  // namespace taldor
