/*
 * Walks the plan in order, leaves the first entry of each storage object alone and removes later
 * targets that fail the check of size and digest.
 */
#include "installation/resumed_payload.h"

#include <string_view>
#include <unordered_set>

#include "platform/directories.h"
#include "platform/file_digest.h"

namespace kestrune::installation {

std::expected<void, InstallationError> drop_untrusted_duplicates(const InstallationLayout& layout,
                                                                 platform::Env& env) {
  platform::FileSystem& fs = env.files();
  const auto unavailable = std::unexpected(InstallationError::FilesystemUnavailable);
  std::unordered_set<std::string_view> primaries;
  primaries.reserve(layout.entries.size());
  for (const PlanEntry& e : layout.entries) {
    if (primaries.insert(e.storageObjectId.text()).second) continue;
    const std::string target = entry_target(layout, e);
    if (const auto info = fs.lstat(target); !info) {
      // A path not made yet needs no removal; other lookup errors end the run.
      if (info.error().not_found()) continue;
      return unavailable;
    }
    // One that cannot be read is made again as well.
    if (platform::file_matches(fs, target, e.sizeBytes, e.sha256)) continue;
    // The target may turn out to be a folder, so a whole tree is removed.
    if (!platform::remove_tree(fs, target)) return unavailable;
  }
  return {};
}

}  // namespace kestrune::installation
