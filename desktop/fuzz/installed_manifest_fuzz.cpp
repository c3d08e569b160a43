// The installed-manifest document as read back from an installation: the
// strict reader, then the identity and layout checks that follow it.
#include "fuzz_target.h"
#include "installation/installed_manifest.h"
#include "installation/layout.h"
#include "installation/strict_document.h"

using kestrune::installation::InstalledManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = kestrune::installation::read_strict_record<InstalledManifest>(
      kestrune::fuzz::as_text(data, size));
  if (!manifest) return 0;
  (void)kestrune::installation::validate_install_identity(*manifest);
  (void)kestrune::installation::build_installation_layout(
      kestrune::installation::InstallationRoot("/games/kestrune"), manifest->sessionId, manifest->files);
  // What this program writes, it reads back as the same document.
  const auto text = kestrune::installation::serialize_installed_manifest(*manifest);
  FUZZ_CHECK(text.has_value());
  const auto again = kestrune::installation::read_strict_record<InstalledManifest>(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kestrune::installation::installed_manifests_equal(*again, *manifest));
  return 0;
}
