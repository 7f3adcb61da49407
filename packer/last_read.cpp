#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "dos_files.h"
#include "packer.h"
#include "user_files.h"

namespace molvarin {

void UpdateLastReadPointers(Packer& packer) {
  if (!RaiseLastReadNumbers(packer, false)) FatalError(packer, 6);
}

bool RaiseLastReadNumbers(Packer& packer, bool packedOnly) {
  packer.usersUpdateBegun = true;
  SetColor(packer, kWhite);
  dos::WriteLine("Now, wait while I update all your users!");
  // Held since the check before packing.
  dos::RecordFile& users = packer.users;
  if (!users.IsOpen() && !users.Open(packer.mainDirectory + taldor::kUsersFileName,
                                     taldor::kUserRecordSize, dos::kOpenDenyAll))
    return false;
  users.BufferWrites();
  users.ReadThrough();
  const int conferenceCount = taldor::ConferenceCount(packer.config);
  // The selected conferences alone, in order: only their numbers can change.
  struct Raise {
    int conference;
    std::int32_t below;  // compared as a whole number, stored as its low 16 bits
  };
  std::vector<Raise> raises;
  for (int c = 1; c <= conferenceCount && c <= taldor::kLastConference; ++c) {
    const ConferenceEntry& row = packer.table[static_cast<std::size_t>(c)];
    const HeldConference* held = packer.held[static_cast<std::size_t>(c)].get();
    if (packedOnly && (held == nullptr || !held->packed)) continue;
    if (row.selected) raises.push_back({c, row.deleteBelow});
  }
  // A record's dots go to the screen together.
  const std::string dots(raises.size(), '.');
  // Record numbers are wider than user numbers, so a file of more than 65536
  // records is visited in full.
  const std::uint64_t n = users.RecordCount();
  taldor::UserRecord user;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (!users.Read(user.bytes.data())) return false;
    std::size_t raised = 0;
    for (const Raise& raise : raises) {
      const std::uint16_t lastRead = user.lastRead(raise.conference);
      if (lastRead > 0 && lastRead < raise.below) {
        user.setLastRead(raise.conference, static_cast<std::uint16_t>(raise.below));
        ++raised;
      }
    }
    if (raised == 0) continue;
    dos::WriteProgress(std::string_view(dots).substr(0, raised));
    if (!users.Seek(k) || !users.Write(user.bytes.data())) return false;
  }
  // The close is not checked, so the raised numbers must be on the disk before it.
  if (!users.Sync()) return false;
  users.Close();
  dos::WriteLineEnd();
  return true;
}

}  // namespace molvarin
