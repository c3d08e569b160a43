/*
 * Passes record reads and writes to the runtime's store, replacing the store's own error with a
 * single StateError, and hands out the process-wide mutex. The record functions do not take that
 * mutex themselves.
 */
#include "lib/runtime.h"

namespace kestrune::lib {

std::expected<void, StateError> save_download_state(const RuntimeState& state,
                                                    const local_state::DownloadInstallationState& record) {
  if (!state.store->upsert_download_state(record)) {
    return std::unexpected(StateError::StateUnavailable);
  }
  return {};
}

std::expected<void, StateError> confirm_installation_state(const RuntimeState& state,
                                                           const local_state::DownloadInstallationState& record) {
  if (!state.store->confirm_download_state(record)) {
    return std::unexpected(StateError::StateUnavailable);
  }
  return {};
}

std::expected<std::optional<local_state::DownloadInstallationState>, StateError> load_download_state(
    const RuntimeState& state) {
  auto loaded = state.store->load_download_state();
  // Only a failed read is an error; an empty optional passes through as success.
  if (!loaded) return std::unexpected(StateError::StateUnavailable);
  return std::move(*loaded);
}

std::unique_lock<std::mutex> lock_installation_mutations() {
  // One mutex for all callers, created on the first call. It is not recursive: a thread that
  // already holds the returned lock must not call this again.
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace kestrune::lib
