// The commands that apply a prepared update or edition upgrade, roll an
// unconfirmed one back, and list and open the upgrade offers. Updates and
// upgrades share one body each; the kind picks the store call, the edition
// rule and the codes the body builds itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "download_api/records.h"
#include "lib/command_table.h"
#include "lib/job_error.h"
#include "update/change_kind.h"

namespace kestrune::lib {

// Applies the prepared session `sessionId`, records the new release and has
// the store complete it; called again with the same session after the store
// could not be reached, it only finishes. The saved record after the call.
JobResult<local_state::DownloadInstallationState> apply_change(update::ChangeKind kind,
                                                               const std::string& sessionId,
                                                               const DownloaderRuntime& runtime);

// Rolls back the applied, unconfirmed session `sessionId` and records the
// previous release as confirmed. The saved record after the call.
JobResult<local_state::DownloadInstallationState> rollback_change(update::ChangeKind kind,
                                                                  const std::string& sessionId,
                                                                  const DownloaderRuntime& runtime);

CommandResult apply_update_task(const std::string& sessionId, const DownloaderRuntime& runtime);
CommandResult apply_upgrade_task(const std::string& sessionId, const DownloaderRuntime& runtime);
CommandResult rollback_update_task(const std::string& sessionId, const DownloaderRuntime& runtime);
CommandResult rollback_upgrade_task(const std::string& sessionId, const DownloaderRuntime& runtime);

// The offers of the market the settings name, as the store lists them.
CommandResult list_upgrade_offers_task(const DownloaderRuntime& runtime);

// Asks the store for the checkout of `offerId` and has the host open it in
// the system's browser. The address carries a one-time handoff: it goes to
// the opener and nowhere else (no answer, no line, no error text).
CommandResult open_upgrade_checkout_task(const std::string& offerId, const DownloaderRuntime& runtime,
                                         host::Host& host);

}  // namespace kestrune::lib
