// Memory blocks taken from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dos {

// Size of the largest block that could be taken now, in bytes.
std::size_t LargestFreeBlock();
// One block, or null when it can't be had.
std::unique_ptr<std::uint8_t[]> AllocateBlock(std::size_t bytes);

}  // namespace dos
