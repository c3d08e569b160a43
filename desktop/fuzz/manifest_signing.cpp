/*
 * Signs manifests with one key pair derived from a fixed string, built on first use and shared by
 * both public functions.
 */
#include "manifest_signing.h"

#include "common/base64.h"
#include "common/sha256.h"
#include "support/release_builder.h"

namespace kestrune::fuzz {
namespace {

const testing::ManifestSigner& signer() {
  static const testing::ManifestSigner instance(Sha256::digest("kestrune fuzz harness key"));
  return instance;
}

}  // namespace

const download_api::ManifestPublicKey& harness_key() {
  static const download_api::ManifestPublicKey key{signer().public_key()};
  return key;
}

// Both fields derive from canonicalJson, so editing it afterwards calls for signing again.
void sign_in_place(download_api::ManifestWire& wire) {
  wire.sha256 = Sha256::hex(wire.canonicalJson);
  wire.signature = base64::encode(signer().sign(wire.canonicalJson));
}

}  // namespace kestrune::fuzz
