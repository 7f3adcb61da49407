// USERS.DAT and FILDIR records, as far as the programs use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace taldor {

// The record sizes set the length of the byte arrays below, so every field offset plus its width
// must stay within them.
constexpr std::uint32_t kUserRecordSize = 1024;
constexpr std::uint32_t kFileDirRecordSize = 256;
constexpr const char* kUsersFileName = "USERS.DAT";
constexpr const char* kFileDirName = "FILDIR";

constexpr std::size_t kUserNameOffset = 0;
constexpr std::size_t kKilledMarkOffset = 275;
// Entries are three bytes apart, of which the accessors use two: conference 1 is at 349 and
// conference 225 at 1021, the last that fits in 1024 bytes.
constexpr std::size_t kLastReadBase = 346;  // + 3 c for conference c, 1 to 225

constexpr std::size_t kFileFirstUserRefOffset = 125;
constexpr std::size_t kFileSecondUserRefOffset = 127;
constexpr std::size_t kFileFirstUserMarkOffset = 141;

constexpr const char* kKilledStatisticsName = "*killedstatistics*";

// Starts zeroed, so a new record has a zero length byte and an empty name.
struct UserRecord {
  std::array<std::uint8_t, kUserRecordSize> bytes{};

  // The length byte and that many characters, as stored.
  std::string userName() const;
  std::uint8_t killedMark() const { return bytes[kKilledMarkOffset]; }
  std::uint16_t lastRead(int conference) const;
  void setLastRead(int conference, std::uint16_t number);
};

// Setters alter the bytes in memory only; writing the record to its file is up to the caller.
struct FileDirRecord {
  std::array<std::uint8_t, kFileDirRecordSize> bytes{};

  std::uint16_t firstUserRef() const;
  void setFirstUserRef(std::uint16_t value);
  std::uint16_t secondUserRef() const;
  void setSecondUserRef(std::uint16_t value);
  std::uint8_t firstUserMark() const { return bytes[kFileFirstUserMarkOffset]; }
  void setFirstUserMark(std::uint8_t value) { bytes[kFileFirstUserMarkOffset] = value; }
};

}  // namespace taldor
