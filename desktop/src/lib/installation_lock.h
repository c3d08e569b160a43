// The exclusion of the operations that change an installation or the saved
// record: the first installation, confirm, rebind, the update and upgrade
// checks (which write a session's journal) and preparations, apply and
// rollback. They run one at a time, within this process and across every
// process of the program on the machine, whatever their data directories: a
// second operation waits until the first has finished, then runs.
//
// Across processes the exclusion rests on the kernel's advisory locks, which
// go with their process however it ends (a killed operation never blocks the
// next): one on the lock file "installation.lock" in the data directory,
// which guards the saved record, and one on the folder that holds the
// installation, where a first installation also keeps its staging root.
// Nothing is written into the installation or beside it.
//
//   auto lock = InstallationLock::take(runtime);       // this process, the record
//   if (!lock) return std::unexpected(lock.error());
//   ... load the record ...
//   lock->hold_installation(root, ParentFolder::MustExist, runtime);
//
// The commands that work on the saved installation take it through
// open_installation (opened_installation.h), which does exactly that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "installation/installation_root.h"
#include "lib/job_error.h"
#include "lib/runtime.h"
#include "platform/file_system.h"

namespace kestrune::lib {

inline constexpr std::string_view kInstallationLockName = "installation.lock";

enum class ParentFolder : std::uint8_t {
  MustExist,      // a folder that is missing is not locked (the operation refuses it itself)
  CreateMissing,  // the first installation makes the folder it installs into
};

// Not re-entrant: an operation takes it once and keeps it to its end.
class InstallationLock {
 public:
  // This process's turn, then the saved record's lock (none when the
  // runtime names no lock file). A lock file that cannot be opened or
  // locked: DOWNLOADER_STATE_UNAVAILABLE.
  static JobResult<InstallationLock> take(const DownloaderRuntime& runtime);

  // Adds the lock of the folder that holds `root`. A root without such a
  // folder, or a folder that cannot be opened, is left unlocked: the
  // operation's own checks refuse it.
  void hold_installation(const installation::InstallationRoot& root, ParentFolder parent,
                         const DownloaderRuntime& runtime);

 private:
  explicit InstallationLock(std::unique_lock<std::mutex> process) : process_(std::move(process)) {}

  // Declared first, released last: another thread of this process gets its
  // turn only once the file locks are gone.
  std::unique_lock<std::mutex> process_;
  std::unique_ptr<platform::HeldLock> record_;
  std::unique_ptr<platform::HeldLock> folder_;
};

}  // namespace kestrune::lib
