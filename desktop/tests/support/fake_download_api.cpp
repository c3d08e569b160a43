/*
 * Answers the download API from memory, with objects whose bytes an ObjectHost serves. Batch calls
 * are recorded first, then pass the token check, the queued failures and the shape check in
 * refuse_batch, and only then touch objects, so tests can steer each refusal and read back what
 * was asked. The state is guarded by mutex_; the helpers ending in _locked, token_refused and
 * refuse_batch expect it to be held already. FakeSessionProvider hands out whatever token the API
 * accepts at that moment, so a renewal recovers from a revoked token.
 */
#include "support/fake_download_api.h"

#include <algorithm>
#include <stdexcept>

#include "common/sha256.h"
#include "common/uuid.h"
#include "support/typed_values.h"

namespace kestrune::testing {
namespace {

// Counted per object, not per call: the 50th grant of an object is still given, the next request
// for it gets RenewalLimit.
constexpr int kMaxAuthorizations = 50;
constexpr std::uint64_t kGrantLifetime = 600;
// A grant states an earlier end than the host is given: issued at 1000, it says 1540 while the
// host is told 600 seconds.
constexpr std::uint64_t kExpiryMargin = 60;

std::string new_id() {
  auto id = uuid::new_v4();
  if (!id) throw std::runtime_error("fake API: no randomness");
  return *id;
}

// Failures leave from the front, one per call, so they answer in the order they were queued. With
// none queued, `out` is left alone.
bool take_failure(std::vector<ApiError>& failures, ApiError& out) {
  if (failures.empty()) return false;
  out = failures.front();
  failures.erase(failures.begin());
  return true;
}

}  // namespace

FakeDownloadApi::FakeDownloadApi(ObjectHost& host, const platform::Clock& clock)
    : host_(host), clock_(clock), session_id_(new_id()) {}

std::string FakeDownloadApi::add_object(std::string bytes) {
  std::string id = new_id();
  download_api::ResolvedObject object{{object_id(id), digest_of(bytes), bytes.size()},
                                      download_api::ObjectState::Pending};
  // The host gets the bytes before the object is listed, so a resolution running in another thread
  // cannot name an object that the host was not yet given. Digest and size are taken above, before
  // the bytes are moved away.
  host_.put_object(id, std::move(bytes));
  std::lock_guard lock(mutex_);
  add_locked(std::move(object));
  return id;
}

// The index stores the position the object is about to take, so it must be filled before
// push_back. Identifiers must be new: a repeated one would keep its first position while the list
// and the total still grow.
void FakeDownloadApi::add_locked(download_api::ResolvedObject object) {
  index_.emplace(object.storageObjectId.str(), objects_.size());
  total_bytes_ += object.sizeBytes;
  objects_.push_back(std::move(object));
}

// The pointer leads into objects_, so use it only while the lock is held and nothing is added.
const download_api::ResolvedObject* FakeDownloadApi::find_locked(std::string_view id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

// Verifying an object again adds nothing, because insert reports whether the identifier was new.
// An unknown identifier is ignored.
void FakeDownloadApi::count_verified_locked(const std::string& id) const {
  const download_api::ResolvedObject* object = find_locked(id);
  if (object != nullptr && verified_.insert(id).second) verified_bytes_ += object->sizeBytes;
}

// Only lists the object; the host is given no bytes here.
void FakeDownloadApi::add_known_object(const std::string& storageObjectId, const std::string& sha256,
                                       std::uint64_t sizeBytes) {
  std::lock_guard lock(mutex_);
  add_locked(download_api::ResolvedObject{{object_id(storageObjectId), digest(sha256), sizeBytes},
                                          download_api::ObjectState::Pending});
}

// Has the effect of an accepted verification without appearing in verify_calls or call_order.
void FakeDownloadApi::mark_verified(const std::string& storageObjectId) {
  std::lock_guard lock(mutex_);
  count_verified_locked(storageObjectId);
}

// The entries in objects_ stay Pending; the state is worked out from verified_ on copies, so each
// resolution shows the progress at that moment.
download_api::ResolvedDownload FakeDownloadApi::resolution_locked() const {
  download_api::ResolvedDownload out;
  out.sessionId = testing::session_id(session_id_);
  out.releaseId = "3f0e4b8a-5c1d-4e2f-9a7b-6c5d4e3f2a1b";
  out.editionId = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  out.version = "1.0.0";
  out.manifestSha256 = digest(std::string(64, '0'));
  for (auto object : objects_) {
    const bool verified = verified_.contains(object.storageObjectId.str());
    object.state = verified ? download_api::ObjectState::Verified : download_api::ObjectState::Pending;
    ++out.totalObjects;
    out.totalBytes += object.sizeBytes;
    if (verified) {
      ++out.verifiedObjects;
      out.verifiedBytes += object.sizeBytes;
    }
    out.objects.push_back(std::move(object));
  }
  return out;
}

download_api::ResolvedDownload FakeDownloadApi::resolution() const {
  std::lock_guard lock(mutex_);
  return resolution_locked();
}

std::string FakeDownloadApi::accepted_token() const {
  std::lock_guard lock(mutex_);
  return "token-" + std::to_string(token_serial_);
}

// Moving the serial on is enough: with the serial at 4, "token-3" no longer matches and
// accepted_token gives "token-4".
void FakeDownloadApi::revoke_token() {
  std::lock_guard lock(mutex_);
  ++token_serial_;
}

// While set, even the token that accepted_token returns is refused, so renewing does not help.
void FakeDownloadApi::refuse_every_token(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_every_token_ = refuse;
}

// Appends, so different errors can be queued one after another. `times` must not be negative,
// since it is cast to an unsigned count.
void FakeDownloadApi::fail_authorizations(ApiError error, int times) {
  std::lock_guard lock(mutex_);
  authorize_failures_.insert(authorize_failures_.end(), static_cast<std::size_t>(times), error);
}

void FakeDownloadApi::fail_verifications(ApiError error, int times) {
  std::lock_guard lock(mutex_);
  verify_failures_.insert(verify_failures_.end(), static_cast<std::size_t>(times), error);
}

// Counts add up over calls, and each grant issued for the object uses up one.
void FakeDownloadApi::expire_next_grants(const std::string& storageObjectId, int count) {
  std::lock_guard lock(mutex_);
  expired_[storageObjectId] += count;
}

// Counts only authorizations that succeed. With 2, the second one still returns its grants and the
// token is revoked right after; 0 turns this off.
void FakeDownloadApi::revoke_token_after_authorizations(int calls) {
  std::lock_guard lock(mutex_);
  revoke_after_ = calls;
}

// The function runs while mutex_ is held, so it must not call back into this object. An empty one
// ends the rewriting.
void FakeDownloadApi::rewrite_grants(std::function<void(download_api::DownloadGrant&)> rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

// Includes the calls that were refused, as they are recorded before any check.
std::vector<std::vector<std::string>> FakeDownloadApi::authorize_calls() const {
  std::lock_guard lock(mutex_);
  return authorize_calls_;
}

std::vector<std::vector<ObjectRef>> FakeDownloadApi::verify_calls() const {
  std::lock_guard lock(mutex_);
  return verify_calls_;
}

std::vector<std::string> FakeDownloadApi::call_order() const {
  std::lock_guard lock(mutex_);
  return call_order_;
}

int FakeDownloadApi::authorizations(const std::string& storageObjectId) const {
  std::lock_guard lock(mutex_);
  const auto it = authorizations_.find(storageObjectId);
  return it == authorizations_.end() ? 0 : it->second;
}

// Counts refused tokens only; an Authentication error that a test queued is not among them.
int FakeDownloadApi::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

bool FakeDownloadApi::token_refused(std::string_view token) const {
  if (refuse_every_token_ || token != "token-" + std::to_string(token_serial_)) {
    ++refusals_;
    return true;
  }
  return false;
}

// The order matters: a refused token leaves the queued failures for a later call, and a queued
// failure answers even a batch with a wrong session or size. A batch holds 1 to 25 objects, so 26
// gives InvalidResponse.
std::optional<ApiError> FakeDownloadApi::refuse_batch(const char* call, std::string_view token,
                                                      std::vector<ApiError>& failures, std::string_view session,
                                                      std::size_t size) const {
  call_order_.emplace_back(call);
  if (token_refused(token)) return ApiError::Authentication;
  ApiError failure{};
  if (take_failure(failures, failure)) return failure;
  if (session != session_id_ || size == 0 || size > 25) return ApiError::InvalidResponse;
  return std::nullopt;
}

// Checks the token but takes no queued failure and leaves no entry in call_order.
std::expected<download_api::ResolvedDownload, ApiError> FakeDownloadApi::resolve_download(
    std::string_view accessToken) const {
  std::lock_guard lock(mutex_);
  if (token_refused(accessToken)) return std::unexpected(ApiError::Authentication);
  return resolution_locked();
}

// Updates and upgrades are not modelled: the answer is the same for any token, and no refusal is
// counted.
std::expected<download_api::UpdateResolution, ApiError> FakeDownloadApi::resolve_update_download(
    std::string_view, std::string_view, std::string_view) const {
  return std::unexpected(ApiError::Unavailable);
}

std::expected<download_api::UpgradeResolution, ApiError> FakeDownloadApi::resolve_upgrade_download(
    std::string_view, std::string_view, std::string_view) const {
  return std::unexpected(ApiError::Unavailable);
}

std::expected<std::vector<download_api::DownloadGrant>, ApiError> FakeDownloadApi::authorize_objects(
    std::string_view accessToken, std::string_view sessionId,
    const std::vector<std::string>& storageObjectIds) const {
  std::unique_lock lock(mutex_);
  authorize_calls_.push_back(storageObjectIds);
  if (const auto refused = refuse_batch("authorize", accessToken, authorize_failures_, sessionId,
                                        storageObjectIds.size())) {
    return std::unexpected(*refused);
  }
  // The whole batch is checked before the first grant, so one unknown or exhausted object fails
  // the call without using up authorizations of the others.
  std::vector<const download_api::ResolvedObject*> wanted;
  for (const auto& id : storageObjectIds) {
    const download_api::ResolvedObject* object = find_locked(id);
    if (object == nullptr) return std::unexpected(ApiError::InvalidResponse);
    if (authorizations_[id] >= kMaxAuthorizations) return std::unexpected(ApiError::RenewalLimit);
    wanted.push_back(object);
  }
  std::vector<download_api::DownloadGrant> grants;
  const std::uint64_t now = clock_.unix_seconds();
  for (const download_api::ResolvedObject* object : wanted) {
    ++authorizations_[object->storageObjectId.str()];
    download_api::DownloadGrant grant{
        object->storageObjectId, object->sha256, object->sizeBytes, {}, {}, now + kGrantLifetime - kExpiryMargin};
    int& expired = expired_[object->storageObjectId.str()];
    if (expired > 0) {
      --expired;
      // Only the stated expiry is moved to the present; the host still issues the grant with its
      // full lifetime.
      grant.expiresAt = now;
    }
    IssuedGrant issued = host_.issue_grant(object->storageObjectId.str(), kGrantLifetime);
    grant.url = std::move(issued.url);
    grant.headers = std::move(issued.headers);
    // Runs last, so it sees the finished grant and can change any field, the address and headers
    // included.
    if (rewrite_) rewrite_(grant);
    grants.push_back(std::move(grant));
  }
  if (revoke_after_ > 0 && --revoke_after_ == 0) ++token_serial_;
  return grants;
}

std::expected<download_api::DownloadProgress, ApiError> FakeDownloadApi::verify_objects(
    std::string_view accessToken, std::string_view sessionId, const std::vector<ObjectRef>& objects) const {
  std::lock_guard lock(mutex_);
  verify_calls_.push_back(objects);
  if (const auto refused = refuse_batch("verify", accessToken, verify_failures_, sessionId, objects.size())) {
    return std::unexpected(*refused);
  }
  // Every reference must match the listed digest and size before any is counted, so a batch with
  // one mismatch verifies nothing.
  for (const auto& ref : objects) {
    const download_api::ResolvedObject* known = find_locked(ref.storageObjectId.text());
    if (known == nullptr || known->sha256 != ref.sha256 || known->sizeBytes != ref.sizeBytes) {
      return std::unexpected(ApiError::InvalidResponse);
    }
  }
  for (const auto& ref : objects) count_verified_locked(ref.storageObjectId.str());
  // Counts distinct objects over all calls, not this batch: with 3 listed and 2 verified the
  // status is Active, and the third makes it Transferred.
  const std::uint64_t done = verified_.size();
  return download_api::DownloadProgress{testing::session_id(session_id_),
                                        done == objects_.size() ? download_api::DownloadStatus::Transferred
                                                                : download_api::DownloadStatus::Active,
                                        done,
                                        verified_bytes_,
                                        objects_.size(),
                                        total_bytes_};
}

std::expected<download_api::InstallationCompletion, ApiError> FakeDownloadApi::complete_installation(
    std::string_view, std::string_view, std::string_view) const {
  return std::unexpected(ApiError::Unavailable);
}

std::optional<std::string> FakeSessionProvider::current_access_token() const { return api_.accepted_token(); }

// Counts the attempt even when it fails. It does not move the token on: without a revocation the
// caller gets the same token again.
std::expected<std::string, ApiError> FakeSessionProvider::renew_access_token(std::string_view) const {
  std::lock_guard lock(mutex_);
  ++renewals_;
  if (failure_) return std::unexpected(*failure_);
  return api_.accepted_token();
}

// Holds for every renewal until it is called with no value, unlike the API's queued failures,
// which are used up.
void FakeSessionProvider::fail_renewals(std::optional<ApiError> error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

int FakeSessionProvider::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

}  // namespace kestrune::testing
