#include "support/fake_store.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "download_api/wire.h"
#include "net/http_client.h"
#include "support/typed_values.h"

namespace kestrune::testing {
namespace {

using ojson = nlohmann::ordered_json;

// The member is present even without a code, so a plain refusal reads {"code":null} rather than
// {}.
ojson envelope(std::optional<std::string> code) {
  ojson out = ojson::object();
  if (code) {
    out["code"] = *code;
  } else {
    out["code"] = nullptr;
  }
  return out;
}

// An answer's text as parts sent one after the other. An answer of a large
// release carries one or two manifests of megabytes, which the store writes
// once when the release is published: they go out from where they are kept
// instead of being copied into every answer (fresh memory for each, which
// was most of the store's share of such a call).
class TextParts {
 public:
  TextParts& operator<<(std::string_view text) {
    tail_ += text;
    return *this;
  }
  // The text collected so far has to be closed first, or it would land behind the kept part and
  // break the order of the JSON.
  TextParts& operator<<(std::shared_ptr<const std::string> kept) {
    close_tail();
    parts_.push_back(std::move(kept));
    return *this;
  }
  std::vector<std::shared_ptr<const std::string>> done() && {
    close_tail();
    return std::move(parts_);
  }

 private:
  void close_tail() {
    // An empty tail adds no part, so two kept texts in a row stay neighbours. The exchange leaves
    // tail_ empty for the next run of text.
    if (!tail_.empty()) parts_.push_back(std::make_shared<const std::string>(std::exchange(tail_, {})));
  }
  std::string tail_;
  std::vector<std::shared_ptr<const std::string>> parts_;
};

std::size_t size_of(const std::vector<std::shared_ptr<const std::string>>& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part->size();
  return size;
}

std::string joined(const std::vector<std::shared_ptr<const std::string>>& parts) {
  std::string out;
  out.reserve(size_of(parts));
  for (const auto& part : parts) out += *part;
  return out;
}

// With "ab-12" the styles give "ab-12", "{AB-12}", "urn:uuid:ab-12" and "ab12". The input has to
// be the hyphenated form, since the other styles are derived from it.
std::string styled_id(const std::string& hyphenated, IdStyle style) {
  switch (style) {
    case IdStyle::Hyphenated: return hyphenated;
    case IdStyle::BracedUpper: {
      std::string upper = hyphenated;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return "{" + upper + "}";
    }
    case IdStyle::Urn: return "urn:uuid:" + hyphenated;
    case IdStyle::Simple: {
      std::string simple;
      for (const char c : hyphenated) {
        if (c != '-') simple += c;
      }
      return simple;
    }
  }
  return hyphenated;
}

// UTC whatever the machine's time zone, so 0 gives "1970-01-01T00:00:00Z".
std::string iso_time(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// ------------------------------------------------------------ object host

void MemoryObjectHost::put_object(const std::string& storageObjectId, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[storageObjectId] = std::move(bytes);
}

// The counter makes each URL different even for the same object, and `expires` holds the lifetime
// in seconds, not a point in time. The id is not looked up, so a grant can be issued for an object
// that was never put here.
IssuedGrant MemoryObjectHost::issue_grant(const std::string& storageObjectId, std::uint64_t expiresInSeconds) {
  std::lock_guard lock(mutex_);
  ++grants_;
  return IssuedGrant{"https://objects.kestrune.test/objects/" + storageObjectId +
                         "?grant=" + std::to_string(grants_) + "&expires=" + std::to_string(expiresInSeconds),
                     {}};
}

// Returns a copy made under the lock, so a later put_object of the same id cannot change what the
// caller holds.
std::optional<std::string> MemoryObjectHost::object(const std::string& storageObjectId) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(storageObjectId);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryObjectHost::grants_issued() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

// Header names compare without regard to case, as HTTP requires, and the first match wins. Sizes
// are compared first because std::equal would otherwise read past the end of a shorter name; the
// casts keep tolower defined for bytes above 127.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ state

struct FakeStore::State {
  // `view` is what tests get to see. `content` holds the hash and size that each object must be
  // verified with, and its keys decide which ids belong to the session. `installedAt` stays empty
  // until the first completion.
  struct Session {
    SessionView view;
    std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> content;  // id -> (sha256, size)
    std::string installedAt;
  };
  // Shared by scripts and tampers: a script fills `answer` and leaves `tamper` null, a tamper does
  // the reverse.
  struct Rule {
    std::optional<ScriptedAnswer> answer;
    Tamper tamper;
    int remaining = 1;  // < 0: forever
  };

  // Held by pointer so that a Release keeps its address while the vector grows; publish() hands
  // out references and manifest_texts uses the addresses as keys.
  std::vector<std::unique_ptr<Release>> releases;
  std::string initial_release;
  std::map<std::string, std::string> latest_by_edition;
  std::string upgrade_target;
  bool purchase_complete = false;
  bool purchase_on_handoff = false;
  // Unset means the one default offer derived from upgrade_target; an empty list means that there
  // are no offers at all.
  std::optional<std::vector<download_api::EditionUpgradeOffer>> offers;
  std::string checkout_url = "https://checkout.kestrune.test/upgrade?session=1";
  std::vector<std::string> handoffs;

  std::set<std::string> tokens{std::string(kDefaultToken)};
  IdStyle id_style = IdStyle::Hyphenated;
  std::uint64_t grant_lifetime = 600;
  int authorization_limit = 50;

  std::map<Endpoint, std::deque<Rule>> scripts;
  std::map<Endpoint, std::vector<Rule>> tampers;

  std::vector<RecordedRequest> requests;
  std::uint64_t events = 0;  // arrivals and answers, for the requests' order
  std::vector<std::string> violations;
  std::vector<std::unique_ptr<Session>> sessions;
  // Points into `sessions`, which owns them, so the two have to be cleared together.
  std::map<std::string, Session*> session_by_key;
  std::vector<GrantRecord> grants;

  const Release* find_release(std::string_view id) const {
    for (const auto& r : releases) {
      if (r->id == id) return r.get();
    }
    return nullptr;
  }
  // Compares the id as text, so a client must send it back in the very style it was given.
  Session* find_session(std::string_view id) const {
    for (const auto& s : sessions) {
      if (s->view.id == id) return s.get();
    }
    return nullptr;
  }

  // Finds the session of this key or makes it, so resolving again returns the same id with the
  // progress made so far. A new session lists only the target's objects that the installed release
  // lacks; without an installed release it lists them all.
  Session& session_for(const IdSource& ids, const std::string& key, const std::string& kind, const Release& target,
                       const Release* installed) {
    if (auto it = session_by_key.find(key); it != session_by_key.end()) return *it->second;
    auto session = std::make_unique<Session>();
    session->view.id = styled_id(ids("session:" + key), id_style);
    session->view.kind = kind;
    session->view.releaseId = target.id;
    std::set<std::pair<std::string, std::uint64_t>> installed_content;
    if (installed != nullptr) {
      for (const auto& f : installed->files) installed_content.emplace(f.sha256.hex(), f.sizeBytes);
    }
    for (const auto& object : target.objects) {
      // Matched by content, not by path or id: a file that was merely renamed between the releases
      // has the same hash and size and is not downloaded again.
      if (installed_content.contains({object.sha256, object.sizeBytes})) continue;
      session->view.objects.push_back(object.storageObjectId);
      session->view.totalBytes += object.sizeBytes;
      session->content[object.storageObjectId] = {object.sha256, object.sizeBytes};
    }
    Session* raw = session.get();
    sessions.push_back(std::move(session));
    session_by_key[key] = raw;
    return *raw;
  }

  // Counting is enough because only ids from the session's content enter `verified`, each once. A
  // session with nothing to download (0 of 0) is transferred from the start, as with an update
  // that only removes files.
  static bool transferred(const Session& s) { return s.view.verified.size() == s.view.objects.size(); }

  static download_api::DownloadProgress progress(const Session& s) {
    download_api::DownloadProgress p;
    p.sessionId = session_id(s.view.id);
    p.status = transferred(s) ? download_api::DownloadStatus::Transferred : download_api::DownloadStatus::Active;
    p.verifiedObjects = s.view.verified.size();
    p.verifiedBytes = s.view.verifiedBytes;
    p.totalObjects = s.view.objects.size();
    p.totalBytes = s.view.totalBytes;
    return p;
  }

  // A release manifest's text as the store writes it, made when the release
  // is published and kept: an answer of a large release carries one or two
  // of them, and writing them again for every request was most of the
  // store's work.
  std::map<const Release*, std::shared_ptr<const std::string>> manifest_texts;

  const std::shared_ptr<const std::string>& manifest_text(const Release& release) {
    // The text is written once for each release address, so a change to the manifest after
    // publishing would not show in the answers.
    auto [it, fresh] = manifest_texts.try_emplace(&release);
    if (fresh) it->second = std::make_shared<const std::string>(as_json(release.manifest).dump());
    return it->second;
  }

  // A ResolveWire's text, its members in its order.
  void write_resolution(TextParts& out, const Session& s, const Release& release) {
    const download_api::SessionWire session{s.view.id,
                                            s.view.kind,
                                            transferred(s) ? "TRANSFERRED" : "ACTIVE",
                                            s.view.objects.size(),
                                            s.view.totalBytes,
                                            s.view.verified.size(),
                                            s.view.verifiedBytes};
    std::vector<download_api::ObjectWire> objects;
    objects.reserve(s.view.objects.size());
    for (const auto& id : s.view.objects) {
      const auto& [sha, size] = s.content.at(id);
      std::string state = "PENDING";
      // Verified is tested first because an object normally has an authorization as well and would
      // otherwise be reported as "AUTHORIZED" for ever.
      if (s.view.verified.contains(id)) {
        state = "VERIFIED";
      } else if (s.view.authorizations.contains(id)) {
        state = "AUTHORIZED";
      }
      objects.push_back(download_api::ObjectWire{id, sha, size, state});
    }
    // Comes to three parts: the text up to the manifest, the kept manifest itself, and the objects
    // with the closing brace. The members are written by hand, so their order and commas must
    // follow ResolveWire.
    out << R"({"session":)" << as_json(session).dump() << R"(,"release":)"
        << as_json(download_api::ReleaseWire{release.id, release.editionId, release.version}).dump()
        << R"(,"manifest":)" << manifest_text(release) << R"(,"objects":)" << written_json(objects) << "}";
  }
};

// ------------------------------------------------------------------ server

FakeStore::FakeStore(const TestCertificateAuthority& ca, FakeStoreOptions options)
    : ids_(options.ids ? std::move(options.ids) : random_ids()),
      keep_object_bytes_(options.keep_object_bytes),
      builder_(signer_, ids_),
      own_host_(options.object_host == nullptr ? std::make_unique<MemoryObjectHost>() : nullptr),
      host_(options.object_host != nullptr ? options.object_host : own_host_.get()),
      clock_(options.clock != nullptr ? options.clock : &platform::system_clock()),
      ca_pem_(ca.certificate_pem()),
      state_(std::make_unique<State>()) {
  // The certificate names the same hosts that transport_options() maps to this server, so a client
  // checks TLS as usual and needs only the test authority as an extra root.
  const ServerCredentials creds = ca.issue_server(default_test_host_names());
  server_ = std::make_unique<httplib::SSLServer>(creds.certificate.get(), creds.key.get());
  if (!server_->is_valid()) throw std::runtime_error("fake store: TLS server cannot start");
  // httplib closes a kept-alive connection after a set number of requests; a high number lets a
  // long test stay on one connection.
  server_->set_keep_alive_max_count(1000);
  // Answers leave in several writes; without this, Nagle and delayed
  // acknowledgements add tens of milliseconds to every exchange.
  server_->set_tcp_nodelay(true);
  // Scripted stalls hold a worker each until the store stops.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // One handler takes each of these methods and any path, so that a wrong method or address
  // reaches dispatch() and is noted as a violation instead of being answered by httplib itself.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // Port 0 asks the system for a free port. A fixed port lets a store come up again at the same
  // address, and a failed bind becomes -1 so that one check covers both ways.
  if (options.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  // Thrown before the thread starts; destroying a running std::thread member during unwinding
  // would end the process.
  if (port_ <= 0) throw std::runtime_error("fake store: cannot bind 127.0.0.1");
  // Lets the wait below end when listening fails at once and is_running() never turns true. It is
  // shared so that the thread holds its own reference to it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, finished] {
    server_->listen_after_bind();
    *finished = true;
  });
  // stop() does nothing to a server that is not running yet, and its
  // listener would then wait in accept() for ever.
  while (!server_->is_running() && !*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag and the wake-up must come before stop() and join(): the server waits for its workers,
// and one in a scripted delay of 60 s would hold the destructor that long, a stalled body until
// its client left.
FakeStore::~FakeStore() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

// True when the full time has passed, false as soon as the store is stopping. The predicate also
// covers a stop that was flagged before the wait began.
bool FakeStore::wait_or_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

std::string FakeStore::base_url() const { return "https://" + std::string(kApiHost) + std::string(kApiBasePath); }

void FakeStore::map_host(net::TransportOptions& options, std::string_view host, int port) {
  const std::string prefix = std::string(host) + ":443:";
  std::erase_if(options.connect_to, [&](const std::string& entry) { return entry.starts_with(prefix); });
  options.connect_to.push_back(prefix + "127.0.0.1:" + std::to_string(port));
}

net::TransportOptions FakeStore::transport_options() const {
  net::TransportOptions options;
  options.extra_roots_pem = ca_pem_;
  for (const auto& host : default_test_host_names()) {
    // Other names on the certificate get no mapping.
    if (host.ends_with(".kestrune.test")) map_host(options, host, port_);
  }
  return options;
}

// --------------------------------------------------------------- releases

const Release& FakeStore::publish(Release release) {
  // The host gets the objects before the release is visible under mutex_, so no grant can be
  // issued for a release whose bytes are still missing.
  for (auto& object : release.objects) {
    if (keep_object_bytes_) {
      host_->put_object(object.storageObjectId, object.bytes);
    } else {
      host_->put_object(object.storageObjectId, std::move(object.bytes));
      // A moved-from string has no specified content, so it is cleared; the stored release then
      // has empty object bytes and tests must read them from the host.
      object.bytes.clear();
    }
  }
  std::lock_guard lock(mutex_);
  auto& stored = state_->releases.emplace_back(std::make_unique<Release>(std::move(release)));
  // Written now, so that the first request for a large release does not pay for it.
  state_->manifest_text(*stored);
  // The first release published stays the initial one until set_initial_release() changes it,
  // while the latest of an edition is simply the last published, whatever its version. After 1.0
  // and then 1.1 of one edition, a first download gets 1.0 and an update from it finds 1.1.
  if (state_->initial_release.empty()) state_->initial_release = stored->id;
  state_->latest_by_edition[stored->editionId] = stored->id;
  return *stored;
}

const Release& FakeStore::publish_files(const std::vector<std::pair<std::string, std::string>>& files,
                                        ReleaseOptions options) {
  return publish(builder_.build(files, std::move(options)));
}

const Release& FakeStore::publish_files(std::vector<std::pair<std::string, std::string>>&& files,
                                        ReleaseOptions options) {
  return publish(builder_.build(std::move(files), std::move(options)));
}

const Release* FakeStore::release(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return state_->find_release(id);
}

// The id is not checked here; one that was never published makes Resolve answer 404.
void FakeStore::set_initial_release(std::string_view releaseId) {
  std::lock_guard lock(mutex_);
  state_->initial_release = std::string(releaseId);
}

void FakeStore::set_upgrade_target(std::string_view releaseId) {
  std::lock_guard lock(mutex_);
  state_->upgrade_target = std::string(releaseId);
}

void FakeStore::mark_purchase_complete() {
  std::lock_guard lock(mutex_);
  state_->purchase_complete = true;
}

void FakeStore::set_purchase_on_handoff(bool on) {
  std::lock_guard lock(mutex_);
  state_->purchase_on_handoff = on;
}

// Replaces the default offer in both Offers and Handoff, so an empty list also makes each handoff
// answer 404.
void FakeStore::set_offers(std::vector<download_api::EditionUpgradeOffer> offers) {
  std::lock_guard lock(mutex_);
  state_->offers = std::move(offers);
}

void FakeStore::set_checkout_url(std::string url) {
  std::lock_guard lock(mutex_);
  state_->checkout_url = std::move(url);
}

std::vector<std::string> FakeStore::handoff_offer_ids() const {
  std::lock_guard lock(mutex_);
  return state_->handoffs;
}

// Replaces the whole set, the default token included. An empty set refuses all tokens with 401,
// which does not count as a protocol violation.
void FakeStore::set_access_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(mutex_);
  state_->tokens = std::move(tokens);
}

// Applies to sessions made from now on; existing ones keep the id they were given.
void FakeStore::set_id_style(IdStyle style) {
  std::lock_guard lock(mutex_);
  state_->id_style = style;
}

void FakeStore::set_grant_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  state_->grant_lifetime = seconds;
}

void FakeStore::set_authorization_limit(int limit) {
  std::lock_guard lock(mutex_);
  state_->authorization_limit = limit;
}

// Scripts of an endpoint form a queue and only the front one answers, so a negative count keeps
// those behind it waiting until clear_scripts().
void FakeStore::script(Endpoint endpoint, ScriptedAnswer answer, int times) {
  std::lock_guard lock(mutex_);
  state_->scripts[endpoint].push_back(State::Rule{std::move(answer), nullptr, times});
}

// Unlike scripts, all the tampers of an endpoint act on the same answer, in the order they were
// added.
void FakeStore::tamper(Endpoint endpoint, Tamper tamper, int times) {
  std::lock_guard lock(mutex_);
  state_->tampers[endpoint].push_back(State::Rule{std::nullopt, std::move(tamper), times});
}

void FakeStore::clear_scripts() {
  std::lock_guard lock(mutex_);
  state_->scripts.clear();
  state_->tampers.clear();
}

std::vector<RecordedRequest> FakeStore::requests() const {
  std::lock_guard lock(mutex_);
  return state_->requests;
}

std::vector<RecordedRequest> FakeStore::requests(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t FakeStore::request_count() const {
  std::lock_guard lock(mutex_);
  return state_->requests.size();
}

// The event counter is left running, so requests recorded later still sort after copies taken
// earlier. Violations go as well.
void FakeStore::clear_requests() {
  std::lock_guard lock(mutex_);
  state_->requests.clear();
  state_->violations.clear();
}

std::vector<std::string> FakeStore::protocol_violations() const {
  std::lock_guard lock(mutex_);
  return state_->violations;
}

// Keeps only what cannot be derived: objects, sizes and the verified byte count are worked out
// again from the releases on restoring. Issued grants are not saved.
std::string FakeStore::save_sessions() const {
  std::lock_guard lock(mutex_);
  ojson out = ojson::array();
  for (const auto& [key, session] : state_->session_by_key) {
    ojson s = ojson::object();
    s["key"] = key;
    s["id"] = session->view.id;
    s["verified"] = session->view.verified;
    s["authorizations"] = session->view.authorizations;
    s["completed"] = session->view.completed;
    s["installedAt"] = session->installedAt;
    out.push_back(std::move(s));
  }
  return out.dump();
}

void FakeStore::restore_sessions(std::string_view document) {
  // Parsed without exceptions: broken text gives a discarded value, which is not an array, and
  // nothing is restored.
  const ojson saved = ojson::parse(document, nullptr, false);
  if (!saved.is_array()) return;
  std::lock_guard lock(mutex_);
  State& st = *state_;
  for (const auto& s : saved) {
    if (!s.is_object() || !s.contains("key")) continue;
    // "INITIAL:<release>" or "<KIND>:<installed release>:<target release>".
    const std::string key = s["key"];
    // For "UPDATE:r1:r2" the colons are at 6 and 9, which gives kind "UPDATE", installed "r1" and
    // target "r2"; "INITIAL:r1" has no second colon. This relies on release ids without colons.
    const std::size_t first = key.find(':');
    const std::size_t second = key.find(':', first + 1);
    const std::string kind = key.substr(0, first);
    const Release* installed = nullptr;
    const Release* target = nullptr;
    if (second == std::string::npos) {
      target = st.find_release(key.substr(first + 1));
    } else {
      installed = st.find_release(key.substr(first + 1, second - first - 1));
      target = st.find_release(key.substr(second + 1));
      // Without the installed release the set of objects to download cannot be worked out, so the
      // session is left out, as it is below for an unknown target.
      if (installed == nullptr) continue;
    }
    if (target == nullptr) continue;
    State::Session& session = st.session_for(ids_, key, kind, *target, installed);
    // The client still holds the old id, and a random id source would have made a different one
    // just now.
    session.view.id = s.value("id", session.view.id);
    for (const auto& id : s.value("verified", std::vector<std::string>{})) {
      const auto content = session.content.find(id);
      // An id that the releases as published now do not call for is dropped, since counting it
      // would upset the comparison in transferred().
      if (content == session.content.end()) continue;
      if (session.view.verified.insert(id).second) session.view.verifiedBytes += content->second.second;
    }
    // Carried over so that the authorization limit goes on counting across a restart of the store.
    session.view.authorizations = s.value("authorizations", std::map<std::string, int>{});
    session.view.completed = s.value("completed", false);
    session.installedAt = s.value("installedAt", std::string());
  }
}

// Releases, tokens and the purchase stay. Old session ids then answer 404, and the next resolution
// starts a session with no progress.
void FakeStore::forget_sessions() {
  std::lock_guard lock(mutex_);
  state_->session_by_key.clear();
  state_->sessions.clear();
  state_->grants.clear();
}

std::optional<SessionView> FakeStore::session(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto* s = state_->find_session(id);
  if (s == nullptr) return std::nullopt;
  return s->view;
}

std::vector<SessionView> FakeStore::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionView> out;
  for (const auto& s : state_->sessions) out.push_back(s->view);
  return out;
}

std::vector<GrantRecord> FakeStore::grants() const {
  std::lock_guard lock(mutex_);
  return state_->grants;
}

// --------------------------------------------------------------- requests

namespace {

struct Route {
  Endpoint endpoint = Endpoint::Unknown;
  std::string session_id;
  const char* method = "POST";
};

// Matches exactly, the trailing slash of the offers and handoffs paths included. The fixed paths
// come first; what is left must be "downloads/<id>/<action>", so "downloads/abc/verifications"
// gives id "abc" and an empty id is refused. The default Route stands for an unknown endpoint.
Route route(std::string_view path) {
  const std::string base = std::string(FakeStore::kApiBasePath) + "/";
  if (!path.starts_with(base)) return {};
  path.remove_prefix(base.size());
  if (path == "downloads/resolve") return {Endpoint::Resolve, {}, "POST"};
  if (path == "downloads/updates/resolve") return {Endpoint::ResolveUpdate, {}, "POST"};
  if (path == "upgrades/download/resolve") return {Endpoint::ResolveUpgrade, {}, "POST"};
  if (path == "upgrades/offers/") return {Endpoint::Offers, {}, "GET"};
  if (path == "upgrades/handoffs/") return {Endpoint::Handoff, {}, "POST"};
  constexpr std::string_view kDownloads = "downloads/";
  if (!path.starts_with(kDownloads)) return {};
  path.remove_prefix(kDownloads.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::string id(path.substr(0, slash));
  const std::string_view tail = path.substr(slash);
  if (tail == "/authorizations") return {Endpoint::Authorize, id, "POST"};
  if (tail == "/verifications") return {Endpoint::Verify, id, "POST"};
  if (tail == "/installations/complete") return {Endpoint::Complete, id, "POST"};
  return {};
}

// The body must be exactly the compact JSON of its record.
template <typename T>
std::optional<T> read_exact(const std::string& body) {
  auto record = json::read<T>(body);
  if (!record) return std::nullopt;
  // Writing the record back and comparing the text catches whatever reading may tolerate, such as
  // blanks or members in another order.
  if (json::write(*record) != body) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// Runs on httplib's worker threads, several at a time. The mutex is held only for short steps and
// inside dispatch(), never while a delay or a stalled body is waiting, so other requests go on
// meanwhile.
void FakeStore::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.target = req.target;
  recorded.path = req.path;
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = req.body;
  recorded.remote_port = req.remote_port;
  const Route r = route(req.path);
  recorded.endpoint = r.endpoint;

  std::optional<ScriptedAnswer> scripted;
  std::vector<Tamper> tampers;
  {
    std::lock_guard lock(mutex_);
    // Arrivals and answers draw from one counter, so overlap can be read from the numbers: two
    // requests in turn get 1-2 and 3-4, while two at once arrive as 1 and 2 and are answered as 3
    // and 4.
    recorded.arrived = ++state_->events;
    state_->requests.push_back(recorded);
    if (auto it = state_->scripts.find(r.endpoint); it != state_->scripts.end() && !it->second.empty()) {
      State::Rule& rule = it->second.front();
      scripted = rule.answer;
      // The script was copied out above, because popping destroys the rule. With a count of 2 the
      // second request takes it to 0 and removes it.
      if (rule.remaining > 0 && --rule.remaining == 0) it->second.pop_front();
    }
    if (auto it = state_->tampers.find(r.endpoint); it != state_->tampers.end()) {
      for (auto& rule : it->second) {
        // Counted down for each request that arrives, even one whose answer is then wholly
        // scripted and not tampered with.
        if (rule.remaining != 0) tampers.push_back(rule.tamper);
        if (rule.remaining > 0) --rule.remaining;
      }
      std::erase_if(it->second, [](const State::Rule& rule) { return rule.remaining == 0; });
    }
  }
  // However the handler ends, its answer is ready to go out then.
  struct Answered {
    FakeStore& store;
    std::uint64_t arrived;
    // Runs on each return path, before httplib sends the answer. A request that a client makes
    // after reading this answer therefore has a higher arrival number than this stamp.
    ~Answered() { store.mark_answered(arrived); }
  } const answered{*this, recorded.arrived};

  Answer answer;
  // A script with a body or a failing status replaces the answer, and dispatch() is not run: no
  // token is checked and no session changes. A 200 without a body lets the real answer through and
  // adds only its headers, delay or stall.
  if (scripted && (scripted->body || !net::is_success_status(scripted->status))) {
    answer.status = scripted->status;
    answer.body = scripted->body.value_or("");
    answer.content_type = scripted->content_type;
  } else {
    answer = dispatch(recorded, r.session_id, r.method);
    // An answer that a test changes or stalls is written whole first.
    if (!answer.parts.empty() && (!tampers.empty() || (scripted && scripted->stall_body))) {
      answer.body = joined(std::exchange(answer.parts, {}));
    }
    if (!tampers.empty() && !answer.body.empty()) {
      // Refusals are JSON too, so tampers also see those and must cope with a document that has
      // only a code.
      ojson doc = ojson::parse(answer.body);
      for (const auto& t : tampers) t(doc);
      answer.body = doc.dump();
    }
  }
  if (scripted) {
    for (const auto& h : scripted->headers) answer.headers.push_back(h);
    // The wait comes after dispatch(), so the call has already taken effect in the store even if
    // the client gives up before the answer arrives.
    if (scripted->delay.count() > 0 && !wait_or_stop(scripted->delay)) {
      res.status = 503;
      return;
    }
  }

  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (scripted && scripted->stall_body) {
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // Half of the body is sent first, and a body of 0 or 1 bytes would have no half to send.
    if (body->size() < 2) body->append(16, ' ');
    // The full length is announced but only half is sent: of 100 bytes the client gets 50 and then
    // waits. Returning false makes httplib drop the connection, so the answer is never completed.
    res.set_content_provider(body->size(), answer.content_type,
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               }
                               // Hold the connection until the store stops; the client gives up first.
                               while (wait_or_stop(std::chrono::milliseconds(100))) {
                                 if (!sink.is_writable()) return false;
                               }
                               return false;
                             });
    return;
  }
  if (!answer.parts.empty()) {
    // Shared because httplib calls the provider after this function has returned; it also keeps
    // the manifests' text alive until the last byte is out.
    auto parts = std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(std::move(answer.parts));
    // set_header adds a header and does not replace one, so a Content-Type from the script would
    // otherwise be sent beside this one.
    res.headers.erase("Content-Type");
    res.set_content_provider(size_of(*parts), answer.content_type,
                             [parts](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The rest of the part that holds `offset`.
                               for (const auto& part : *parts) {
                                 // httplib asks again with a higher offset until the length is
                                 // reached. With parts of 100, 5000 and 40 bytes, offset 100 skips
                                 // the first part and sends the second whole; offset 5100 sends
                                 // the third.
                                 if (offset < part->size()) {
                                   return sink.write(part->data() + offset, part->size() - offset);
                                 }
                                 offset -= part->size();
                               }
                               return false;
                             });
    return;
  }
  if (!answer.body.empty() || !answer.content_type.empty()) {
    // What set_content does, without copying a body of megabytes.
    res.body = std::move(answer.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", answer.content_type);
  }
}

void FakeStore::mark_answered(std::uint64_t arrived) {
  std::lock_guard lock(mutex_);
  // Searched from the end, where recent requests are. Nothing is found when clear_requests() ran
  // in between, and the stamp is dropped.
  for (auto it = state_->requests.rbegin(); it != state_->requests.rend(); ++it) {
    if (it->arrived != arrived) continue;
    it->answered = ++state_->events;
    return;
  }
}

// Holds mutex_ from the first check to the last change, so concurrent calls see each other's
// effects whole. The object host is called under this lock and must not call back into the store.
FakeStore::Answer FakeStore::dispatch(const RecordedRequest& request, std::string_view sessionId,
                                      std::string_view method) {
  std::lock_guard lock(mutex_);
  State& st = *state_;
  const Endpoint endpoint = request.endpoint;
  auto text_answer = [](int status, std::string body) {
    return Answer{status, std::move(body), "application/json", {}, {}};
  };
  auto json_answer = [&](int status, const ojson& body) { return text_answer(status, body.dump()); };
  auto parts_answer = [](TextParts text) {
    return Answer{200, {}, "application/json", {}, std::move(text).done()};
  };
  // For requests that break the protocol, which tests find through protocol_violations(). Refusals
  // that a correct client can meet, such as an expired token, use json_answer and leave no entry.
  auto violation = [&](int status, const std::string& reason) {
    st.violations.push_back(request.method + " " + request.target + ": " + reason);
    return json_answer(status, envelope(std::nullopt));
  };

  // Checks run in a fixed order: endpoint, method, token, content type, then session and body. A
  // request with several things wrong is answered for the first of them.
  if (endpoint == Endpoint::Unknown) return violation(404, "no such endpoint");
  if (request.method != method) return violation(405, "method " + request.method);

  // Bearer token.
  const auto authorization = request.header("Authorization");
  // The server drops trailing blanks, so an empty token arrives as "Bearer".
  if (!authorization || (*authorization != "Bearer" && !authorization->starts_with("Bearer "))) {
    return violation(401, "no bearer token");
  }
  // "Bearer " is 7 characters, so both "Bearer" and "Bearer " give the empty token, which passes
  // only if a test put it in the set.
  const std::string token = authorization->size() > 7 ? authorization->substr(7) : "";
  if (!st.tokens.contains(token)) return json_answer(401, envelope(std::nullopt));

  // Content type and body shape.
  const bool has_body = endpoint != Endpoint::Resolve && endpoint != Endpoint::Offers;
  const auto content_type = request.header("Content-Type");
  // A missing header compares unequal as well, so it is refused in the same way as a wrong one.
  if (has_body && content_type != "application/json") return violation(415, "content type");
  if (!has_body && (content_type || !request.body.empty())) return violation(400, "unexpected body");

  switch (endpoint) {
    case Endpoint::Resolve: {
      const Release* release = st.find_release(st.initial_release);
      if (release == nullptr) return json_answer(404, envelope("DOWNLOAD_RELEASE_UNAVAILABLE"));
      auto& session = st.session_for(ids_, "INITIAL:" + release->id, "INITIAL", *release, nullptr);
      TextParts text;
      st.write_resolution(text, session, *release);
      return parts_answer(std::move(text));
    }

    case Endpoint::ResolveUpdate:
    case Endpoint::ResolveUpgrade: {
      auto body = read_exact<download_api::UpdateResolutionRequest>(request.body);
      if (!body) return violation(400, "body");
      const Release* installed = st.find_release(body->installedReleaseId);
      if (installed == nullptr) return json_answer(404, envelope("DOWNLOAD_RELEASE_UNAVAILABLE"));
      // The client proves which manifest it has installed; with another hash the difference
      // between the releases would be computed from files it may not have.
      if (installed->manifest.sha256 != body->installedManifestSha256) {
        return json_answer(409, envelope(std::nullopt));
      }
      const Release* target = nullptr;
      std::string kind;
      if (endpoint == Endpoint::ResolveUpdate) {
        kind = "UPDATE";
        target = st.find_release(st.latest_by_edition[installed->editionId]);
        // Being on the latest release is a normal answer with status 200, and no session is made
        // for it.
        if (target == nullptr || target->id == installed->id) {
          ojson answer = ojson::object();
          answer["status"] = "UP_TO_DATE";
          answer["release"] = as_json(
              download_api::ReleaseWire{installed->id, installed->editionId, installed->version});
          return json_answer(200, answer);
        }
      } else {
        kind = "UPGRADE";
        target = st.find_release(st.upgrade_target);
        if (target == nullptr) return json_answer(403, envelope("DOWNLOAD_ENTITLEMENT_UNAVAILABLE"));
        // The purchase is looked at only once a target is set: no target is a refusal with 403, an
        // unpaid one is 200 with "PENDING", which the client can ask about again.
        if (!st.purchase_complete) {
          ojson answer = ojson::object();
          answer["status"] = "PENDING";
          return json_answer(200, answer);
        }
      }
      // The key names both releases because the objects to fetch depend on both: going to r3 from
      // r1 and from r2 are separate sessions.
      auto& session = st.session_for(ids_, kind + ":" + installed->id + ":" + target->id, kind, *target, installed);
      // An available change: its status, an UpdateSourceWire and a ResolveWire,
      // members in their order.
      TextParts text;
      // The whole answer comes to five parts: text, the installed manifest, text, the target's
      // manifest, and the rest. The two braces opened here are closed by the text behind the
      // manifest and by the last "}".
      text << R"({"status":"AVAILABLE","source":{"releaseId":)" << ojson(installed->id).dump() << R"(,"manifest":)"
           << st.manifest_text(*installed) << R"(},"download":)";
      st.write_resolution(text, session, *target);
      text << "}";
      return parts_answer(std::move(text));
    }

    case Endpoint::Authorize: {
      auto* session = st.find_session(sessionId);
      if (session == nullptr) return json_answer(404, envelope(std::nullopt));
      auto body = read_exact<download_api::AuthorizationRequest>(request.body);
      if (!body || body->storageObjectIds.empty() || body->storageObjectIds.size() > 25) {
        return violation(400, "body");
      }
      // All ids are checked before any count is raised or grant issued, so a refused batch uses up
      // none of the limit.
      for (const auto& id : body->storageObjectIds) {
        if (!session->content.contains(id)) return violation(409, "object not in session: " + id);
        const int count = session->view.authorizations[id];
        // With a limit of 50, an object authorized 49 times passes and reaches 50; the next
        // request would make it 51 and gets 429.
        if (count + 1 > st.authorization_limit) {
          return json_answer(429, envelope("DOWNLOAD_RENEWAL_LIMIT_REACHED"));
        }
      }
      download_api::AuthorizationResponse answer;
      answer.transfers.reserve(body->storageObjectIds.size());
      // Read once, so the grants of one batch share the same start and end.
      const std::uint64_t now = clock_->unix_seconds();
      for (const auto& id : body->storageObjectIds) {
        const int count = ++session->view.authorizations[id];
        const IssuedGrant grant = host_->issue_grant(id, st.grant_lifetime);
        // The record keeps absolute times while the client gets the lifetime: at 1000 with 600 s,
        // the record ends at 1600 and the answer says 600.
        st.grants.push_back(GrantRecord{session->view.id, id, count, now, now + st.grant_lifetime});
        download_api::TransferWire t;
        t.storageObjectId = id;
        const auto& [sha256, size] = session->content.at(id);
        t.sha256 = sha256;
        t.sizeBytes = size;
        // The wire fields hold one byte, so a count of 300, possible under a raised limit, is sent
        // as 255 instead of wrapping to 44. The first authorization is not a renewal, hence the
        // count less one.
        t.authorizationCount = static_cast<std::uint8_t>(std::min(count, 255));
        t.renewalCount = static_cast<std::uint8_t>(std::min(count - 1, 255));
        t.expiresInSeconds = st.grant_lifetime;
        t.download.url = grant.url;
        t.download.headers.entries = grant.headers;
        answer.transfers.push_back(std::move(t));
      }
      return text_answer(200, written_json(answer));
    }

    case Endpoint::Verify: {
      auto* session = st.find_session(sessionId);
      if (session == nullptr) return json_answer(404, envelope(std::nullopt));
      auto body = read_exact<download_api::VerificationRequest>(request.body);
      if (!body || body->objects.empty() || body->objects.size() > 25) return violation(400, "body");
      // One object with a wrong hash or size refuses the whole batch before any is counted. No
      // earlier authorization is asked for.
      for (const auto& ref : body->objects) {
        auto it = session->content.find(ref.storageObjectId.str());
        if (it == session->content.end() || it->second.first != ref.sha256.hex() ||
            it->second.second != ref.sizeBytes) {
          return violation(409, "object does not match the session: " + ref.storageObjectId.str());
        }
      }
      for (const auto& ref : body->objects) {
        // Verifying an object again is accepted but adds no bytes, so a client may repeat a call
        // whose answer it lost.
        if (session->view.verified.insert(ref.storageObjectId.str()).second) {
          session->view.verifiedBytes += ref.sizeBytes;
        }
      }
      return text_answer(200, written_json(State::progress(*session)));
    }

    case Endpoint::Complete: {
      auto* session = st.find_session(sessionId);
      if (session == nullptr) return json_answer(404, envelope(std::nullopt));
      auto body = read_exact<download_api::InstallationCompletionRequest>(request.body);
      if (!body) return violation(400, "body");
      const Release* release = st.find_release(session->view.releaseId);
      if (release == nullptr || release->manifest.sha256 != body->manifestSha256) {
        return json_answer(409, envelope(std::nullopt));
      }
      // Completion is accepted only when every object of the session has been verified.
      if (!State::transferred(*session)) return json_answer(409, envelope(std::nullopt));
      // A repeated completion succeeds and returns the time of the first one.
      if (!session->view.completed) {
        session->view.completed = true;
        session->installedAt = iso_time(clock_->unix_seconds());
      }
      return json_answer(
          200, as_json(download_api::InstallationCompletion{
                   session_id(session->view.id), download_api::CompletionStatus::Completed, session->installedAt}));
    }

    case Endpoint::Offers: {
      const std::size_t q = request.target.find('?');
      const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
      const std::size_t amp = query.find('&');
      // Exactly two parameters in this order. In "regionCode=ES&currencyCode=EUR" the "&" is at
      // 13, so the region starts at 11 and the currency at 27. The values are taken as sent,
      // without percent-decoding.
      if (!query.starts_with("regionCode=") || amp == std::string::npos ||
          query.compare(amp + 1, 13, "currencyCode=") != 0 || query.find('&', amp + 1) != std::string::npos) {
        return violation(400, "query");
      }
      const std::string region = query.substr(11, amp - 11);
      const std::string currency = query.substr(amp + 14);
      std::vector<download_api::EditionUpgradeOffer> offers;
      if (st.offers) {
        // Offers set by a test go out unchanged, whatever region and currency were asked for; the
        // default offer below repeats the ones in the query.
        offers = *st.offers;
      } else if (const Release* target = st.find_release(st.upgrade_target)) {
        offers.push_back(download_api::EditionUpgradeOffer{std::string(kDefaultOfferId), target->editionId,
                                                           "Edición Deluxe", 150000, currency, region});
      }
      ojson answer = ojson::object();
      answer["offers"] = as_json(offers);
      return json_answer(200, answer);
    }

    case Endpoint::Handoff: {
      auto body = read_exact<download_api::HandoffRequest>(request.body);
      if (!body) return violation(400, "body");
      bool known = false;
      if (st.offers) {
        for (const auto& o : *st.offers) known = known || o.offerId == body->offerId;
      } else {
        // The default offer can be handed off only once an upgrade target is set.
        known = !st.upgrade_target.empty() && body->offerId == kDefaultOfferId;
      }
      if (!known) return json_answer(404, envelope(std::nullopt));
      st.handoffs.push_back(body->offerId);
      // Stands in for a customer who pays at once: the next upgrade resolution then finds the
      // purchase complete instead of answering "PENDING".
      if (st.purchase_on_handoff) st.purchase_complete = true;
      return json_answer(200, as_json(download_api::HandoffWire{st.checkout_url}));
    }

    case Endpoint::Unknown: break;
  }
  return violation(404, "no such endpoint");
}

}  // namespace kestrune::testing
