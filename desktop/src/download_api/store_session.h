// The store as one user session reaches it: the API clients and an access
// token. The session takes the provider's current token when it opens;
// without one it sends nothing, and every call fails with Authentication.
// Each call carries the held token. When the call fails with
// Authentication (the store's refusal, or the download client's own refusal
// of an empty or overlong token), the session asks the provider once for a
// fresh token and makes the call once more; a second refusal is the answer.
//
// A command opens a session for each store call it makes. A transfer job
// opens one just before its download and shares it with the run's threads:
// the token sits behind a mutex held for a renewal, so threads refused with
// the same token cause a single renewal and all go on with the fresh token.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "download_api/download_api_client.h"
#include "download_api/records.h"
#include "download_api/session_provider.h"

namespace kestrune::download_api {

class StoreSession {
 public:
  // The upgrade calls need `upgrade`; the others only `download`.
  StoreSession(std::shared_ptr<const SessionProvider> provider, std::shared_ptr<const DownloadApiClient> download,
               std::shared_ptr<const UpgradeApiClient> upgrade = nullptr);

  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

  // A copy of the token the calls carry now; none when the provider had no
  // session as this one opened.
  std::optional<std::string> token() const;

  std::expected<ResolvedDownload, ApiError> resolve_download();
  std::expected<UpdateResolution, ApiError> resolve_update_download(std::string_view installedReleaseId,
                                                                    std::string_view installedManifestSha256);
  std::expected<UpgradeResolution, ApiError> resolve_upgrade_download(std::string_view installedReleaseId,
                                                                      std::string_view installedManifestSha256);
  std::expected<std::vector<DownloadGrant>, ApiError> authorize_objects(
      std::string_view sessionId, const std::vector<std::string>& storageObjectIds);
  std::expected<DownloadProgress, ApiError> verify_objects(std::string_view sessionId,
                                                           const std::vector<ObjectRef>& objects);
  std::expected<InstallationCompletion, ApiError> complete_installation(std::string_view sessionId,
                                                                        std::string_view manifestSha256);
  std::expected<std::vector<EditionUpgradeOffer>, ApiError> list_upgrade_offers(std::string_view regionCode,
                                                                                std::string_view currencyCode);
  std::expected<std::string, ApiError> create_upgrade_handoff(std::string_view offerId, std::string_view regionCode,
                                                              std::string_view currencyCode);

 private:
  template <typename Call>
  auto with_renewal(const Call& call) -> decltype(call(std::string_view{}));
  std::expected<std::string, ApiError> renew_after_refusal(const std::string& refused);

  const std::shared_ptr<const SessionProvider> provider_;
  const std::shared_ptr<const DownloadApiClient> download_;
  const std::shared_ptr<const UpgradeApiClient> upgrade_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace kestrune::download_api
