/*
 * Reads and writes single fields directly in the raw bytes of a user or file directory record, so
 * the byte array is the only state and a setter changes nothing but its own field.
 */
#include "user_files.h"

#include "bytes.h"

namespace taldor {

std::string UserRecord::userName() const {
  return std::string(reinterpret_cast<const char*>(&bytes[kUserNameOffset + 1]), bytes[kUserNameOffset]);
}
// The conference isn't checked here; 226 would start at byte 1024, just past the record.
std::uint16_t UserRecord::lastRead(int conference) const {
  return GetU16(&bytes[kLastReadBase + 3 * static_cast<std::size_t>(conference)]);
}
void UserRecord::setLastRead(int conference, std::uint16_t number) {
  PutU16(&bytes[kLastReadBase + 3 * static_cast<std::size_t>(conference)], number);
}

std::uint16_t FileDirRecord::firstUserRef() const { return GetU16(&bytes[kFileFirstUserRefOffset]); }
void FileDirRecord::setFirstUserRef(std::uint16_t value) { PutU16(&bytes[kFileFirstUserRefOffset], value); }
std::uint16_t FileDirRecord::secondUserRef() const { return GetU16(&bytes[kFileSecondUserRefOffset]); }
void FileDirRecord::setSecondUserRef(std::uint16_t value) { PutU16(&bytes[kFileSecondUserRefOffset], value); }

}  // namespace taldor
