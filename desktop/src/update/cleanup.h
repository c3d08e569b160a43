// Clean-up of what update sessions leave in the installation's metadata
// folder. After a confirmed apply, the backups of every other session are
// sorted: the installation's own files of the release that session replaced
// go, the user's files (a file that stood where the update put one, a file
// the user had changed) move to .kestrune/customer-collision-backups/{id},
// and the other sessions' folders are removed; of the current session only
// the downloads and the prepared tree go. After a rollback, the session's
// folders go whole.
//
// Names are taken as the folder lists them, byte for byte: a name that no
// manifest could hold is the user's and is kept. Nothing follows a link,
// and a session folder that cannot be cleaned is left for the next time
// without keeping the others from being cleaned.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "platform/env.h"

namespace kestrune::update {

inline constexpr std::string_view kCustomerBackupsName = "customer-collision-backups";

// R/.kestrune/customer-collision-backups.
std::string customer_backups_root(std::string_view installationRoot);

// The paths, relative to `dir`, of every entry below it that is not a
// folder, sorted component by component. A link anywhere in the tree:
// UPDATE_JOURNAL_MISMATCH; a folder that cannot be listed or an entry that
// cannot be looked at: INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<std::vector<std::string>, UpdateError> list_tree_files(const std::string& dir, platform::Env& env);

// Removes `dir` and everything in it after list_tree_files has walked it
// (its failure is returned and nothing is removed). A previous installed
// manifest at its top goes last, so a removal that stops midway leaves a
// backups folder that can still be sorted.
std::expected<void, UpdateError> remove_session_tree(const std::string& dir, platform::Env& env);

// The clean-up after a confirmed apply of `sessionId`. Every session folder
// is tried; the first failure met is returned.
std::expected<void, UpdateError> reconcile_other_updates(const std::string& root, std::string_view sessionId,
                                                         platform::Env& env);

// The clean-up after a rollback of `sessionId`: its backups folder, then its
// staging folder.
std::expected<void, UpdateError> cleanup_update_dirs(const std::string& root, std::string_view sessionId,
                                                     platform::Env& env);

}  // namespace kestrune::update
