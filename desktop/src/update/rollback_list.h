// The one list of what a rollback does, in the order it does it: made read
// only by judge_rollback, then carried out step by step by the rollback
// (rollback.cpp), which notes each step in its undo log as it goes.
//
// Nothing is decided past the judgement but what only a read of the files
// set aside can tell: whether each holds the apply's content, the former
// content, or the user's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "platform/env.h"
#include "update/tree_moves.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

namespace rollback_steps {

// The rolling-back marker is written, and what an interrupted run left
// under the rollback's temporary names goes.
struct Begin {};

// What a file set aside turned out to hold when it was read.
enum class Held : std::uint8_t {
  Unread,
  Applys,  // the target's content: the rollback's own, it goes with the session's folders
  Former,  // the backup's content, set back by the user: it goes back where it stood
  Users,   // anything else: changed by the user or the game, it refuses the rollback
};

// A file the apply may have placed, renamed into the session's staging
// folder (under the digest of its manifest path), or found there, set aside
// by a call before. A rename keeps whatever the file held at that instant:
// it is read where it was set aside, never removed unread.
struct SetAside {
  std::size_t placed = 0;              // index in the plan's placed paths
  const FileRecord* target = nullptr;  // what the apply placed there
  std::string live;                    // where it stood, as located
  std::string aside;                   // where it is set aside
  bool now = false;                    // this call renames it
  // The step that brings the path's backup back, when there is one: a file
  // set aside that holds the backup's content goes back in its place.
  std::optional<std::size_t> restore;

  // Found by ReadSetAside.
  Held held = Held::Unread;
  FileStamp read{};  // the file as it was read
};

// Every file set aside is read once, on a few threads, and sorted by what
// it holds. One the user's refuses the rollback (UPDATE_ROLLBACK_UNSAFE).
struct ReadSetAside {};

// A backup brought back where it stood, found free there by then (the
// folders the apply made at that place removed first, outermost last): a
// file by a copy with its mode (the backup stays until the session goes),
// anything else (a folder, a link, a FIFO) by a rename, with a note in the
// session's staging folder that tells a call run again that it is back.
struct Restore {
  enum class How : std::uint8_t { Copy, Rename };
  std::string backup;
  std::string live;  // where it comes back, as located
  How how = How::Copy;
  std::uint32_t mode = 0;
  std::vector<std::string> cleared;      // empty folders to remove first, outermost first
  std::optional<std::size_t> set_aside;  // the SetAside step of the same path, if one
  std::string note;                      // a rename's note

  // The copy this call made, as made: taken away again while it is so.
  std::optional<FileStamp> made;
};

// Nothing read as the apply's has changed since it was read: a file the
// game rewrote meanwhile is the user's, never removed with the session's
// folders.
struct ConfirmSetAsideUnchanged {};

// The previous installed manifest replaces the live one in one rename, and
// must then be what the installation carries.
struct RestoreManifest {};

// The rolled-back marker.
struct End {};

}  // namespace rollback_steps

using RollbackStep = std::variant<rollback_steps::Begin, rollback_steps::SetAside, rollback_steps::ReadSetAside,
                                  rollback_steps::Restore, rollback_steps::ConfirmSetAsideUnchanged,
                                  rollback_steps::RestoreManifest, rollback_steps::End>;

struct RollbackList {
  std::vector<RollbackStep> steps;
};

// In the session's staging folder: the note that the backup of the manifest
// path `relative` came back by a rename.
std::string moved_back_note(const UpdatePlan& plan, std::string_view relative);
// In the session's staging folder: where the file the apply placed at the
// manifest path `relative` is set aside.
std::string set_aside_path(const UpdatePlan& plan, std::string_view relative);

// Read only: the one list of what the rollback of `plan` will do, each
// step judged as the steps before it leave the tree. Every file to set aside
// is one the apply may have placed, every entry in the way of a backup is
// folders the list clears or the backup already back, every backup can be
// copied or moved back, and this user may change every folder the list
// changes. A refusal changes nothing: what the user changed is
// UPDATE_ROLLBACK_UNSAFE; what this user may not do (a permission, a backup
// that cannot be read, a mount it cannot rename across)
// INSTALLATION_FILESYSTEM_UNAVAILABLE; a link on the way
// INSTALLATION_REPARSE_POINT_REJECTED.
std::expected<RollbackList, UpdateError> judge_rollback(const UpdatePlan& plan, std::span<const FileRecord> targets,
                                                        platform::Env& env);

}  // namespace kestrune::update
