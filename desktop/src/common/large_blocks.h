// The size from which the process gives a block pages of its own, handed
// back to the system as soon as the block is freed (set once where the
// process starts: platform::keep_large_blocks_apart). A block that must
// leave no resident room behind once freed is given at least this much.
#pragma once

#include <cstddef>

namespace kestrune {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{256} << 10;

}  // namespace kestrune
