/*
 * Runs a local HTTPS server that hands out stored objects against signed, expiring URLs and can
 * spoil chosen responses on request. issue_grant() signs a location, handle() checks it, works out
 * the range, takes the next queued fault and records the outcome in a BodyPlan, and provide() then
 * sends the body chunk by chunk from that plan. The test's thread and the server's workers meet in
 * State, whose mutex guards the objects, faults and counters. Held responses wait on its condition
 * variable until release_stalls() or the destructor lets them go.
 */
#include "support/object_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <thread>

#include "common/text.h"

namespace kestrune::testing {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::string random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("object server: no randomness");
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// How one response is sent.
struct BodyPlan {
  // Shared ownership keeps these bytes alive while the body is sent, even if put_object() replaces
  // the object meanwhile.
  std::shared_ptr<const std::string> object;
  std::uint64_t start = 0;     // object offset of the first body byte
  std::uint64_t declared = 0;  // Content-Length
  std::uint64_t send = 0;      // bytes actually sent before the end or a cut
  std::optional<std::uint64_t> corruptAt;
  bool stall = false;
};

}  // namespace

GrantSigner::GrantSigner() : secret_(random_secret()) {}

GrantSigner::GrantSigner(std::string secret, std::string host, bool signedHeader)
    : secret_(std::move(secret)), host_(std::move(host)), signed_header_(signedHeader) {}

std::string GrantSigner::mac(const std::string& text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// The two signatures cover the same id and expiry but start with a different word, so the header
// value never equals the one in the URL and a client has to send both when the header is switched
// on.
IssuedGrant GrantSigner::sign(const std::string& storageObjectId, std::uint64_t expiresAt) const {
  const std::string expires = std::to_string(expiresAt);
  IssuedGrant grant;
  grant.url = "https://" + host_ + "/objects/" + storageObjectId + "?expires=" + expires +
              "&signature=" + mac("url\n" + storageObjectId + "\n" + expires);
  if (signed_header_) {
    grant.headers.emplace_back(kHeaderName, mac("header\n" + storageObjectId + "\n" + expires));
  }
  return grant;
}

bool GrantSigner::check(const std::string& storageObjectId, const std::string& expires,
                        const std::string& signature, const std::string& headerSignature, bool& expired) const {
  expired = false;
  // The expiry is checked as the text that was signed, before it is parsed. On a bad signature
  // `expired` stays false, which lets handle() tell a wrong signature from a late one.
  if (signature != mac("url\n" + storageObjectId + "\n" + expires)) return false;
  if (signed_header_ && headerSignature != mac("header\n" + storageObjectId + "\n" + expires)) {
    return false;
  }
  std::uint64_t at = 0;
  try {
    at = std::stoull(expires);
  } catch (...) {
    return false;
  }
  // The second named in the grant already counts as expired, so a grant issued for 0 seconds is
  // refused at once.
  expired = at <= now_seconds();
  return true;
}

struct ObjectServer::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // Counts releases instead of holding a flag: a waiter remembers the value it saw and leaves when
  // it changes, so one release frees the responses held at that moment and not those held later.
  std::uint64_t releases = 0;
  std::map<std::string, std::shared_ptr<const std::string>> objects;
  std::map<std::string, std::deque<ObjectFault>> faults;
  std::map<std::string, int> expired_grants;
  std::map<std::string, ObjectStats> stats;
  int total = 0;
  std::uint64_t rate = 0;  // body bytes per second, 0 for no limit
  // One schedule for the whole server, so parallel responses share the rate instead of each having
  // it.
  std::chrono::steady_clock::time_point next_send{};
  int stalled = 0;
  int in_flight = 0;
  GrantSigner signer;
  std::string ca_pem;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;

  // The caller holds the mutex. A positive `times` is counted down and the fault dropped at zero;
  // a negative one never runs out and hides what is queued behind it. With times 2 followed by
  // times 1, two requests get the first fault, the third gets the second and the fourth gets none.
  std::optional<ObjectFault> take_fault(const std::string& id) {
    auto& queue = faults[id];
    while (!queue.empty() && queue.front().times == 0) queue.pop_front();
    if (queue.empty()) return std::nullopt;
    ObjectFault fault = queue.front();
    if (queue.front().times > 0 && --queue.front().times == 0) queue.pop_front();
    return fault;
  }

  void handle(const httplib::Request& req, httplib::Response& res, const std::shared_ptr<State>& self);
  void pace(std::size_t bytes);
  bool provide(const BodyPlan& plan, const std::string& id, std::size_t offset, std::size_t length,
               httplib::DataSink& sink);
};

void ObjectServer::State::handle(const httplib::Request& req, httplib::Response& res,
                                 const std::shared_ptr<State>& self) {
  // The server answers ranges itself here, byte for byte as planned below;
  // the library's own range handling would rewrite them.
  const_cast<httplib::Request&>(req).ranges.clear();
  const std::string id = req.matches[1];
  std::unique_lock lock(mutex);
  const auto found = objects.find(id);
  if (found == objects.end()) {
    res.status = 404;
    res.set_content("no such object", "text/plain");
    return;
  }
  bool expired = false;
  if (!signer.check(id, req.get_param_value("expires"), req.get_param_value("signature"),
                    req.get_header_value(GrantSigner::kHeaderName), expired) ||
      expired) {
    // Refused requests are counted apart: they do not add to `requests` or `total`, record no
    // range and use up no fault.
    ++stats[id].refused;
    res.status = 403;
    res.set_content(expired ? "Request has expired" : "SignatureDoesNotMatch", "text/plain");
    return;
  }
  ObjectStats& st = stats[id];
  ++st.requests;
  ++total;
  const std::string range = req.get_header_value("Range");
  // Kept as sent, one entry per accepted request, and empty when the request had no Range header.
  st.ranges.push_back(range);

  const auto object = found->second;
  const std::uint64_t size = object->size();
  std::uint64_t start = 0;
  std::uint64_t end = size;  // exclusive
  if (!range.empty()) {
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    // One number is enough: for 5000 bytes, "bytes=1000-" leaves `last` at 4999, while
    // "bytes=1000-1999" gives start 1000 and end 2000. An empty object has no valid first byte, so
    // a range on it is answered with 416.
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) < 1 || first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    start = first;
    end = std::min(size, last + 1);
  }

  // Taken only now, so that a request answered with 404, 403 or 416 leaves the queue as it was.
  const auto fault = take_fault(id);
  if (fault && fault->kind == FaultKind::HoldHead) {
    ++stalled;
    wake.notify_all();
    // Waiting gives up the mutex, so other requests are served while this one is held before its
    // status line. After the release it ends with 503 and never counts as in flight.
    const std::uint64_t seen = releases;
    while (!stopping && releases == seen) wake.wait_for(lock, std::chrono::milliseconds(20));
    --stalled;
    res.status = 503;
    return;
  }
  if (fault && fault->kind == FaultKind::Status) {
    res.status = static_cast<int>(fault->status);
    res.set_content("<html>error " + std::to_string(fault->status) + "</html>", "text/html");
    return;
  }
  if (fault && fault->kind == FaultKind::IgnoreRange) {
    start = 0;
    end = size;
  }
  const bool partial = !range.empty() && !(fault && fault->kind == FaultKind::IgnoreRange);
  res.status = partial ? 206 : 200;
  if (partial) {
    // The header then claims a start of 0 while the body still begins at the requested byte: a
    // request for 1000-1999 of 5000 is labelled "bytes 0-1999/5000".
    const std::uint64_t shown = fault && fault->kind == FaultKind::WrongContentRange ? 0 : start;
    res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                        std::to_string(end == 0 ? 0 : end - 1) + "/" + std::to_string(size));
  }

  BodyPlan plan{object, start, end - start, end - start, std::nullopt, false};
  if (fault) {
    switch (fault->kind) {
      // The declared length stays as it was, so the client can see that the body was cut.
      case FaultKind::DropAfter: plan.send = std::min(plan.declared, fault->bytes); break;
      case FaultKind::Stall:
        plan.send = std::min(plan.declared, fault->bytes);
        plan.stall = true;
        break;
      // Here the declared length shrinks as well, so the response is complete as HTTP and only the
      // missing bytes give it away.
      case FaultKind::ShortBody: plan.declared = plan.send = std::min(plan.declared, fault->bytes); break;
      // The surplus comes from the object where the range ended early, and is padding past the
      // object's end.
      case FaultKind::OverlongBody: plan.declared = plan.send = plan.declared + fault->bytes; break;
      // An offset in the object, not in the body, so a range that does not contain it arrives
      // unchanged.
      case FaultKind::CorruptByte: plan.corruptAt = fault->bytes; break;
      default: break;
    }
  }
  // Raised before the body starts and lowered by the release callback below, which runs for bodies
  // that were cut short too.
  ++in_flight;
  lock.unlock();
  res.set_content_provider(
      static_cast<std::size_t>(plan.declared), "application/octet-stream",
      [self, plan, id](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return self->provide(plan, id, offset, length, sink);
      },
      [self](bool) {
        std::lock_guard done(self->mutex);
        --self->in_flight;
      });
}

// Reserves a time slot under the mutex and sleeps outside it, so other requests go on. At
// 1,000,000 bytes per second a 65536-byte chunk moves the next slot 65.536 ms further.
void ObjectServer::State::pace(std::size_t bytes) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mutex);
    if (rate == 0 || stopping) return;
    const auto now = std::chrono::steady_clock::now();
    // Time spent idle is not saved up, so a quiet spell is not followed by a burst above the rate.
    if (next_send < now) next_send = now;
    at = next_send;
    next_send += std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000ULL / rate));
  }
  std::this_thread::sleep_until(at);
}

// The library calls this repeatedly with the body offset reached so far, until the declared length
// is sent or it returns false. Each call sends one chunk at most.
bool ObjectServer::State::provide(const BodyPlan& plan, const std::string& id, std::size_t offset,
                                  std::size_t length, httplib::DataSink& sink) {
  // Reached only when the plan sends less than it declares; otherwise the library stops asking at
  // the declared length.
  if (offset >= plan.send) {
    if (plan.stall) {
      std::unique_lock lock(mutex);
      ++stalled;
      wake.notify_all();
      const std::uint64_t seen = releases;
      while (!stopping && releases == seen) wake.wait_for(lock, std::chrono::milliseconds(20));
      --stalled;
    }
    return false;  // closes the connection
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({kChunk, length, plan.send - offset}));
  std::string chunk(n, 'X');  // bytes past the object's end stay 'X'
  // Body offset to object offset: for a range starting at 1000, body byte 500 is object byte 1500.
  const std::uint64_t from = plan.start + offset;
  if (from < plan.object->size()) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, plan.object->size() - from));
    chunk.replace(0, take, *plan.object, static_cast<std::size_t>(from), take);
  }
  // Changes the byte in the one chunk that contains it. XOR with a nonzero value always gives a
  // different byte, so the digest check has something to find.
  if (plan.corruptAt && *plan.corruptAt >= from && *plan.corruptAt < from + n) {
    chunk[static_cast<std::size_t>(*plan.corruptAt - from)] ^= 0x5A;
  }
  pace(n);
  if (!sink.write(chunk.data(), chunk.size())) return false;
  std::lock_guard lock(mutex);
  // Counted after the write succeeded, padding included.
  stats[id].bytesSent += n;
  return true;
}

ObjectServer::ObjectServer(const TestCertificateAuthority& ca) : state_(std::make_shared<State>()) {
  const auto creds = ca.issue_server(default_test_host_names());
  state_->ca_pem = ca.certificate_pem();
  state_->server = std::make_unique<httplib::SSLServer>(creds.certificate.get(), creds.key.get());
  auto& server = *state_->server;
  // A held or paced response occupies its worker thread, so the pool needs spare ones for the
  // requests a test makes meanwhile.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(10);
  // The server belongs to State, so a shared pointer in its route would form a cycle and State
  // would never be freed.
  std::weak_ptr<State> weak = state_;
  server.Get("/objects/([^/?]+)", [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto self = weak.lock()) self->handle(req, res, self);
  });
  // Binding happens here rather than in the thread, so the port is known and a failure can be
  // thrown before the constructor returns.
  state_->port = server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("object server: cannot bind");
  state_->thread = std::thread([&server] { server.listen_after_bind(); });
}

// The order matters: held handlers must see `stopping` and leave first, since the listening thread
// ends only once its workers have, and join() would otherwise wait for them.
ObjectServer::~ObjectServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->server->stop();
  state_->thread.join();
}

int ObjectServer::port() const { return state_->port; }

std::vector<std::string> ObjectServer::connect_to() const {
  std::vector<std::string> out;
  for (const auto& name : default_test_host_names()) {
    // Grant URLs name no port, hence 443; the entry sends such connections to the local port while
    // the URL and the certificate check keep the host name.
    if (name.starts_with("objects")) out.push_back(name + ":443:127.0.0.1:" + std::to_string(state_->port));
  }
  return out;
}

net::TransportOptions ObjectServer::transport_options() const {
  net::TransportOptions options;
  options.extra_roots_pem = state_->ca_pem;
  options.connect_to = connect_to();
  return options;
}

void ObjectServer::put_object(const std::string& storageObjectId, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->objects[storageObjectId] = std::make_shared<const std::string>(std::move(bytes));
}

IssuedGrant ObjectServer::issue_grant(const std::string& storageObjectId, std::uint64_t expiresInSeconds) {
  std::lock_guard lock(state_->mutex);
  int& expired = state_->expired_grants[storageObjectId];
  if (expired > 0) {
    --expired;
    // Correctly signed but dated one second back, so the server refuses it as expired and not for
    // its signature.
    return state_->signer.sign(storageObjectId, now_seconds() - 1);
  }
  return state_->signer.sign(storageObjectId, now_seconds() + expiresInSeconds);
}

void ObjectServer::add_fault(const std::string& storageObjectId, ObjectFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[storageObjectId].push_back(fault);
}

void ObjectServer::expire_next_grants(const std::string& storageObjectId, int count) {
  std::lock_guard lock(state_->mutex);
  state_->expired_grants[storageObjectId] += count;
}

void ObjectServer::release_stalls() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
  }
  state_->wake.notify_all();
}

bool ObjectServer::wait_for_stall() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t seen = state_->releases;
  // Has no time limit. A release also ends the wait, since it may have freed the held response
  // before this thread woke; the result then says whether one is still held.
  state_->wake.wait(lock, [&] { return state_->stalled > 0 || state_->stopping || state_->releases != seen; });
  return state_->stalled > 0;
}

void ObjectServer::set_rate_limit(std::uint64_t bytesPerSecond) {
  std::lock_guard lock(state_->mutex);
  state_->rate = bytesPerSecond;
}

GrantSigner& ObjectServer::signer() { return state_->signer; }

ObjectStats ObjectServer::stats(const std::string& storageObjectId) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->stats.find(storageObjectId);
  // Looks up without inserting, so an object never requested reads as empty counters.
  return it == state_->stats.end() ? ObjectStats{} : it->second;
}

int ObjectServer::total_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

int ObjectServer::stalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->stalled;
}

// Includes bodies held by a Stall fault, but not requests held by HoldHead, which never get as far
// as a body.
int ObjectServer::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

}  // namespace kestrune::testing
