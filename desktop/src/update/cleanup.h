// Clean-up of what update sessions leave in the installation's metadata
// folder. After a confirmed apply, the backups of every other session are
// sorted: the installation's own files of the release that session replaced
// go, the user's files (a file that stood where the update put one, a file
// the user had changed) move to .kestrune/customer-collision-backups/{id},
// and the other sessions' folders are removed; of the current session only
// the downloads, the prepared tree and the marker of a rollback cut short
// before it changed anything go. After a rollback, the session's folders go
// whole.
//
// Names are taken as the folder lists them, byte for byte: a name that no
// manifest could hold is the user's and is kept. Nothing follows a link: a
// link in a session's folders is an entry like a file (the user's, when an
// apply set it aside) and goes or is kept as itself, and a link in the way
// of the session folders refuses the clean-up
// (INSTALLATION_REPARSE_POINT_REJECTED). A session folder that cannot be
// cleaned is left for the next time without keeping the others from being
// cleaned.
//
// The folders being removed are the program's own: one whose owner's bits
// keep its entries from being listed or removed (the user's read-only
// folder that an apply moved into its backups) is given them and tried
// once more; what holds the folders being removed never is. A session
// folder of which the system still refuses this user a part (an entry of
// another account's, an immutable one) would stand in the way of every
// later plan of that session: what is left of it is set aside beside the
// session folders as ".removed-{sessionId}-{n}" (n = 1, 2, ...), a name no
// session can have and every clean-up leaves alone, and one diagnostic line
// names the folder set aside, where it went and the entry that cannot be
// removed. Only when that rename fails too is the failure returned. Other
// failures (a busy file, an I/O error) may pass, and leave the folder for
// the next time as before.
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

// Removes `dir` and everything in it after walking it as list_tree_files
// does (its failure is returned and nothing is removed); a link in its
// place is removed itself. A previous installed manifest or a rolled-back
// marker at its top goes last, so a removal that stops midway leaves a
// backups folder that can still be sorted and a staging folder that still
// says it was rolled back. A folder of the tree (`dir` included, never what
// holds it) that cannot be listed or have its entries removed for its
// owner's bits is given them and tried once more. Every failure is
// returned; nothing is set aside.
std::expected<void, UpdateError> remove_session_tree(const std::string& dir, platform::Env& env);

// What a rollback's clean-up left when it was cut short, found by a later
// command that plans the same session: when the session's rolled-back
// marker holds the plan hash and the installation no longer carries the
// session, both its folders go; a staging folder left without its journal
// and without any file goes. Anything else is left as it stands. What of
// those folders cannot be removed is set aside, so the session's names are
// free and the caller plans it afresh; a failure is returned (and the
// session cannot be planned) only when a folder is still there under the
// session's name.
std::expected<void, UpdateError> finish_rolled_back_removal(const UpdatePlan& plan, platform::Env& env);

// Removes what an apply or a rollback left under its temporary names in the
// metadata folder (a copy of a rollback's batch, the manifest of a swap or
// of a restore that never got its rename, a marker of a session's that
// never got its rename): none is used again once the
// step that made it has ended or been cut short. A rollback removes them
// before it begins, and the clean-up after a confirmed change and a
// confirmation do too, so that a step cut short whose own removal failed,
// and that is never run again, does not leave them there for good. A
// missing metadata folder holds none. A failure:
// INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<void, UpdateError> remove_step_temporaries(const installation::InstallationRoot& root,
                                                         platform::Env& env);

// The clean-up after a confirmed apply of `sessionId`, the step
// temporaries included. Every session folder is tried; the first failure
// met is returned. An earlier session's folder
// set aside counts as cleaned; the current session's downloads are never
// set aside (its folder stays in use).
std::expected<void, UpdateError> reconcile_other_updates(const installation::InstallationRoot& root,
                                                         const SessionId& sessionId, platform::Env& env);

// The clean-up after a rollback of `sessionId`: its backups folder, then its
// staging folder, each removed or set aside. A failure (a folder left under
// the session's name) stops it: the staging folder, whose rolled-back
// marker lets a later plan finish the clean-up, stays until the backups
// folder is gone.
std::expected<void, UpdateError> cleanup_update_dirs(const installation::InstallationRoot& root,
                                                     const SessionId& sessionId, platform::Env& env);

}  // namespace kestrune::update
