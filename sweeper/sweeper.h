// Sellwick, the killed-user sweeper: finds the users the board has marked as
// killed and clears every reference to them in the message headers and in
// the file directory, so the board's own "! PUS" can remove them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config_record.h"

namespace sellwick {

// One entry per 16-bit user number: 0 for a killed user, anything else live.
// Entries the census never sets (the special account, numbers at or past the
// end of USERS.DAT) stay live, so only users seen killed are cleared.
constexpr std::size_t kUserNumbers = 65536;
constexpr std::uint8_t kLive = 1;
constexpr std::uint8_t kKilled = 0;
using KilledUserMap = std::array<std::uint8_t, kUserNumbers>;

// Below this many killed users the board's compression is not worth a run.
constexpr std::uint32_t kMinimumKilled = 10;

// The whole run's state, filled step by step.
struct SweepState {
  std::string configPath;      // the argument, whole
  std::string configHostPath;  // where it names on this system
  taldor::BbsConfigRecord config;
  std::string mainDirectory;   // as stored: no upper-casing, no check
  std::uint32_t userCount = 0;     // measured once, before the census
  std::uint32_t fileDirCount = 0;  // the file-directory pass sweeps this many
  std::uint32_t killedCount = 0;
  KilledUserMap killedUsers{};
};

// Fatal errors 2 and 1.
void LoadSweepConfig(SweepState& state, int argc, char** argv);
// Fatal error 3, also for a board with a conference part way through a pack.
void CountBoardRecords(SweepState& state);
// Writes the banner, fills killedUsers and ends the run (exit code 0, nothing
// changed) below kMinimumKilled. Fatal error 5.
void KilledUserCensus(SweepState& state);
// The message pass over conferences 0 to conferenceCount, then the
// file-directory pass. Fatal errors 6 to 9.
void ClearKilledReferences(const SweepState& state);

// Reports a numbered fatal error and ends the run with exit code 1.
[[noreturn]] void SweeperFatalError(std::uint8_t code);

// A record count held in 32 bits (no board comes near the limit).
std::uint32_t Count32(std::uint64_t records);

}  // namespace sellwick
