// The install journal as read back from a staging root: the strict reader,
// and the comparison with the journal a plan expects.
#include "fuzz_target.h"
#include "installation/install_journal.h"
#include "installation/layout.h"
#include "installation/strict_document.h"

using kestrune::installation::InstallationJournal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call, whatever the input.
  static const auto layout = kestrune::installation::build_installation_layout(
      kestrune::installation::InstallationRoot("/games/kestrune"), "7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1",
      std::vector<kestrune::FileRecord>{{"game.exe", "0b7c4f1e-3a2d-4e5f-8a9b-0c1d2e3f4a5b",
                                         "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb", 1}});
  FUZZ_CHECK(layout.has_value());
  const auto journal = kestrune::installation::read_strict_record<InstallationJournal>(
      kestrune::fuzz::as_text(data, size));
  if (!journal) return 0;
  const std::string text = kestrune::installation::serialize_install_journal(*journal);
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(kestrune::installation::read_strict_record<InstallationJournal>(text) == journal);

  (void)(*journal == kestrune::installation::expected_install_journal(*layout));
  return 0;
}
