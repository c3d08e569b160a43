// The driver of a fuzz harness under afl-fuzz, linked with AFL++'s runtime
// (afl-compiler-rt.o) into a build whose code is compiled with
// -fsanitize-coverage=trace-pc. Debian 12's GCC plugin of AFL++ refuses the
// installed compiler, so the coverage comes from GCC's own block callbacks,
// folded here into AFL's edge map; inputs arrive through shared memory and
// run in a persistent loop, thousands per process.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_target.h"

extern "C" {
// AFL++'s runtime.
extern unsigned char* __afl_area_ptr;
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init(void);
// Tells the runtime to take inputs from shared memory.
extern int __afl_sharedmem_fuzzing;
int __afl_sharedmem_fuzzing = 1;
// GCC's callback for -fsanitize-coverage=trace-pc.
void __sanitizer_cov_trace_pc(void);
// Where the linker put the start of the executable.
extern const char __executable_start[];
}

namespace {

// afl-fuzz finds these markers in the binary and then runs it in persistent
// mode with a fork server that starts late, at __afl_manual_init.
__attribute__((used)) volatile const char kPersistentMarker[] = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) volatile const char kDeferredMarker[] = "##SIG_AFL_DEFER_FORKSRV##";

constexpr std::uint32_t kMapMask = (1u << 16) - 1;  // AFL's default map of 64 KiB
thread_local std::uint32_t previous_block = 0;

}  // namespace

// Called by GCC at the start of every basic block: the pair (previous block,
// this block) names an edge, as AFL's own instrumentation does. Blocks are
// named by their offset in the executable, so that every process (afl-fuzz's
// and afl-showmap's alike) names them the same way.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(__executable_start);
  const auto block = static_cast<std::uint32_t>((pc >> 4) ^ (pc << 8)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}

int main() {
  // One empty input first, so that state a harness builds once (keys, bases)
  // exists before the fork server starts.
  LLVMFuzzerTestOneInput(nullptr, 0);
  __afl_manual_init();
  std::vector<std::uint8_t> stdin_input;
  while (__afl_persistent_loop(10000)) {
    previous_block = 0;
    if (__afl_fuzz_ptr != nullptr) {
      LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
      continue;
    }
    // Not under afl-fuzz: one input from standard input.
    std::uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(0, chunk, sizeof chunk)) > 0) {
      stdin_input.insert(stdin_input.end(), chunk, chunk + got);
    }
    LLVMFuzzerTestOneInput(stdin_input.data(), stdin_input.size());
  }
  return 0;
}
