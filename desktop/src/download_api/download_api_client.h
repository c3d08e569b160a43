// The two store API interfaces. Both are shared, immutable after
// construction and callable from any worker thread at once; every call
// blocks its thread. The HTTP implementations live beside this header; tests
// of other modules may implement the interfaces in-process.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "download_api/records.h"

namespace kestrune::download_api {

class DownloadApiClient {
 public:
  virtual ~DownloadApiClient() = default;

  virtual std::expected<ResolvedDownload, ApiError> resolve_download(std::string_view accessToken) const = 0;

  virtual std::expected<UpdateResolution, ApiError> resolve_update_download(
      std::string_view accessToken, std::string_view installedReleaseId,
      std::string_view installedManifestSha256) const = 0;

  virtual std::expected<UpgradeResolution, ApiError> resolve_upgrade_download(
      std::string_view accessToken, std::string_view installedReleaseId,
      std::string_view installedManifestSha256) const = 0;

  // One grant per requested id (1 to 25), in the order of the store's answer.
  virtual std::expected<std::vector<DownloadGrant>, ApiError> authorize_objects(
      std::string_view accessToken, std::string_view sessionId,
      const std::vector<std::string>& storageObjectIds) const = 0;

  virtual std::expected<DownloadProgress, ApiError> verify_objects(std::string_view accessToken,
                                                                   std::string_view sessionId,
                                                                   const std::vector<ObjectRef>& objects) const = 0;

  virtual std::expected<InstallationCompletion, ApiError> complete_installation(
      std::string_view accessToken, std::string_view sessionId, std::string_view manifestSha256) const = 0;
};

class UpgradeApiClient {
 public:
  virtual ~UpgradeApiClient() = default;

  virtual std::expected<std::vector<EditionUpgradeOffer>, ApiError> list_upgrade_offers(
      std::string_view accessToken, std::string_view regionCode, std::string_view currencyCode) const = 0;

  // The checkout URL exactly as the store sent it.
  virtual std::expected<std::string, ApiError> create_upgrade_handoff(std::string_view accessToken,
                                                                      std::string_view offerId,
                                                                      std::string_view regionCode,
                                                                      std::string_view currencyCode) const = 0;
};

}  // namespace kestrune::download_api
