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
// manifest could hold is the user's and is kept. Nothing follows a link: a
// link in a session's folders is an entry like a file (the user's, when an
// apply set it aside) and goes or is kept as itself, and a link in the way
// of the session folders refuses the clean-up
// (INSTALLATION_REPARSE_POINT_REJECTED). A session folder that cannot be
// cleaned is left for the next time without keeping the others from being
// cleaned.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "platform/env.h"
#include "update/update_plan.h"

namespace kestrune::update {

inline constexpr std::string_view kCustomerBackupsName = "customer-collision-backups";

// R/.kestrune/customer-collision-backups.
std::string customer_backups_root(const installation::InstallationRoot& root);

// The paths, relative to `dir`, of every entry below it that is not a
// folder (links included, never followed), sorted component by component.
// `dir` itself a link: UPDATE_JOURNAL_MISMATCH; a folder that cannot be
// listed or an entry that cannot be looked at:
// INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<std::vector<std::string>, UpdateError> list_tree_files(const std::string& dir, platform::Env& env);

// Removes `dir` and everything in it after list_tree_files has walked it
// (its failure is returned and nothing is removed); a link in its place is
// removed itself. A previous installed manifest or a rolled-back marker at
// its top goes last, so a removal that stops midway leaves a backups folder
// that can still be sorted and a staging folder that still says it was
// rolled back.
std::expected<void, UpdateError> remove_session_tree(const std::string& dir, platform::Env& env);

// What a rollback's clean-up left when it was cut short, found by a later
// command that plans the same session: when the session's rolled-back
// marker holds the plan hash and the installation no longer carries the
// session, both its folders go; a staging folder left without its journal
// and without any file goes. Anything else is left as it stands.
std::expected<void, UpdateError> finish_rolled_back_removal(const UpdatePlan& plan, platform::Env& env);

// The clean-up after a confirmed apply of `sessionId`. Every session folder
// is tried; the first failure met is returned.
std::expected<void, UpdateError> reconcile_other_updates(const installation::InstallationRoot& root,
                                                         const SessionId& sessionId, platform::Env& env);

// The clean-up after a rollback of `sessionId`: its backups folder, then its
// staging folder.
std::expected<void, UpdateError> cleanup_update_dirs(const installation::InstallationRoot& root,
                                                     const SessionId& sessionId, platform::Env& env);

}  // namespace kestrune::update
