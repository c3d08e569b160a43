// How every command that works on the saved installation begins (the update
// and upgrade checks and preparations, apply, rollback, confirm and rebind):
// the operation's turn (installation_lock.h), the saved record, which must be
// one the command works on, the folder that holds the installation locked
// too, and, when the command asks for it, the release the installation holds
// (an apply stopped half-way holds the release it kept).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/installation_root.h"
#include "lib/installation_lock.h"
#include "lib/job_error.h"
#include "lib/runtime.h"
#include "local_state/download_state.h"
#include "update/held_release.h"

namespace kestrune::lib {

// The statuses a command works on, and its code for a record of another.
struct StatusRule {
  std::vector<local_state::DownloadInstallationStatus> statuses;
  JobError refused;
};

// What a command asks of the saved record and of the installation, in the
// order it is checked.
struct Opening {
  // The command's code when no record is saved.
  JobError noRecord;
  // None: any status.
  std::optional<StatusRule> status = std::nullopt;
  // Where the installation now stands when the command moves the record
  // there (a rebind), spelt one way before it is used (an unusable spelling:
  // INSTALLATION_ROOT_INVALID); else the record's destination.
  std::optional<std::string_view> movedTo = std::nullopt;
  // Whether the release the installation holds is read.
  bool readsRelease = false;
};

struct OpenedInstallation {
  InstallationLock lock;
  local_state::DownloadInstallationState record;
  installation::InstallationRoot root;
  std::optional<update::HeldRelease> held;  // when read
};

// A failure to load the record: DOWNLOADER_STATE_UNAVAILABLE; then the
// codes of `opening`, and the reading's own.
JobResult<OpenedInstallation> open_installation(const DownloaderRuntime& runtime, const Opening& opening);

}  // namespace kestrune::lib
