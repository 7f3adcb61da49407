#include "packer.h"

namespace molvarin {

// Placeholder until the analysis lands: nothing is selected.
bool AnalyzeConferences(Packer&) { return false; }
void PackConferences(Packer&) {}
std::int32_t FreeSpaceKB(const Packer&) { return 0; }
void UpdateLastReadPointers(Packer&) {}

}  // namespace molvarin
