// The release-manifest key parser: PEM or bare base64 of an Ed25519
// SubjectPublicKeyInfo, with the blanks, quotes and line ends it tolerates.
#include <algorithm>

#include "common/base64.h"
#include "download_api/manifest_key.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::as_text(data, size);
  const auto key = kestrune::download_api::parse_manifest_public_key(text);
  if (key) {
    // An accepted key is a curve point, and its own PEM form gives it again.
    FUZZ_CHECK(kestrune::download_api::is_ed25519_point(key->bytes));
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" +
                            kestrune::base64::encode(kestrune::download_api::ed25519_spki_der(key->bytes)) +
                            "\n-----END PUBLIC KEY-----\n";
    const auto again = kestrune::download_api::parse_manifest_public_key(pem);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *key);
  }
  // The point decoding on its own, over the first 32 bytes.
  if (size >= 32) {
    std::array<std::uint8_t, 32> bytes{};
    std::copy_n(data, bytes.size(), bytes.begin());
    if (kestrune::download_api::is_ed25519_point(bytes)) {
      const auto spki = kestrune::download_api::ed25519_spki_der(bytes);
      FUZZ_CHECK(kestrune::download_api::parse_manifest_public_key(kestrune::base64::encode(spki)).has_value());
    }
  }
  return 0;
}
