#include "update/session_trees.h"

namespace kestrune::update {

SessionTrees::SessionTrees(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
    : plan_(plan),
      env_(env),
      moves_(env),
      root_(plan.root.path()),
      backups_(plan.backupDir),
      targets_(targets),
      index_(index_by_lowercase_path(targets)) {}

const FileRecord* SessionTrees::target_of(std::string_view path) const {
  const auto found = index_.find(path_key(path));
  return found ? &targets_[*found] : nullptr;
}

}  // namespace kestrune::update
