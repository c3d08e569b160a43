// Strict base64: every byte string has exactly one accepted text.
#include "common/base64.h"
#include "fuzz_target.h"

// Refusal is an acceptable outcome for arbitrary input; only text that decodes is held to the
// exact round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::as_text(data, size);
  if (const auto decoded = kestrune::base64::decode(text)) {
    FUZZ_CHECK(kestrune::base64::encode(*decoded) == text);
  }
  // Here the input serves as raw bytes, so encode sees any length and value.
  const std::string encoded = kestrune::base64::encode(text);
  const auto back = kestrune::base64::decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
  return 0;
}
