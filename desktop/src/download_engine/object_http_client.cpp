#include "download_engine/object_http_client.h"

#include <curl/curl.h>

#include <charconv>

#include "net/easy_pool.h"

namespace kestrune {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256 * 1024;

// The state of one request, seen by the curl callbacks.
struct Request {
  ResponseSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  HttpTimeouts timeouts;
  ResponseHead head;
  bool head_complete = false;
  bool stopped = false;
  bool cancelled = false;
  SteadyClock::time_point started;
  SteadyClock::time_point last_body;
};

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (request.head_complete) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    request.head = ResponseHead{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long status = 0;
      const char* first = line.data() + space + 1;
      if (std::from_chars(first, first + 3, status).ec == std::errc()) request.head.status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (request.head.status >= 200) {
      request.head_complete = true;
      request.last_body = SteadyClock::now();
      if (!request.sink->on_head(request.head)) {
        request.stopped = true;
        return 0;
      }
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  request.head.headers[std::move(name)] = std::string(trim_http_space(line.substr(colon + 1)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (!request.head_complete || !request.sink->on_body(data, n)) {
    request.stopped = true;
    return 0;
  }
  request.last_body = SteadyClock::now();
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
  const auto now = SteadyClock::now();
  if (!request.head_complete) return now - request.started > request.timeouts.head ? 1 : 0;
  return now - request.last_body > request.timeouts.bodyStall ? 1 : 0;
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

  Request request;
  request.sink = &sink;
  request.cancel = cancel;
  request.timeouts = timeouts_;
  request.started = SteadyClock::now();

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
  if (!request.head_complete) return HttpOutcome::NoResponse;
  return code == CURLE_OK ? HttpOutcome::Complete : HttpOutcome::BodyInterrupted;
}

}  // namespace kestrune
