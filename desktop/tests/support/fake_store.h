// The fake store: the store's HTTPS API on 127.0.0.1, with a certificate
// from a per-run test CA, speaking every endpoint of the download and
// upgrade commerce APIs with real session state.
//
// It checks each request (method, path, bearer token, content type, body),
// records every request for the tests, and lets a test script answers
// (statuses, raw bodies, delays, a body that stalls) and tamper with any
// field of any answer before it is sent. Grants come from an ObjectHost:
// the one given, or a small in-memory host that records the objects and
// issues URLs on https://objects.kestrune.test/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "net/transport.h"
#include "platform/clock.h"
#include "support/object_host.h"
#include "support/release_builder.h"
#include "support/test_pki.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kestrune::testing {

enum class Endpoint : std::uint8_t {
  Resolve,         // POST downloads/resolve
  ResolveUpdate,   // POST downloads/updates/resolve
  ResolveUpgrade,  // POST upgrades/download/resolve
  Authorize,       // POST downloads/{sessionId}/authorizations
  Verify,          // POST downloads/{sessionId}/verifications
  Complete,        // POST downloads/{sessionId}/installations/complete
  Offers,          // GET upgrades/offers/?regionCode=..&currencyCode=..
  Handoff,         // POST upgrades/handoffs/
  Unknown,         // anything else (answered 404)
};

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Unknown;
  std::string method;
  std::string target;  // the request target as sent (path and query, still encoded)
  std::string path;    // the decoded path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart
  // Where the request stands among the store's events, counted from 1: its
  // arrival, and the moment its answer was ready to go out (0 until then).
  // A request that arrived after another's answer was ready cannot have
  // been sent before that answer was read.
  std::uint64_t arrived = 0;
  std::uint64_t answered = 0;

  // The value of the first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// An answer a test puts in place of the store's own, for one request.
struct ScriptedAnswer {
  int status = 200;
  // The body sent as it stands; none: the store's usual body for a 2xx
  // status (its state is then updated as usual), an empty body otherwise.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short when the store stops).
  std::chrono::milliseconds delay{0};
  // Send the head and the first half of the body, then hold the connection
  // until the store stops.
  bool stall_body = false;

  // Builders, since designated initialisers that skip members do not
  // compile cleanly here.
  static ScriptedAnswer with(int status, std::optional<std::string> body = std::nullopt) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  ScriptedAnswer& delayed(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  ScriptedAnswer& stalled() {
    stall_body = true;
    return *this;
  }
  ScriptedAnswer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Changes the store's JSON answer before it is sent.
using Tamper = std::function<void(nlohmann::ordered_json& answer)>;

// A record's text as the store writes it, through the client's own
// description (the text `as_json(record).dump()` gives, without building a
// document of thousands of objects to write it again).
template <typename T>
std::string written_json(const T& record) {
  auto text = json::write(record);
  if (!text) throw std::runtime_error("fake store: record is not UTF-8");
  return std::move(*text);
}

// The same record as a document that a tamper can change or put into an
// answer.
template <typename T>
nlohmann::ordered_json as_json(const T& record) {
  return nlohmann::ordered_json::parse(written_json(record));
}

// A simple object host: keeps the bytes and signs nothing.
class MemoryObjectHost final : public ObjectHost {
 public:
  void put_object(const std::string& storageObjectId, std::string bytes) override;
  IssuedGrant issue_grant(const std::string& storageObjectId, std::uint64_t expiresInSeconds) override;
  std::optional<std::string> object(const std::string& storageObjectId) const;
  std::size_t grants_issued() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::size_t grants_ = 0;
};

struct FakeStoreOptions {
  ObjectHost* object_host = nullptr;       // none: a MemoryObjectHost of the store's own
  const platform::Clock* clock = nullptr;  // none: the system clock (grant expiry records)
  int port = 0;                            // 0: an ephemeral port
  // Where release, edition, object and session ids come from; none: random.
  IdSource ids;
  // false: a published release's object bytes go to the object host alone
  // (a large release is then held once); `Release::objects[].bytes` stay empty.
  bool keep_object_bytes = true;
};

// How the store writes the session ids it issues (the client must echo the
// text exactly as issued).
enum class IdStyle : std::uint8_t { Hyphenated, BracedUpper, Urn, Simple };

// Session state as the store keeps it.
struct SessionView {
  std::string id;
  std::string kind;  // INITIAL, UPDATE, UPGRADE
  std::string releaseId;
  std::vector<std::string> objects;  // the session's storage-object ids
  std::set<std::string> verified;    // verified storage-object ids
  std::uint64_t verifiedBytes = 0;
  std::uint64_t totalBytes = 0;
  bool completed = false;
  std::map<std::string, int> authorizations;  // per object: authorizations so far
};

struct GrantRecord {
  std::string sessionId;
  std::string storageObjectId;
  int authorizationCount = 0;
  std::uint64_t issuedAt = 0;   // store clock, Unix seconds
  std::uint64_t expiresAt = 0;  // issuedAt + lifetime
};

class FakeStore {
 public:
  static constexpr std::string_view kApiHost = "api.kestrune.test";
  static constexpr std::string_view kApiBasePath = "/api/v1";
  static constexpr std::string_view kDefaultToken = "test-access-token";
  // The offer listed (and accepted by the handoff) when a test sets no offers
  // but an upgrade target.
  static constexpr std::string_view kDefaultOfferId = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

  // The certificate is issued by `ca` for the default test host names.
  explicit FakeStore(const TestCertificateAuthority& ca, FakeStoreOptions options = {});
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  int port() const { return port_; }
  // "https://api.kestrune.test/api/v1".
  std::string base_url() const;
  // The CA as an extra root, and api.kestrune.test and objects*.kestrune.test
  // mapped to this server. Add or replace mappings with map_host().
  net::TransportOptions transport_options() const;
  static void map_host(net::TransportOptions& options, std::string_view host, int port);
  const std::string& ca_certificate_pem() const { return ca_pem_; }

  // ----------------------------------------------------------- releases
  const ManifestSigner& signer() const { return signer_; }
  ReleaseBuilder& builder() { return builder_; }
  std::string manifest_public_key_pem() const { return signer_.public_key_pem(); }

  // Publishes a release: its objects go to the object host. The first
  // release published is the one the user's first download resolves to; the
  // last one of each edition is that edition's current release.
  const Release& publish(Release release);
  const Release& publish_files(const std::vector<std::pair<std::string, std::string>>& files,
                               ReleaseOptions options = {});
  const Release& publish_files(std::vector<std::pair<std::string, std::string>>&& files,
                               ReleaseOptions options = {});
  const Release* release(std::string_view id) const;
  void set_initial_release(std::string_view releaseId);

  // ---------------------------------------------------------- commerce
  // The release the upgrade leads to; upgrade resolutions answer PENDING
  // until the purchase is marked complete.
  void set_upgrade_target(std::string_view releaseId);
  void mark_purchase_complete();
  // A checkout handoff completes the purchase at once (a user who pays as
  // soon as the checkout page opens).
  void set_purchase_on_handoff(bool on);
  void set_offers(std::vector<download_api::EditionUpgradeOffer> offers);
  void set_checkout_url(std::string url);
  std::vector<std::string> handoff_offer_ids() const;

  // ---------------------------------------------------------- behaviour
  void set_access_tokens(std::set<std::string> tokens);
  void set_id_style(IdStyle style);
  void set_grant_lifetime(std::uint64_t seconds);
  void set_authorization_limit(int limit);

  // The next `times` requests to the endpoint get this answer.
  void script(Endpoint endpoint, ScriptedAnswer answer, int times = 1);
  // The store's answers on the endpoint pass through `tamper` (times < 0:
  // until cleared).
  void tamper(Endpoint endpoint, Tamper tamper, int times = -1);
  void clear_scripts();

  // --------------------------------------------------------- inspection
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  std::size_t request_count() const;
  void clear_requests();
  // Requests the store refused as malformed (a wrong method, content type,
  // body or token format), with the reason; empty when the client behaved.
  std::vector<std::string> protocol_violations() const;

  // The sessions' progress (verified objects, authorizations, completion)
  // as a JSON document, and back, so that a store process started again
  // with the same releases and ids keeps what its clients reported before.
  // Sessions whose releases are not published are skipped.
  std::string save_sessions() const;
  void restore_sessions(std::string_view document);
  // Forgets every session and grant, as a store whose sessions expired: the
  // next resolution starts each session afresh (with the same id).
  void forget_sessions();

  std::optional<SessionView> session(std::string_view id) const;
  std::vector<SessionView> sessions() const;
  std::vector<GrantRecord> grants() const;

  ObjectHost& object_host() { return *host_; }

 private:
  struct State;
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Instead of `body`: the text in parts, sent one after the other.
    std::vector<std::shared_ptr<const std::string>> parts;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  // The store's own answer to a request for `request.endpoint`, which takes
  // `method`; `sessionId` is the one its path names, if any.
  Answer dispatch(const RecordedRequest& request, std::string_view sessionId, std::string_view method);
  bool wait_or_stop(std::chrono::milliseconds duration);
  void mark_answered(std::uint64_t arrived);

  ManifestSigner signer_;
  IdSource ids_;
  bool keep_object_bytes_;
  ReleaseBuilder builder_;
  std::unique_ptr<MemoryObjectHost> own_host_;
  ObjectHost* host_;
  const platform::Clock* clock_;
  std::string ca_pem_;
  std::unique_ptr<State> state_;
  mutable std::mutex mutex_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kestrune::testing
