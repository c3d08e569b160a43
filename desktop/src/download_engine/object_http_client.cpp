#include "download_engine/object_http_client.h"

#include <curl/curl.h>

#include "common/large_blocks.h"
#include "common/text.h"
#include "net/easy_pool.h"
#include "net/http_wire.h"

namespace kestrune::download_engine {
namespace {

// curl allocates its receive buffer for each transfer and frees it when the
// transfer ends. Kept below the size from which the process maps a block
// apart, it is taken from the heap again and again, instead of being mapped,
// faulted in and unmapped (a TLB shootdown on every core the process runs on)
// for each object. A TLS record holds at most 16 KiB, so a larger buffer
// would not take in more per read.
constexpr long kReceiveBufferSize = 128 * 1024;
static_assert(kReceiveBufferSize < static_cast<long>(kLargeBlockBytes));

// The state of one request, seen by the curl callbacks.
struct Request {
  Request(ResponseSink& to, const std::atomic<bool>* flag, const HttpTimeouts& timeouts)
      : sink(&to), cancel(flag), deadlines(timeouts.head, timeouts.bodyStall) {}
  ResponseSink* sink;
  const std::atomic<bool>* cancel;
  net::PhaseDeadlines deadlines;
  ResponseHead head;
  bool stopped = false;
  bool cancelled = false;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (request.deadlines.head_done()) return n;  // trailers of a chunked body
  const net::HeadLine line = net::read_head_line(std::string_view(data, n));
  switch (line.kind) {
    case net::HeadLine::Kind::Status:
      request.head = ResponseHead{};
      request.head.status = line.status;
      break;
    case net::HeadLine::Kind::End:
      if (request.head.status >= 200) {
        request.deadlines.head_arrived();
        if (!request.sink->on_head(request.head)) {
          request.stopped = true;
          return 0;
        }
      }
      break;
    case net::HeadLine::Kind::Field:
      request.head.headers[text::ascii_lowercase(line.name)] = std::string(line.value);
      break;
    case net::HeadLine::Kind::Other: break;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (!request.deadlines.head_done() || !request.sink->on_body(data, n)) {
    request.stopped = true;
    return 0;
  }
  request.deadlines.body_moved();
  return n;
}

// Called by curl at least about once a second, also while nothing arrives:
// the place for the cancel flag and the two time limits curl lacks.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& request = *static_cast<Request*>(user);
  if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) {
    request.cancelled = true;
    return 1;
  }
  return request.deadlines.overdue() == net::PhaseDeadlines::Overdue::None ? 0 : 1;
}

bool set_up_handle(const HttpTimeouts& timeouts, CURL* h) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
  set(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
  return ok;
}

}  // namespace

ObjectHttpClient::ObjectHttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {}

ObjectHttpClient::~ObjectHttpClient() = default;

std::shared_ptr<ObjectHttpClient> ObjectHttpClient::create(const net::TransportOptions& transport,
                                                           const HttpTimeouts& timeouts) {
  // Each handle keeps its own connection; TLS sessions and DNS answers are
  // shared.
  auto pool = net::EasyPool::create(transport, {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS},
                                    [timeouts](CURL* handle) { return set_up_handle(timeouts, handle); });
  if (!pool) return nullptr;
  std::shared_ptr<ObjectHttpClient> client(new ObjectHttpClient(timeouts));
  client->pool_ = std::move(*pool);
  return client;
}

HttpOutcome ObjectHttpClient::get(const std::string& url, const std::vector<std::string>& headerLines,
                                  ResponseSink& sink, const std::atomic<bool>* cancel) {
  net::Slist headers;
  for (const auto& line : headerLines) {
    if (!net::slist_append(headers, line)) return HttpOutcome::NoResponse;
  }
  net::Easy handle = pool_->borrow();
  if (!handle) return HttpOutcome::NoResponse;
  CURL* h = handle.get();

  Request request(sink, cancel, timeouts_);
  request.deadlines.start();

  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &request));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &request));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request));
  const CURLcode code = ok ? curl_easy_perform(h) : CURLE_FAILED_INIT;
  // Nothing of this request may outlive it inside the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, "");
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  pool_->give_back(std::move(handle));

  if (request.stopped) return HttpOutcome::StoppedBySink;
  if (request.cancelled) return HttpOutcome::Cancelled;
  if (!request.deadlines.head_done()) return HttpOutcome::NoResponse;
  return code == CURLE_OK ? HttpOutcome::Complete : HttpOutcome::BodyInterrupted;
}

}  // namespace kestrune::download_engine
