// The one entry point every fuzz harness defines, in the form coverage-guided
// fuzzers call, and the check a harness uses for what must hold of any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestrune::fuzz {

// Stops the process with a message when `condition` is false, in every build
// type, so the fuzzer records the input as a crash.
[[noreturn]] void check_failed(const char* condition, const char* file, int line);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrune::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::kestrune::fuzz::check_failed(#condition, __FILE__, __LINE__))
