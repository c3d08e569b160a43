// The signed release manifest: the document inside canonicalJson, signed by
// the harness so that every text reaches the parser and the file checks.
#include "download_api/manifest.h"
#include "fuzz_target.h"
#include "installation/layout.h"
#include "manifest_signing.h"
#include "support/test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrune::testing::QuietEnv quiet;
  kestrune::download_api::ManifestWire wire;
  wire.schemaVersion = 1;
  wire.canonicalJson = std::string(kestrune::fuzz::as_text(data, size));
  kestrune::fuzz::sign_in_place(wire);
  const auto& key = kestrune::fuzz::harness_key();

  const auto manifest = kestrune::download_api::verify_release_manifest(key, wire, quiet);
  if (manifest) {
    FUZZ_CHECK(manifest->schemaVersion == 1);
    for (const auto& file : manifest->files) {
      FUZZ_CHECK(kestrune::download_api::validate_manifest_file(file).has_value());
    }
    // What an installation does next with an accepted manifest.
    (void)kestrune::installation::build_installation_layout(
        kestrune::installation::InstallationRoot("/games/kestrune"), "7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1",
        manifest->files);
  }

  // The signature covers every byte: one more byte, with a matching digest,
  // is refused.
  kestrune::download_api::ManifestWire changed = wire;
  changed.canonicalJson += ' ';
  const std::string signature = changed.signature;
  kestrune::fuzz::sign_in_place(changed);
  changed.signature = signature;
  FUZZ_CHECK(!kestrune::download_api::verify_release_manifest(key, changed, quiet));
  return 0;
}
