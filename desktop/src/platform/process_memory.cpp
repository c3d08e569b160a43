#include "platform/process_memory.h"

#include <malloc.h>

#include "common/large_blocks.h"

namespace kestrune::platform {

void keep_large_blocks_apart() {
  // A fixed bound also stops the C library from moving it. A failure
  // leaves the library's own behaviour, which is still correct.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

void hand_back_free_memory() { (void)malloc_trim(0); }

}  // namespace kestrune::platform
