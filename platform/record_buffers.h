// What the parts of a record file share: the sizes of its buffers and the
// pool that keeps them between files.
#pragma once

#include <cstdint>
#include <memory>

namespace dos {

inline constexpr std::uint64_t kBufferSize = 256 * 1024;
// A new file is only written, from start to end: larger writes cost the
// system less for each byte (a pack writes hundreds of MiB this way).
inline constexpr std::uint64_t kNewFileBufferSize = 1024 * 1024;

// A buffer of its kind, from the pool when one is kept there.
std::unique_ptr<std::uint8_t[]> TakeBuffer(bool newFile);
void GiveBackBuffer(std::unique_ptr<std::uint8_t[]> buffer, bool newFile);

}  // namespace dos
