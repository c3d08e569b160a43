/*
 * Looks up a session's target entries and the folders of its placed paths by path key rather than
 * by spelling.
 */
#include "update/session_trees.h"

#include "installation/manifest_path.h"

namespace kestrune::update {

// Keeps a reference to the plan and a view of the targets, so both must outlive this object.
SessionTrees::SessionTrees(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
    : plan_(plan),
      env_(env),
      moves_(env),
      root_(plan.root.path()),
      backups_(plan.backupDir),
      targets_(targets),
      index_(index_by_lowercase_path(targets)) {}

const FileRecord* SessionTrees::target_of(std::string_view path) const {
  // The index gives a position in `targets_`, so the result points into the caller's records.
  const auto found = index_.find(path_key(path));
  return found ? &targets_[*found] : nullptr;
}

std::unordered_set<std::string> SessionTrees::placed_folder_keys() const {
  std::unordered_set<std::string> keys;
  for (const auto& p : plan_.placedPaths) {
    const std::string key = path_key(p);
    // Each view is stored as a string of its own, since `key` ends with this pass.
    for (const std::string_view folder : installation::manifest_path_folders(key)) keys.emplace(folder);
  }
  return keys;
}

}  // namespace kestrune::update
