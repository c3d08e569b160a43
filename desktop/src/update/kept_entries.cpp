/*
 * Finds a new home for an entry that a step still holds. Both movers first make the destination
 * folder durably, then move the entry through the caller's TreeMoves, and answer with the new path
 * or the error that stopped them. The user's entry has one fixed destination, while a release copy
 * can fall back on numbered names.
 */
#include "update/kept_entries.h"

#include "common/sha256.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/cleanup.h"

namespace kestrune::update {

std::string users_kept_path(const UpdatePlan& plan, std::string_view relative) {
  return platform::join_path(platform::join_path(customer_backups_root(plan.root), plan.sessionId.text()),
                             relative);
}

platform::IoResult<std::string> keep_among_users_files(TreeMoves& moves, const UpdatePlan& plan,
                                                       std::string_view relative, const std::string& held) {
  const std::string kept = users_kept_path(plan, relative);
  if (auto folder = platform::create_dir_all(moves.env().files(), platform::containing_directory(kept),
                                             platform::Durability::Durable);
      !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  if (auto moved = moves.move(held, kept); !moved) return std::unexpected(std::move(moved.error()));
  return kept;
}

platform::IoResult<std::string> keep_with_session(TreeMoves& moves, const UpdatePlan& plan,
                                                  std::string_view relative, const std::string& held) {
  const std::string folder = platform::join_path(plan.stagingDir, kSupersededDirName);
  if (auto made = platform::create_dir_all(moves.env().files(), folder, platform::Durability::Durable); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // The digest turns a path with folders into one plain name, so no subfolders are needed.
  const std::string name = platform::join_path(folder, Sha256::hex(relative));
  // The move itself tests the name. Only already_exists leads on to the next one: the bare digest,
  // then .1 up to .100, after which that error is returned.
  for (int n = 0;; ++n) {
    std::string kept = n == 0 ? name : name + "." + std::to_string(n);
    auto moved = moves.move(held, kept);
    if (moved) return kept;
    if (!moved.error().already_exists() || n == 100) return std::unexpected(std::move(moved.error()));
  }
}

}  // namespace kestrune::update
