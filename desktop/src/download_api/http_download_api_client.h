// The store's download API over HTTPS.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/url.h"
#include "download_api/download_api_client.h"
#include "download_api/manifest_key.h"
#include "download_api/wire.h"
#include "net/http_client.h"
#include "platform/env.h"

namespace kestrune::download_api {

class HttpDownloadApiClient final : public DownloadApiClient {
 public:
  HttpDownloadApiClient(url::Url baseUrl, std::unique_ptr<net::HttpClient> http, ManifestPublicKey manifestKey,
                        platform::Env& env);

  std::expected<ResolvedDownload, ApiError> resolve_download(std::string_view accessToken) const override;
  std::expected<UpdateResolution, ApiError> resolve_update_download(
      std::string_view accessToken, std::string_view installedReleaseId,
      std::string_view installedManifestSha256) const override;
  std::expected<UpgradeResolution, ApiError> resolve_upgrade_download(
      std::string_view accessToken, std::string_view installedReleaseId,
      std::string_view installedManifestSha256) const override;
  std::expected<std::vector<DownloadGrant>, ApiError> authorize_objects(
      std::string_view accessToken, std::string_view sessionId,
      const std::vector<std::string>& storageObjectIds) const override;
  std::expected<DownloadProgress, ApiError> verify_objects(std::string_view accessToken, std::string_view sessionId,
                                                           const std::vector<ObjectRef>& objects) const override;
  std::expected<InstallationCompletion, ApiError> complete_installation(
      std::string_view accessToken, std::string_view sessionId, std::string_view manifestSha256) const override;

  const url::Url& base_url() const { return base_url_; }

 private:
  using Exchange = std::expected<net::HttpResponse, net::HttpError>;
  // Joins the endpoint (Unavailable), tests the token (Authentication).
  std::expected<std::string, ApiError> prepare(std::string_view relative, std::string_view token) const;
  Exchange post(const std::string& url, std::string_view token, std::optional<std::string> body,
                bool read_error_body, BlockStream* body_stream = nullptr) const;
  // POST, whole body: the road of every call but the first resolution
  // (which writes a diagnostic line at each step). `body` is none when it
  // could not be written. A refused answer maps by its status alone, or,
  // with `read_error_envelope`, by its error envelope first.
  std::expected<std::string, ApiError> post_expecting_body(std::string_view relative, std::string_view token,
                                                           std::optional<std::string> body,
                                                           bool read_error_envelope = false) const;
  // The same, a 2xx answer's body going into `body_stream` as it arrives
  // when one is given (see net::HttpRequest::body_stream).
  std::expected<net::HttpResponse, ApiError> post_expecting_answer(std::string_view relative,
                                                                   std::string_view token,
                                                                   std::optional<std::string> body,
                                                                   bool read_error_envelope,
                                                                   BlockStream* body_stream) const;
  template <typename Wire, typename Result>
  std::expected<Result, ApiError> resolve_change(std::string_view relative, std::string_view token,
                                                 std::string_view installedReleaseId,
                                                 std::string_view installedManifestSha256,
                                                 std::string_view expectedKind) const;

  url::Url base_url_;
  std::unique_ptr<net::HttpClient> http_;
  ManifestPublicKey manifest_key_;
  // The clock of grant expiries and the sink of the resolution's lines.
  platform::Env* env_;
};

// Builds the client: the base URL (Unavailable), the HTTP client
// (Unavailable), then the manifest key (ManifestPublicKeyInvalid), in that
// order. `http` carries the time-outs and the transport settings; tests pass
// their own CA and host mappings through it.
std::expected<std::unique_ptr<HttpDownloadApiClient>, ApiError> new_download_api_client(
    std::string_view baseUrlText, std::string_view publicKeyText, net::HttpClientConfig http, platform::Env& env);

}  // namespace kestrune::download_api
