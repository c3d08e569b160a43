#include "platform/process_memory.h"

#include <malloc.h>

namespace kestrune::platform {

namespace {
constexpr int kLargeBlockBytes = 256 * 1024;
}  // namespace

void keep_large_blocks_apart() {
  // A fixed bound also stops the C library from moving it. A failure
  // leaves the library's own behaviour, which is still correct.
  (void)mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

}  // namespace kestrune::platform
