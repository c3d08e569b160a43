/*
 * Answers whether entries of an installation can be moved by renaming, before anything is moved.
 * WayCheck looks at the folders between the root and a path and refuses links and folders on
 * another mount or device, while FolderPermissions asks whether the system lets the user change
 * folders and move entries. Both remember what they saw for each folder, so later questions about
 * it reuse the first answer instead of asking the disk again. The last two functions join a path's
 * live and backup places with what blocks the way to them, and name a blocker by its manifest
 * path.
 */
#include "update/way_check.h"

#include <vector>

#include "common/text.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"

namespace kestrune::update {
namespace {

using platform::FileInfo;
using platform::FileKind;

// Stands both for a question the system could not answer and for a move it would not do across
// volumes; where a diagnostic line is written, it tells which.
const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kReparse = InstallationError::ReparsePoint;

}  // namespace

std::expected<WayCheck, UpdateError> WayCheck::on_root_volume(const std::string& root, platform::Env& env,
                                                              std::initializer_list<std::string_view> ends) {
  // stat follows links, so the root itself may be reached through one; the folders below it are
  // looked at with lstat and may not be links.
  auto info = env.files().stat(root);
  if (!info || info->kind != FileKind::Directory) {
    env.diagnostic("downloader: nothing can be moved in the installation at " + text::quote_for_diagnostic(root) +
                   ": " + (info ? std::string("it is not a folder") : platform::describe(info.error())));
    return std::unexpected(kUnavailable);
  }
  // Where the system cannot tell, the devices decide: the stricter answer.
  const bool spans = env.files().mount_spans_devices(root).value_or(false);
  WayCheck way(root, Volume{info->device, info->mount, spans}, env);
  for (const std::string_view end : ends) {
    // Only an error stops the setup; a value the call gives back is dropped here.
    if (auto on_the_way = way.folders_down_to(end); !on_the_way) {
      return std::unexpected(on_the_way.error());
    }
  }
  return way;
}

WayCheck WayCheck::links_only(std::string root, platform::Env& env) {
  // Without a volume place_of counts everything as on the root's volume, so walk still refuses
  // links but never a mount or device.
  return WayCheck(std::move(root), std::nullopt, env);
}

// Gives the first entry on the way that is neither folder nor link, or nothing when the way is
// clear, ends at a missing folder, or the path does not lie below the root. Links, folders off the
// volume and failed lookups are errors.
std::expected<std::optional<std::string>, UpdateError> WayCheck::walk(std::string_view path, bool folder_itself) {
  const auto below = platform::components_below(root_, path);
  if (!below) return std::nullopt;
  // For the root /g and the path /g/a/b.txt the components are a and b.txt: only /g/a is looked
  // at, or both when the path itself is to be a folder.
  const std::size_t folders = folder_itself ? below->size() : below->size() - 1;
  std::string folder = root_;
  for (std::size_t i = 0; i < folders; ++i) {
    folder = platform::join_path(folder, (*below)[i]);
    auto seen = seen_.find(folder);
    if (seen == seen_.end()) {
      auto info = env_->files().lstat(folder);
      // A missing folder is an answer and is remembered as an empty entry. Any other failure
      // returns before it is stored, so the next walk asks again.
      if (!info && !info.error().not_found()) return std::unexpected(kUnavailable);
      seen = seen_.emplace(folder, info ? std::optional<FileInfo>(*info) : std::nullopt).first;
    }
    const std::optional<FileInfo>& info = seen->second;
    if (!info) return std::nullopt;  // nothing exists below a missing folder
    // lstat shows the link itself and not what it leads to; following it could take a move out of
    // the installation.
    if (info->kind == FileKind::Symlink) return std::unexpected(kReparse);
    // Returned as a value, not an error, so that the caller can choose what a file in a folder's
    // place means.
    if (info->kind != FileKind::Directory) return folder;
    if (place_of(*info) != Place::OnTheRootsVolume) return std::unexpected(off_volume(folder, *info));
  }
  return std::nullopt;
}

// Errors of the walk pass through unchanged; `blocked` is used only when something other than a
// folder stands on the way.
std::expected<void, UpdateError> WayCheck::clear_to(const std::string& path, UpdateError blocked) {
  auto in_the_way = folders_to(path);
  if (!in_the_way) return std::unexpected(in_the_way.error());
  if (*in_the_way) return std::unexpected(blocked);
  return {};
}

std::expected<FileInfo, UpdateError> WayCheck::on_volume(const std::string& path) {
  // A rename moves a link and not its target, so the entry itself is judged. A missing entry
  // counts as unavailable here, unlike a missing folder in walk.
  auto info = env_->files().lstat(path);
  if (!info) return std::unexpected(kUnavailable);
  if (place_of(*info) != Place::OnTheRootsVolume) return std::unexpected(off_volume(path, *info));
  return *info;
}

WayCheck::Place WayCheck::place_of(const FileInfo& info) const {
  if (!volume_) return Place::OnTheRootsVolume;
  // The system renames within one mount, and there within one device: a
  // bind mount lies on the root's device and still refuses a rename across
  // it, and a btrfs subvolume is a device of its own on the root's mount.
  // An overlay shows its files on its layers' devices and renames them all
  // the same. Where the system does not tell mounts, the devices decide.
  if (info.mount != 0 && volume_->mount != 0) {
    if (info.mount != volume_->mount) return Place::OtherMount;
    // With the root on mount 20 and device 8, an entry on mount 31 and device 8 has already been
    // refused above. One on mount 20 and device 9 passes only if the mount spans devices, as an
    // overlay does.
    return volume_->spans_devices || info.device == volume_->device ? Place::OnTheRootsVolume
                                                                    : Place::OtherDeviceOfTheMount;
  }
  // Reached when either mount number is 0, which means that the system did not tell it.
  return info.device == volume_->device ? Place::OnTheRootsVolume : Place::OtherDevice;
}

// Writes the reason as a diagnostic and hands back the error to return. walk and on_volume call it
// only after place_of has found the entry off the root's volume, so that case in the switch is
// there for completeness.
UpdateError WayCheck::off_volume(const std::string& path, const FileInfo& info) const {
  const std::string installation = text::quote_for_diagnostic(root_);
  std::string why;
  switch (place_of(info)) {
    case Place::OtherMount:
      why = "it lies on another mount than the installation at " + installation +
            " (a bind mount, or a file system mounted inside the installation), and the system renames nothing "
            "across mounts";
      break;
    case Place::OtherDeviceOfTheMount:
      why = "it lies on another volume than the installation at " + installation +
            " within the same mount (a subvolume of its own), and the system renames nothing across volumes";
      break;
    case Place::OnTheRootsVolume:
    case Place::OtherDevice:
      why = "it lies on another volume than the installation at " + installation +
            ", and the system renames nothing across volumes";
      break;
  }
  const std::string what = info.kind == FileKind::Directory
                               ? "the folder " + text::quote_for_diagnostic(path) +
                                     " cannot be moved, nor anything into or out of it: "
                               : "the file " + text::quote_for_diagnostic(path) + " cannot be moved: ";
  env_->diagnostic("downloader: " + what + why);
  return kUnavailable;
}

std::string WayCheck::relative(std::string_view path) const {
  // A path without a relative form below the root gives an empty text, not an error.
  return platform::relative_path(root_, path).value_or("");
}

std::expected<void, UpdateError> FolderPermissions::may_change(const std::string& folder, UpdateError refused) {
  auto answer = answers_.find(folder);
  if (answer == answers_.end()) {
    auto checked = env_->files().check_folder_writable(folder);
    const Answer found = checked                               ? Answer::May
                         : checked.error().permission_denied() ? Answer::Refused
                                                               : Answer::Unanswered;
    // All three answers are kept, Unanswered too, so a failed check is not repeated for that
    // folder. `refused` is not stored: each caller gets its own error for the same answer.
    answer = answers_.emplace(folder, found).first;
  }
  switch (answer->second) {
    case Answer::May: return {};
    case Answer::Refused: return std::unexpected(refused);
    case Answer::Unanswered: break;
  }
  return std::unexpected(kUnavailable);
}

// Asks about the nearest folder that exists above the path, since missing folders would have to be
// created there. For /g/a/b/c.txt with only /g present it climbs from /g/a/b over /g/a and asks
// about /g.
std::expected<void, UpdateError> FolderPermissions::may_change_holder(const std::string& path,
                                                                      UpdateError refused) {
  std::string folder = platform::containing_directory(path);
  for (;;) {
    // A folder with a remembered answer ends the climb without another look at the disk.
    if (answers_.contains(folder)) break;
    // Followed, as the calls that change its entries follow it: an
    // installation reached through a link is changed where the link leads.
    auto info = env_->files().stat(folder);
    if (info && info->kind == FileKind::Directory) break;
    if (!info && !info.error().not_found()) return std::unexpected(kUnavailable);
    auto up = platform::parent_path(folder);
    // At the top there is no parent, or the parent is the folder itself; without this check the
    // loop would never end.
    if (!up || *up == folder) return std::unexpected(kUnavailable);
    folder = std::move(*up);
  }
  return may_change(folder, refused);
}

// Asked afresh on each call, because the answer belongs to the single entry and not to a folder
// that many paths share.
std::expected<void, UpdateError> FolderPermissions::may_take_out(const std::string& path, UpdateError refused) {
  // The question asks of the folder that holds the entry too.
  auto checked = env_->files().check_entry_removable(path);
  if (checked) return {};
  if (checked.error().permission_denied()) return std::unexpected(refused);
  return std::unexpected(kUnavailable);
}

std::expected<void, UpdateError> FolderPermissions::may_rename_folder(const std::string& folder) {
  auto checked = env_->files().check_folder_renamable(folder);
  if (checked) return {};
  const std::string line = "downloader: the folder " + text::quote_for_diagnostic(folder) + " cannot be moved: ";
  // Both branches end in the same error; only the diagnostic tells a move the overlay refuses from
  // a question that got no answer.
  if (checked.error().cross_device()) {
    env_->diagnostic(line +
                     "it stands in a lower layer of an overlay, and this overlay does not rename such folders "
                     "(redirect_dir is not on)");
  } else {
    env_->diagnostic(line + "whether the system would move it cannot be told (" + checked.error().what + ")");
  }
  return std::unexpected(kUnavailable);
}

// Asks in the order of the move: taking the entry out, putting it in at the other end, and for a
// folder whether it can be renamed at all. The first refusal is returned and the later questions
// are not asked.
std::expected<void, UpdateError> FolderPermissions::may_move(const std::string& from, bool folder,
                                                             const std::string& to, UpdateError refused) {
  if (auto left = may_take_out(from, refused); !left) return left;
  if (auto entered = may_change_holder(to, refused); !entered) return entered;
  if (!folder) return {};
  if (auto renamable = may_rename_folder(from); !renamable) return renamable;
  // A folder that gets a new parent has its own parent entry rewritten, which needs write
  // permission on the folder itself. Moving /g/a to /g/b keeps the parent and skips the question;
  // moving it to /g/k/a asks it.
  if (platform::containing_directory(from) != platform::containing_directory(to)) {
    return may_change(from, refused);
  }
  return {};
}

// Both places are located before either way is walked, so an ambiguous name is reported ahead of a
// link or a foreign volume, and the live side ahead of the backup. A blocked way is not an error
// here: it is handed back with each place for the caller to judge.
std::expected<LiveAndBackup, UpdateError> locate_live_and_backup(TreeMoves& moves, WayCheck& way,
                                                                 const std::string& backups,
                                                                 std::string_view relative,
                                                                 UpdateError live_ambiguous,
                                                                 UpdateError backup_ambiguous) {
  auto live = moves.locate_entry(way.root(), relative, live_ambiguous);
  if (!live) return std::unexpected(live.error());
  auto backup = moves.locate_entry(backups, relative, backup_ambiguous);
  if (!backup) return std::unexpected(backup.error());
  auto live_blocked = way.folders_to(live->path);
  if (!live_blocked) return std::unexpected(live_blocked.error());
  auto backup_blocked = way.folders_to(backup->path);
  if (!backup_blocked) return std::unexpected(backup_blocked.error());
  return LiveAndBackup{std::move(*live), std::move(*backup), std::move(*live_blocked), std::move(*backup_blocked)};
}

// Names the blocking entry as the manifest spells it. For data/maps/x.bin, the entry /g/DATA below
// the root /g has depth 1 and gives data.
Blocker blocker_at(const WayCheck& way, std::string_view relative, std::string entry) {
  // One located name per component: the entry's depth below the root is
  // the number of the manifest path's components it stands for.
  const auto found = platform::components_below(way.root(), entry);
  const std::size_t depth = found ? found->size() : 1;
  const std::vector<std::string_view> folders = installation::manifest_path_folders(relative);
  // Entries deeper than the path's folders stand for the file itself: x.bin in that example is at
  // depth 3 with two folders above it, so the whole relative path is taken.
  std::string manifest_path(depth <= folders.size() ? folders[depth - 1] : relative);
  return Blocker{std::move(entry), std::move(manifest_path)};
}

}  // namespace kestrune::update
