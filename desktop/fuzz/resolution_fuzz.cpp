// A download resolution answer: read from the body as the client reads it,
// then checked as it stands and again with its manifest signed by the
// harness, so that the object and counter checks behind the signature run.
#include "common/json.h"
#include "common/text.h"
#include "download_api/resolution.h"
#include "fuzz_target.h"
#include "installation/layout.h"
#include "manifest_signing.h"
#include "support/test_env.h"

namespace {

void check_resolved(const kestrune::download_api::ResolvedDownload& resolved) {
  FUZZ_CHECK(resolved.objects.size() == resolved.totalObjects);
  FUZZ_CHECK(resolved.verifiedObjects <= resolved.totalObjects);
  FUZZ_CHECK(resolved.verifiedBytes <= resolved.totalBytes);
  (void)kestrune::installation::build_installation_layout(
      kestrune::installation::InstallationRoot("/games/kestrune"), resolved.sessionId, resolved.files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrune::testing::QuietEnv quiet;
  const auto& key = kestrune::fuzz::harness_key();  // made on the first call, whatever the input
  std::string body(kestrune::fuzz::as_text(data, size));
  if (!kestrune::text::is_valid_utf8(body)) body = kestrune::text::utf8_lossy(body);
  auto wire = kestrune::json::read<kestrune::download_api::ResolveWire>(body);
  if (!wire) {
    kestrune::download_api::log_resolve_json_error(wire.error(), quiet);
    return 0;
  }
  if (auto resolved = kestrune::download_api::validate_resolution(key, *wire, "INITIAL", true, quiet)) {
    check_resolved(*resolved);
  }
  kestrune::fuzz::sign_in_place(wire->manifest);
  if (auto resolved = kestrune::download_api::validate_resolution(key, *wire, "INITIAL", true, quiet)) {
    check_resolved(*resolved);
  }
  const std::string kind = wire->session.kind;
  if (auto resolved = kestrune::download_api::validate_resolution(key, std::move(*wire), kind, false, quiet)) {
    check_resolved(*resolved);
  }
  return 0;
}
