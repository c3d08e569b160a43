// What apply and rollback share of a session: its plan, the installation
// root and the session's backups, the target entry of each path by its key,
// and the moves below them (tree_moves.h). Both steps derive from it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "platform/env.h"
#include "update/case_lookup.h"
#include "update/path_key.h"
#include "update/tree_moves.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

class SessionTrees {
 protected:
  SessionTrees(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env);

  // Where the manifest path `relative` stands below `root` (a name found
  // twice in one folder by letter case alone: `ambiguous`).
  std::expected<LocatedPath, UpdateError> locate(const std::string& root, std::string_view relative,
                                                 UpdateError ambiguous) {
    return moves_.locate_entry(root, relative, ambiguous);
  }

  // The target entry with the key of `path`; null when there is none.
  const FileRecord* target_of(std::string_view path) const;

  // The keys of the folders the placed paths need.
  std::unordered_set<std::string> placed_folder_keys() const;

  const UpdatePlan& plan_;
  platform::Env& env_;
  TreeMoves moves_;
  std::string root_;  // the plan's root, as a path
  std::string backups_;

 private:
  std::span<const FileRecord> targets_;
  PathIndex index_;
};

}  // namespace kestrune::update
