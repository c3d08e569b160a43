#include "lib/installation_lock.h"

#include "common/text.h"
#include "platform/directories.h"
#include "platform/path_components.h"

namespace kestrune::lib {
namespace {

// The lock at once when it is free; else one diagnostic line, then a wait
// for its holder to finish.
platform::IoResult<std::unique_ptr<platform::HeldLock>> lock_or_wait(const std::string& path,
                                                                     platform::LockTarget target,
                                                                     std::string_view what, platform::Env& env) {
  auto held = env.files().lock(path, target, platform::LockWait::DontWait);
  if (held || !held.error().lock_held_elsewhere()) return held;
  env.diagnostic("downloader: waiting for another process to finish with " + std::string(what) + " " +
                 text::quote_for_diagnostic(path));
  return env.files().lock(path, target, platform::LockWait::Wait);
}

}  // namespace

JobResult<InstallationLock> InstallationLock::take(const DownloaderRuntime& runtime) {
  InstallationLock lock(lock_installation_mutations());
  const std::string& path = runtime.state->recordLock;
  if (!path.empty()) {
    auto held = lock_or_wait(path, platform::LockTarget::File, "the saved installation", *runtime.env);
    if (!held) return std::unexpected(StateError::StateUnavailable);
    lock.record_ = std::move(*held);
  }
  return lock;
}

void InstallationLock::hold_installation(const installation::InstallationRoot& root, ParentFolder parent,
                                         const DownloaderRuntime& runtime) {
  if (folder_ || !platform::is_absolute_path(root.path())) return;
  const auto folder = root.parent();
  if (!folder) return;
  platform::Env& env = *runtime.env;
  if (parent == ParentFolder::CreateMissing && !env.files().stat(*folder)) {
    // Made now rather than with the staging root, so that a process that
    // comes later finds the folder and waits on the same lock.
    (void)platform::create_dir_all(env.files(), *folder, platform::Durability::Lazy);
  }
  if (auto held = lock_or_wait(*folder, platform::LockTarget::Directory, "the installation folder", env)) {
    folder_ = std::move(*held);
  }
}

}  // namespace kestrune::lib
