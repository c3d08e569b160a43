// Update and upgrade resolution answers: the tagged readers, then the checks
// of an available answer with both manifests signed by the harness and the
// source taken as the installed release.
#include <variant>

#include "download_api/update_resolution.h"
#include "fuzz_target.h"
#include "manifest_signing.h"
#include "support/test_env.h"

namespace {

kestrune::testing::QuietEnv quiet;

void check_available(const kestrune::download_api::ManifestPublicKey& key,
                     kestrune::download_api::AvailableWire wire, std::string_view kind) {
  const std::string installed_id = wire.source.releaseId;
  // As it stands first: the digest and signature the store sent.
  std::string installed_sha = wire.source.manifest.sha256;
  (void)kestrune::download_api::check_available_resolution(key, wire, installed_id, installed_sha, kind, quiet);

  kestrune::fuzz::sign_in_place(wire.source.manifest);
  kestrune::fuzz::sign_in_place(wire.download.manifest);
  installed_sha = wire.source.manifest.sha256;
  const auto checked = kestrune::download_api::check_available_resolution(key, std::move(wire), installed_id,
                                                                          installed_sha, kind, quiet);
  if (checked) {
    FUZZ_CHECK(checked->sourceReleaseId.text() == installed_id);
    FUZZ_CHECK(checked->download.objects.size() == checked->download.totalObjects);
    const auto installed = kestrune::download_api::collect_installed_content_keys(checked->sourceFiles);
    FUZZ_CHECK(!kestrune::download_api::any_object_in_installed_content(checked->download.objects, installed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& key = kestrune::fuzz::harness_key();  // made on the first call, whatever the input
  const std::string_view body = kestrune::fuzz::as_text(data, size);
  if (auto update = kestrune::download_api::read_update_resolution_wire(body)) {
    if (auto* available = std::get_if<kestrune::download_api::AvailableWire>(&*update)) {
      check_available(key, std::move(*available), "UPDATE");
    } else {
      (void)kestrune::download_api::check_up_to_date_release(
          std::get<kestrune::download_api::UpToDateWire>(*update).release);
    }
  }
  if (auto upgrade = kestrune::download_api::read_upgrade_resolution_wire(body)) {
    if (auto* available = std::get_if<kestrune::download_api::AvailableWire>(&*upgrade)) {
      check_available(key, std::move(*available), "UPGRADE");
    }
  }
  return 0;
}
