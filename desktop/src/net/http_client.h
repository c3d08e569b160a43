// A blocking HTTP client on libcurl for the store API.
//
// Each client keeps a pool of easy handles that share one connection cache,
// TLS session cache and DNS cache, so connections and TLS sessions are
// reused across calls from any thread. Calls block their thread and may be
// made from several worker threads at once.
//
// The request time-out bounds the wait for the answer's status line and
// headers; reading the body is then bounded again by its own time-out,
// counted from when the head has arrived. The answer tells apart "nothing
// came back" (an HttpError) from "the head came back but the body could not
// be read whole" (HttpResponse::body_error).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/block_stream.h"
#include "net/http_wire.h"
#include "net/transport.h"

namespace kestrune::net {

struct HttpClientConfig {
  TransportOptions transport;
  // Refuse every URL that is not https.
  bool https_only = false;
  // Time to establish a connection; none: bounded by the head time-out only.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From sending the request to the end of the answer's head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(20)};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(20)};
  // Largest body of a 2xx answer; a larger one is a body error.
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // Largest body of a refused (non-2xx) answer that is read.
  std::size_t max_error_body_bytes = std::size_t{1} << 20;

  // The store's download API: https only, 15 s to connect, 120 s to the
  // head and 120 s more for the body, bodies up to 256 MiB.
  static HttpClientConfig download_api();
  // The upgrade commerce API: 20 s to the head and 20 s for the body,
  // bodies up to 1 MiB.
  static HttpClientConfig upgrade_api();
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // an absolute URL as the URL parser serialises it
  std::vector<Header> headers;
  // A POST sends this body (none: an empty body, without a content type).
  std::optional<std::string> body;
  // Whether the body of a refused (non-2xx) answer is read at all. When not,
  // the connection is dropped as soon as the head has arrived.
  bool read_error_body = false;
  // When set, the body of a 2xx answer goes into this stream as it arrives,
  // in blocks of at most 64 KiB, rather than whole into `body`: its reader,
  // on another thread, reads each block while the next ones arrive and lets
  // it go once read, so that a large answer and what is read from it are
  // not held whole side by side. The stream is not ended here: the caller
  // ends it once `send` has returned, whatever the outcome, and tells a
  // complete body by the response.
  BlockStream* body_stream = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;  // names as sent
  std::string body;
  // Set when the head arrived but the body could not be read to its end (a
  // broken connection, the body time-out, a body over the cap) or was not
  // read because the request did not ask for it; `body` is then unusable.
  std::optional<std::string> body_error;
};

// The request could not be built or sent, or no head came back (a refused or
// broken connection, TLS, the head time-out, a header value a header cannot
// hold, a URL the client refuses).
struct HttpError {
  std::string message;
};

class EasyPool;

class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, HttpError> create(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  explicit HttpClient(HttpClientConfig config);
  HttpClientConfig config_;
  std::unique_ptr<EasyPool> pool_;
};

// A status of 200 to 299.
inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

// The standard reason phrase of a status code, or empty when it has none.
std::string_view reason_phrase(int status);
// "200 OK"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(int status);

}  // namespace kestrune::net
