// The folders on the way from an installation root to paths below it, each
// looked at once with links not followed. A change of the installation never
// reaches through a link: a link where a folder is met refuses the step
// (INSTALLATION_REPARSE_POINT_REJECTED), so nothing outside the installation
// is read, written or deleted through it. Where the step renames, every
// folder must also lie on the root's volume. The first entry on the way that
// is not a folder is reported, for the caller to judge.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.h"
#include "platform/env.h"
#include "update/tree_moves.h"

namespace kestrune::update {

class WayCheck {
 public:
  // Folders and entries the step renames across are refused
  // (INSTALLATION_FILESYSTEM_UNAVAILABLE) where they lie off the root's
  // volume: on another mount than the root's (a bind mount, or a file
  // system mounted inside the installation), or on another device of the
  // root's mount (a btrfs subvolume) unless the mount spans devices (an
  // overlay, whose files report their layers' devices), or, where the
  // system does not tell mounts, on another device. Each refusal writes a
  // diagnostic line that names the entry and why.
  // The root must be a directory (links followed: the root is where the
  // user put the installation), else INSTALLATION_FILESYSTEM_UNAVAILABLE.
  // `ends` are the folders below the root that the step renames into and
  // out of besides the root's own entries (the session's backups, its
  // staging folder that holds the prepared tree): every folder on the way
  // down to each, where it exists, lies on the root's volume too, or the
  // step is refused before it begins.
  static std::expected<WayCheck, UpdateError> on_root_volume(const std::string& root, platform::Env& env,
                                                             std::initializer_list<std::string_view> ends);
  // Only links are refused: the step reads, copies or removes.
  static WayCheck links_only(std::string root, platform::Env& env);

  const std::string& root() const { return root_; }

  // `path` below the root: the path of the first entry on its way that is
  // not a folder, or none (a missing folder ends the way: nothing stands
  // below it; nor does anything on the way of a path not below the root).
  std::expected<std::optional<std::string>, UpdateError> folders_to(const std::string& path) {
    return walk(path, /*folder_itself=*/false);
  }

  // The same for the folder `folder` and the folders on its way.
  std::expected<std::optional<std::string>, UpdateError> folders_down_to(std::string_view folder) {
    return walk(folder, /*folder_itself=*/true);
  }

  // The same, where nothing but folders may stand on the way: an entry
  // that is not one gives `blocked`.
  std::expected<void, UpdateError> clear_to(const std::string& path, UpdateError blocked);

  // The entry at `path` itself (not followed) lies on the root's volume and
  // mount.
  std::expected<platform::FileInfo, UpdateError> on_volume(const std::string& path);

  // `path` (the root or below it) relative to the root; empty for the root.
  std::string relative(std::string_view path) const;

 private:
  struct Volume {
    std::uint64_t device = 0;
    std::uint64_t mount = 0;     // 0: not told
    bool spans_devices = false;  // the mount renames across the devices its entries report
  };
  WayCheck(std::string root, std::optional<Volume> volume, platform::Env& env)
      : root_(std::move(root)), volume_(volume), env_(&env) {}

  // Where an entry lies as the system renames: on the root's volume, or off
  // it (on another mount; on another device of the root's mount; on another
  // device where the system tells no mount).
  enum class Place : std::uint8_t { OnTheRootsVolume, OtherMount, OtherDeviceOfTheMount, OtherDevice };
  Place place_of(const platform::FileInfo& info) const;
  // The refusal of the entry at `path`, which lies off the root's volume,
  // with its diagnostic line.
  UpdateError off_volume(const std::string& path, const platform::FileInfo& info) const;

  // The folders below the root on the way to `path`, and `path` itself when
  // it is to be a folder too, each looked at once.
  std::expected<std::optional<std::string>, UpdateError> walk(std::string_view path, bool folder_itself);

  std::string root_;
  std::optional<Volume> volume_;  // none: any volume
  platform::Env* env_;
  std::unordered_map<std::string, std::optional<platform::FileInfo>> seen_;  // folder -> what stands there
};

// Whether this user may change the folders a step makes, renames or removes
// entries in, each folder asked once (FileSystem::check_folder_writable). A
// step asks before it changes anything: a folder left to another account,
// or made read-only, must refuse it while the installation still stands on
// one release, not halfway through its moves.
class FolderPermissions {
 public:
  explicit FolderPermissions(platform::Env& env) : env_(&env) {}

  // The folder where an entry at `path` is made, renamed or removed: the
  // folder that holds it, or the nearest one on its way that exists (the
  // step makes the others itself, and an entry in the way of one is set
  // aside first). A folder this user may not change gives `refused`.
  std::expected<void, UpdateError> may_change_holder(const std::string& path, UpdateError refused);

  // The folder `folder` itself, which the step moves into another folder
  // (its ".." entry changes), or empties.
  std::expected<void, UpdateError> may_change(const std::string& folder, UpdateError refused);

  // The entry at `path` may be renamed or removed out of its folder: the
  // folder may be changed, and neither a sticky folder of another account,
  // nor an immutable or append-only flag of the entry or the folder, keeps
  // it there (FileSystem::check_entry_removable).
  std::expected<void, UpdateError> may_take_out(const std::string& path, UpdateError refused);

  // The entry at `from` (a folder when `folder`) can be renamed to `to`:
  // it may be taken out of its folder, the folder it enters may be changed,
  // and a folder moved whole is one the system renames
  // (may_rename_folder), which may itself be changed when it moves into
  // another folder.
  std::expected<void, UpdateError> may_move(const std::string& from, bool folder, const std::string& to,
                                            UpdateError refused);

  // The system renames the folder `folder` within its volume
  // (FileSystem::check_folder_renamable): a folder it keeps where it is (in
  // an overlay's lower layer) is refused with a diagnostic line that says
  // why (INSTALLATION_FILESYSTEM_UNAVAILABLE), as is one it cannot answer
  // for, with a line that says why not.
  std::expected<void, UpdateError> may_rename_folder(const std::string& folder);

 private:
  enum class Answer : std::uint8_t {
    May,
    Refused,    // this user may not
    Unanswered  // the question itself failed
  };

  platform::Env* env_;
  std::unordered_map<std::string, Answer> answers_;  // by folder
};

// A manifest path located below the root and below the backups (by
// TreeMoves::locate_entry, each with its own code for a name found twice),
// with the first entry that is not a folder on each way.
struct LiveAndBackup {
  LocatedPath live;
  LocatedPath backup;
  std::optional<std::string> live_blocked;
  std::optional<std::string> backup_blocked;
};

std::expected<LiveAndBackup, UpdateError> locate_live_and_backup(TreeMoves& moves, WayCheck& way,
                                                                 const std::string& backups,
                                                                 std::string_view relative,
                                                                 UpdateError live_ambiguous,
                                                                 UpdateError backup_ambiguous);

// An entry that is not a folder where a placed path needs one (the user's
// file "x" where the update adds "x/y"): a collision like any other, set
// aside by the apply and given back by a rollback.
struct Blocker {
  std::string path;          // where it stands
  std::string manifestPath;  // the placed path cut at its depth
};

// The blocker `entry`: what folders_to found in the way of the placed
// manifest path `relative` as located (case_lookup.h: one located name per
// component of the manifest path).
Blocker blocker_at(const WayCheck& way, std::string_view relative, std::string entry);

}  // namespace kestrune::update
