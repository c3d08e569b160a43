// A small in-process stand-in for the store's download API, for the engine
// tests: it authorises objects by asking an ObjectHost for signed locations
// (at most 50 authorizations of one object, as the store allows), answers
// verifications with the session's counters, checks the access token, and
// records every call. Faults are injected one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download_api/download_api_client.h"
#include "download_api/session_provider.h"
#include "platform/clock.h"
#include "support/object_host.h"

namespace kestrune::testing {

class FakeDownloadApi final : public download_api::DownloadApiClient {
 public:
  FakeDownloadApi(ObjectHost& host, const platform::Clock& clock);

  const std::string& session_id() const { return session_id_; }

  // Adds an object to the session (state "PENDING") and to the host; returns
  // its new id.
  std::string add_object(std::string bytes);
  // Adds an object that the host already holds (or that another process
  // serves), by its description only.
  void add_known_object(const std::string& storageObjectId, const std::string& sha256, std::uint64_t sizeBytes);
  // The store already counts the object as verified.
  void mark_verified(const std::string& storageObjectId);
  // The session as a resolution would describe it now.
  download_api::ResolvedDownload resolution() const;

  // Tokens: the store accepts one token at a time. `revoke_token` makes it
  // refuse the current one; the session provider's renewal then hands out the
  // next.
  std::string accepted_token() const;
  void revoke_token();
  void refuse_every_token(bool refuse);

  // The next `times` calls fail with `error`.
  void fail_authorizations(ApiError error, int times = 1);
  void fail_verifications(ApiError error, int times = 1);
  // The next `count` grants of the object arrive already expired.
  void expire_next_grants(const std::string& storageObjectId, int count);
  // Changes every grant before it is handed out (a URL, a header, a size).
  void rewrite_grants(std::function<void(download_api::DownloadGrant&)> rewrite);
  // Once `calls` authorization calls have been answered, the current token
  // is refused (as if it had expired meanwhile).
  void revoke_token_after_authorizations(int calls);

  std::vector<std::vector<std::string>> authorize_calls() const;
  std::vector<std::vector<ObjectRef>> verify_calls() const;
  // "authorize" and "verify", one per call, in the order they were answered.
  std::vector<std::string> call_order() const;
  int authorizations(const std::string& storageObjectId) const;
  int refusals() const;  // calls answered as Authentication

  std::expected<download_api::ResolvedDownload, ApiError> resolve_download(
      std::string_view accessToken) const override;
  std::expected<download_api::UpdateResolution, ApiError> resolve_update_download(std::string_view,
                                                                                  std::string_view,
                                                                                  std::string_view) const override;
  std::expected<download_api::UpgradeResolution, ApiError> resolve_upgrade_download(
      std::string_view, std::string_view, std::string_view) const override;
  std::expected<std::vector<download_api::DownloadGrant>, ApiError> authorize_objects(
      std::string_view accessToken, std::string_view sessionId,
      const std::vector<std::string>& storageObjectIds) const override;
  std::expected<download_api::DownloadProgress, ApiError> verify_objects(
      std::string_view accessToken, std::string_view sessionId,
      const std::vector<ObjectRef>& objects) const override;
  std::expected<download_api::InstallationCompletion, ApiError> complete_installation(
      std::string_view, std::string_view, std::string_view) const override;

 private:
  bool token_refused(std::string_view token) const;  // under mutex_
  // The checks a batched call makes before it looks at its objects, in the
  // store's order: the token, a scripted failure, the session and the
  // batch's size (under mutex_).
  std::optional<ApiError> refuse_batch(const char* call, std::string_view token, std::vector<ApiError>& failures,
                                       std::string_view session, std::size_t size) const;
  download_api::ResolvedDownload resolution_locked() const;
  const download_api::ResolvedObject* find_locked(std::string_view id) const;
  void add_locked(download_api::ResolvedObject object);
  void count_verified_locked(const std::string& id) const;

  ObjectHost& host_;
  const platform::Clock& clock_;
  std::string session_id_;
  mutable std::mutex mutex_;
  std::vector<download_api::ResolvedObject> objects_;
  std::map<std::string, std::size_t, std::less<>> index_;  // id to its place in objects_
  mutable std::set<std::string> verified_;
  mutable std::uint64_t verified_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  mutable int token_serial_ = 1;
  bool refuse_every_token_ = false;
  mutable std::vector<ApiError> authorize_failures_;
  mutable std::vector<ApiError> verify_failures_;
  mutable std::map<std::string, int> expired_;
  std::function<void(download_api::DownloadGrant&)> rewrite_;
  mutable std::map<std::string, int> authorizations_;
  mutable std::vector<std::vector<std::string>> authorize_calls_;
  mutable std::vector<std::vector<ObjectRef>> verify_calls_;
  mutable std::vector<std::string> call_order_;
  mutable int refusals_ = 0;
  mutable int revoke_after_ = -1;
};

// Hands out the API's accepted token and renews by asking for the next;
// counts renewals and can be told to fail them.
class FakeSessionProvider final : public download_api::SessionProvider {
 public:
  explicit FakeSessionProvider(FakeDownloadApi& api) : api_(api) {}
  std::optional<std::string> current_access_token() const override;
  std::expected<std::string, ApiError> renew_access_token(std::string_view refused) const override;
  void fail_renewals(std::optional<ApiError> error);
  int renewals() const;

 private:
  FakeDownloadApi& api_;
  mutable std::mutex mutex_;
  mutable int renewals_ = 0;
  std::optional<ApiError> failure_;
};

}  // namespace kestrune::testing
