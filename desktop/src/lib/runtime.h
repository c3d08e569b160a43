// The managed back-end state: built once at start-up, never replaced, shared
// by every command body and transfer job.
#pragma once

#include <memory>
#include <mutex>

#include "common/errors.h"
#include "download_api/download_api_client.h"
#include "download_api/session_provider.h"
#include "download_engine/storage_client.h"
#include "local_state/local_state_store.h"
#include "net/transport.h"
#include "platform/env.h"
#include "platform/environment.h"

namespace kestrune::lib {

struct RuntimeState {
  std::unique_ptr<local_state::LocalStateStore> store;
  std::shared_ptr<const download_api::SessionProvider> session;
  // The lock file in the data directory that processes sharing the record
  // take before they change it or an installation (installation_lock.h);
  // empty: only this process is kept in order.
  std::string recordLock;
};

struct DownloaderRuntime {
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<const download_api::DownloadApiClient> download;
  std::shared_ptr<const download_api::UpgradeApiClient> upgrade;
  // Where per-job settings (download hosts, upgrade market) are read.
  std::shared_ptr<const platform::Environment> environment;
  // The object-storage client's settings for each transfer job: trust and
  // host mappings that code adds (empty in the desktop program) and
  // time-outs.
  download_engine::StorageClientOptions storage;
  // Files, volumes, clock, pauses and diagnostic lines of every module.
  std::shared_ptr<platform::Env> env;
};

// Saves the record through the runtime's store; any store failure is
// DOWNLOADER_STATE_UNAVAILABLE.
std::expected<void, StateError> save_download_state(const RuntimeState& state,
                                                    const local_state::DownloadInstallationState& record);
std::expected<void, StateError> confirm_installation_state(const RuntimeState& state,
                                                           const local_state::DownloadInstallationState& record);
std::expected<std::optional<local_state::DownloadInstallationState>, StateError> load_download_state(
    const RuntimeState& state);

// Serialises the operations that change an installation (the transfer jobs,
// confirm, rebind, apply, rollback) across the whole process: a second
// caller waits until the first has finished, then runs. InstallationLock
// (installation_lock.h) takes it, then excludes other processes too.
std::unique_lock<std::mutex> lock_installation_mutations();

}  // namespace kestrune::lib
