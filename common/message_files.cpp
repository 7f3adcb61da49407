/*
 * Decodes and stores header fields in place in the header's own bytes, and builds and recognizes
 * the names of a conference's files. ConferencesWithBackups passes each directory entry through
 * PackBackupExtension, drops repeats and sorts what is left, using ConferenceExtension to tell
 * conference numbers from other extensions. Nothing here opens a file or keeps state between
 * calls.
 */
#include "message_files.h"

#include <algorithm>
#include <cctype>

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
  // 7 gives "07", 12 stays "12" and 225 stays "225".
  if (conference < 10) text = "0" + text;
  return text.substr(0, maxLength);
}

std::string ConferenceFileName(const std::string& mainDirectory, const char* base,
                               const std::string& extension) {
  return mainDirectory + base + extension;
}

bool PackBackupExtension(std::string_view name, std::string* extension) {
  constexpr std::string_view kStem = "PACK_M";
  // The shortest match has nine characters, as in "PACK_MI.0"; an empty extension is refused.
  // Testing the size first keeps the indexing below within the name.
  if (name.size() < kStem.size() + 3 || name[kStem.size() + 1] != '.') return false;
  for (std::size_t i = 0; i < kStem.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != kStem[i]) return false;
  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(name[kStem.size()])));
  if (kind != 'I' && kind != 'E' && kind != 'T') return false;
  // A refused name leaves the caller's text untouched.
  extension->clear();
  for (const char c : name.substr(kStem.size() + 2))
    extension->push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return true;
}

std::vector<std::string> ConferencesWithBackups(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::string extension;
  for (const std::string& name : names)
    if (PackBackupExtension(name, &extension) && std::find(found.begin(), found.end(), extension) == found.end())
      found.push_back(extension);
  // A number: as ConferenceExtension writes it (decimal, at least two digits).
  auto numberOf = [](const std::string& e) -> long {
    // Six digits at most keep n at or below 999999, so the cast to int loses nothing.
    if (e.size() < 2 || e.size() > 6) return -1;
    long n = 0;
    for (const char c : e) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    // Writing the number back refuses other spellings: "007" gives 7, then "07", so it sorts as
    // text.
    return ConferenceExtension(static_cast<int>(n)) == e ? n : -1;
  };
  std::sort(found.begin(), found.end(), [&numberOf](const std::string& a, const std::string& b) {
    const long x = numberOf(a), y = numberOf(b);
    // With just one of the two a number, that one comes first.
    if ((x < 0) != (y < 0)) return y < 0;
    if (x >= 0 && x != y) return x < y;
    return a < b;
  });
  return found;
}

std::string HeaderDateText(const MessageHeader& header) {
  return DateKey(header.year(), header.month(), header.day());
}

}  // namespace taldor
