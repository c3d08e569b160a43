// Where what a step held goes when it cannot go back to its own place
// because something the step did not put there stands there now (the
// game saved a file there while the step ran): the game's write stays, and
// what the step held of that place is either the step's own copy of a
// release file, which goes with the session's folders, or the user's, which
// joins the user's files that the clean-up keeps.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "update/tree_moves.h"
#include "update/update_plan.h"

namespace kestrune::update {

// In the session's staging folder: the step's own copies of release files
// that the game's writes took the place of.
inline constexpr std::string_view kSupersededDirName = "superseded";

// Where the user's entry at the manifest path `relative` is kept among the
// user's files that the clean-up keeps for the session.
std::string users_kept_path(const UpdatePlan& plan, std::string_view relative);

// Moves the entry at `held` (a file, a folder, a link) to
// `users_kept_path`, its folders made. Where it went, or why it could not.
platform::IoResult<std::string> keep_among_users_files(TreeMoves& moves, const UpdatePlan& plan,
                                                       std::string_view relative, const std::string& held);

// Moves the step's own copy of a release file at `held` into the session's
// staging folder, under the digest of the manifest path `relative` (with a
// number after it where an earlier copy has the name). Where it went, or
// why it could not.
platform::IoResult<std::string> keep_with_session(TreeMoves& moves, const UpdatePlan& plan,
                                                  std::string_view relative, const std::string& held);

}  // namespace kestrune::update
