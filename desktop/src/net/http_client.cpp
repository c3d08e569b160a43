#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/large_blocks.h"
#include "net/easy_pool.h"

namespace kestrune::net {
namespace {

// What the callbacks of one transfer share.
struct Transfer {
  explicit Transfer(const HttpClientConfig& settings)
      : config(&settings), deadlines(settings.head_timeout, settings.body_timeout) {}
  const HttpClientConfig* config;
  bool read_error_body = false;
  BlockStream* body_stream = nullptr;
  PhaseDeadlines deadlines;
  PhaseDeadlines::Overdue expired = PhaseDeadlines::Overdue::None;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string block;  // the block being filled, for the body stream
  std::size_t received = 0;
  std::size_t cap = 0;
  bool stopped_after_head = false;
  bool over_cap = false;
};

// Room for the body as long as its head announces, within the cap, so that
// a large answer is not copied again and again as it grows.
void reserve_announced_body(Transfer& t) {
  for (const auto& [name, value] : t.headers) {
    constexpr std::string_view kLength = "content-length";
    const auto same = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; };
    if (!std::equal(name.begin(), name.end(), kLength.begin(), kLength.end(), same)) continue;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) t.body.reserve(std::min(length, t.cap));
    return;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const HeadLine line = read_head_line(std::string_view(data, n));
  switch (line.kind) {
    case HeadLine::Kind::Status:
      // A new status line: an interim (1xx) answer's headers are forgotten.
      t.headers.clear();
      t.status = line.status;
      break;
    case HeadLine::Kind::End:
      if (t.status >= 200) {
        t.deadlines.head_arrived();
        const bool ok = is_success_status(t.status);
        t.cap = ok ? t.config->max_body_bytes : t.config->max_error_body_bytes;
        if (!ok && !t.read_error_body) {
          t.stopped_after_head = true;
          return 0;  // the body is not wanted: drop the connection here
        }
        if (!(t.body_stream != nullptr && ok)) reserve_announced_body(t);
      }
      break;
    case HeadLine::Kind::Field: t.headers.emplace_back(std::string(line.name), std::string(line.value)); break;
    case HeadLine::Kind::Other: break;
  }
  return n;
}

// Fills the block being filled, each block's room reserved once, and hands
// each full block to the stream. The room is as large as the smallest block
// the process maps apart (kLargeBlockBytes), though a block holds less: each
// block read and let go is handed back to the system at once, instead of
// staying resident in the heap while the rest of a long answer is read, and
// the room beyond what a block holds is never touched.
void stream_body(Transfer& t, std::string_view data) {
  constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
  while (!data.empty()) {
    if (t.block.capacity() < kLargeBlockBytes) t.block.reserve(kLargeBlockBytes);
    const std::size_t n = std::min(data.size(), kBlockBytes - t.block.size());
    t.block.append(data.substr(0, n));
    data.remove_prefix(n);
    if (t.block.size() == kBlockBytes) t.body_stream->push(std::exchange(t.block, {}));
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.received + n > t.cap) {
    t.over_cap = true;
    return 0;
  }
  t.received += n;
  if (t.body_stream != nullptr && is_success_status(t.status)) {
    stream_body(t, std::string_view(data, n));
  } else {
    t.body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  t.expired = t.deadlines.overdue();
  return t.expired == PhaseDeadlines::Overdue::None ? 0 : 1;
}

bool set_up_handle(const HttpClientConfig& config, CURL* h) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  if (config.https_only) set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  // The connection cache is shared by every handle of the pool; curl's
  // default bound (5) would close connections that callers on other threads
  // are about to reuse.
  set(curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L));
  const auto connect = config.connect_timeout.value_or(config.head_timeout);
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count())));
  // The phases are bounded by the progress callback; this is only a backstop.
  const auto total = config.head_timeout + config.body_timeout + std::chrono::seconds(1);
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  return ok;
}

// The request's header lines. curl would send a CR or LF in a header as it
// stands, splitting the request; such a value never leaves the program.
std::expected<Slist, HttpError> header_list(const HttpRequest& request) {
  Slist headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return std::unexpected(HttpError{"invalid header name"});
    if (!is_valid_header_value(value)) {
      return std::unexpected(HttpError{"header `" + name + "` holds a character a header may not hold"});
    }
    if (!slist_append(headers, request_header_line(name, value))) {
      return std::unexpected(HttpError{"out of memory"});
    }
  }
  // "Name:" with nothing after it removes a header curl would add itself.
  if (!slist_append(headers, "Expect:")) return std::unexpected(HttpError{"out of memory"});
  if (request.method == "POST" && !request.body && !slist_append(headers, "Content-Type:")) {
    return std::unexpected(HttpError{"out of memory"});
  }
  return headers;
}

// Points the handle at this request and this transfer; false when curl
// refuses a setting.
bool configure(CURL* h, const HttpRequest& request, const Slist& headers, Transfer& transfer, char* error) {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error));
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
  if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    static const char kEmpty[] = "";
    const std::string_view body = request.body ? std::string_view(*request.body) : kEmpty;
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
  }
  return ok;
}

// What the transfer amounts to: no answer (an error), or the answer with its
// body or the reason the body was not read.
std::expected<HttpResponse, HttpError> response_of(Transfer transfer, CURLcode rc,
                                                   const std::string& curl_message) {
  const HttpClientConfig& config = *transfer.config;
  if (!transfer.deadlines.head_done()) {
    if (transfer.expired == PhaseDeadlines::Overdue::Head) {
      return std::unexpected(HttpError{"no answer within " + std::to_string(config.head_timeout.count()) + " ms"});
    }
    if (rc == CURLE_OK) return std::unexpected(HttpError{"no answer head"});
    return std::unexpected(HttpError{curl_message});
  }
  HttpResponse response;
  response.status = transfer.status;
  response.headers = std::move(transfer.headers);
  if (transfer.stopped_after_head) {
    response.body_error = "the body of a refused answer is not read";
  } else if (transfer.over_cap) {
    response.body_error = "body larger than " + std::to_string(transfer.cap) + " bytes";
  } else if (transfer.expired == PhaseDeadlines::Overdue::Body) {
    response.body_error = "body not read within " + std::to_string(config.body_timeout.count()) + " ms";
  } else if (rc != CURLE_OK) {
    response.body_error = curl_message;
  } else {
    response.body = std::move(transfer.body);
    // The body's last block, which no later byte filled.
    if (!transfer.block.empty()) transfer.body_stream->push(std::move(transfer.block));
  }
  return response;
}

}  // namespace

HttpClientConfig HttpClientConfig::download_api() {
  HttpClientConfig config;
  config.https_only = true;
  config.connect_timeout = std::chrono::seconds(15);
  config.head_timeout = std::chrono::seconds(120);
  config.body_timeout = std::chrono::seconds(120);
  config.max_body_bytes = std::size_t{256} << 20;
  config.max_error_body_bytes = std::size_t{1} << 20;
  return config;
}

HttpClientConfig HttpClientConfig::upgrade_api() {
  HttpClientConfig config;
  config.https_only = false;
  config.connect_timeout = std::nullopt;
  config.head_timeout = std::chrono::seconds(20);
  config.body_timeout = std::chrono::seconds(20);
  config.max_body_bytes = std::size_t{1} << 20;
  config.max_error_body_bytes = std::size_t{1} << 20;
  return config;
}

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientConfig config) {
  std::unique_ptr<HttpClient> client(new HttpClient(std::move(config)));
  const HttpClientConfig* settings = &client->config_;
  auto pool = EasyPool::create(settings->transport,
                               {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS},
                               [settings](CURL* handle) { return set_up_handle(*settings, handle); });
  if (!pool) return std::unexpected(HttpError{std::move(pool.error())});
  client->pool_ = std::move(*pool);
  return client;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  if (config_.https_only && !request.url.starts_with("https://")) {
    return std::unexpected(HttpError{"URL scheme is not https"});
  }
  if (request.method != "GET" && request.method != "POST") {
    return std::unexpected(HttpError{"unsupported method"});
  }
  auto headers = header_list(request);
  if (!headers) return std::unexpected(std::move(headers.error()));

  Easy easy = pool_->borrow();
  if (!easy) return std::unexpected(HttpError{"cannot configure a curl handle"});
  std::array<char, CURL_ERROR_SIZE> error{};
  Transfer transfer(config_);
  transfer.read_error_body = request.read_error_body;
  transfer.body_stream = request.body_stream;
  transfer.cap = config_.max_body_bytes;

  CURL* h = easy.get();
  const bool configured = configure(h, request, *headers, transfer, error.data());
  CURLcode rc = CURLE_FAILED_INIT;
  if (configured) {
    transfer.deadlines.start();
    rc = curl_easy_perform(h);
  }
  // The handle goes back to the pool without references to this call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give_back(std::move(easy));
  if (!configured) return std::unexpected(HttpError{"curl refused the request's settings"});
  const std::string curl_message = error[0] != '\0' ? std::string(error.data())
                                                    : std::string(curl_easy_strerror(rc));
  return response_of(std::move(transfer), rc, curl_message);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_with_reason(int status) {
  const std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace kestrune::net
