#include "installation/start_footprint.h"

#include "installation/durable_file.h"
#include "installation/install_journal.h"
#include "platform/directories.h"
#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

// Whether anything below `root` holds content: a file with bytes, or an
// entry that is neither a directory nor a regular file (never made by a
// start). An entry that cannot be read counts as content.
bool holds_content(platform::FileSystem& fs, const std::string& root) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const auto names = fs.list_directory(dir);
    if (!names) return true;
    for (const std::string& name : *names) {
      const std::string path = platform::join_path(dir, name);
      const auto info = fs.lstat(path);
      if (!info) return true;
      if (info->kind == platform::FileKind::Directory) {
        pending.push_back(path);
      } else if (info->kind != platform::FileKind::Regular || info->size != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<void, InstallationError> StartFootprint::make_parent(const InstallationLayout& layout,
                                                                   platform::Env& env) {
  const auto parent = layout.root.parent();
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  if (!platform::create_dir_all(env.files(), *parent, platform::Durability::Lazy, &made_folders_)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  return {};
}

std::expected<void, InstallationError> StartFootprint::write_journal(const InstallationLayout& layout,
                                                                     platform::Env& env) {
  resumed_ = env.files().stat(layout.stagingRoot).has_value();
  auto written = write_install_journal(layout, env);
  made_staging_root_ = !resumed_ && env.files().stat(layout.stagingRoot).has_value();
  return written;
}

void StartFootprint::undo(const InstallationLayout& layout, platform::Env& env) const {
  platform::FileSystem& fs = env.files();
  if (made_staging_root_) {
    // The journal is checked first, so that only the staging root this
    // start wrote is taken, never one that has changed hands meanwhile.
    const bool ours = verify_journal(layout, env).has_value();
    if (!ours || holds_content(fs, payload_root(layout))) return;
    // Out of the way in one step, under a name no later step looks at: a
    // crash while it is being removed never leaves a staging root without
    // its journal.
    const auto name = new_temporary_name();
    const auto parent = layout.root.parent();
    if (!name || !parent) return;
    const std::string doomed = platform::join_path(*parent, *name);
    if (!fs.rename_no_replace(layout.stagingRoot, doomed)) return;
    if (!platform::remove_tree(fs, doomed)) return;
  }
  for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
    if (!fs.remove_directory(*it)) return;
  }
}

}  // namespace kestrune::installation
