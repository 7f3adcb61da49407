// Arbitrary configuration records: the count, the main directory and every
// conference's name and option byte, 0 to 225, must come from their offsets
// and never from beyond the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "expect.h"
#include "config_record.h"

namespace {


std::string TextAt(const taldor::BbsConfigRecord& config, std::size_t offset, std::size_t max) {
  const std::size_t length = config.bytes[offset] < max ? config.bytes[offset] : max;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(config.bytes[offset + 1 + i]));
  return text;
}

}  // namespace

// The input is the record; a shorter input is repeated to fill it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  taldor::BbsConfigRecord config;
  for (std::size_t i = 0; size > 0 && i < config.bytes.size(); ++i) config.bytes[i] = data[i % size];
  const taldor::BbsConfigRecord original = config;

  EXPECT_OR_ABORT(taldor::ConferenceCount(config) == (config.bytes[327] | (config.bytes[328] << 8)));
  const std::string mainDirectory = taldor::MainDirectory(config);
  EXPECT_OR_ABORT(mainDirectory.size() <= 60);
  EXPECT_OR_ABORT(mainDirectory == TextAt(config, 339, 60));

  for (int n = 0; n <= 225; ++n) {
    const std::size_t nameOffset = n <= 75 ? 1225 + 31 * static_cast<std::size_t>(n)
                                           : 14125 + 31 * static_cast<std::size_t>(n - 76);
    const std::size_t optionOffset = n <= 75 ? 3581 + static_cast<std::size_t>(n)
                                             : 18775 + static_cast<std::size_t>(n - 76);
    const std::string name = taldor::ConferenceName(config, n);
    EXPECT_OR_ABORT(name.size() <= 30);
    EXPECT_OR_ABORT(name == TextAt(config, nameOffset, 30));
    EXPECT_OR_ABORT(taldor::ConferenceOptions(config, n) == config.bytes[optionOffset]);
  }
  EXPECT_OR_ABORT(config.bytes == original.bytes);

  // Storing the directory read back leaves the record as it was but for an
  // over-long length byte, which becomes 60.
  taldor::SetMainDirectory(config, mainDirectory);
  EXPECT_OR_ABORT(taldor::MainDirectory(config) == mainDirectory);
  for (std::size_t i = 0; i < config.bytes.size(); ++i) {
    if (i == 339) EXPECT_OR_ABORT(config.bytes[i] == (original.bytes[i] < 60 ? original.bytes[i] : 60));
    else EXPECT_OR_ABORT(config.bytes[i] == original.bytes[i]);
  }
  return 0;
}
