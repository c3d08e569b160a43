// The blocking HTTPS client that fetches storage objects. It is shared by
// the workers of a transfer job: easy handles (each with its open
// connection) are lent out and taken back, and TLS sessions and DNS answers
// are shared between them, so connections are reused from one object and
// one group to the next.
//
// The caller sees the final response's head before any body byte, and can
// refuse it; the body then arrives in pieces. Nothing about a request (its
// URL, its headers) is ever written to a log: a signed URL is a credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/transport.h"

namespace kestrune::net {
class EasyPool;
}

namespace kestrune::download_engine {

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  // From the start of the request to the end of the response head.
  std::chrono::milliseconds head{30'000};
  // Longest time the body may go without a byte arriving. A cap on the whole
  // body would make any object that takes longer impossible to fetch.
  std::chrono::milliseconds bodyStall{30'000};
};

// The response head as the caller sees it: the status and the header
// fields, names lower-cased, the last of a repeated field kept.
struct ResponseHead {
  long status = 0;
  std::map<std::string, std::string> headers;
};

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final head (no 1xx); false refuses the body and ends the request.
  virtual bool on_head(const ResponseHead& head) = 0;
  // One piece of the body; false ends the request.
  virtual bool on_body(const char* data, std::size_t size) = 0;
};

enum class HttpOutcome : std::uint8_t {
  Complete,         // the whole body arrived
  NoResponse,       // not sent, or no complete head (connection, TLS, time-out)
  BodyInterrupted,  // broken connection or the no-progress limit inside the body
  StoppedBySink,    // the sink refused the head or a piece of the body
  Cancelled,        // the caller's cancel flag was raised
};

class ObjectHttpClient {
 public:
  // None when curl refuses the settings (for example the TLS set-up).
  static std::shared_ptr<ObjectHttpClient> create(const net::TransportOptions& transport,
                                                  const HttpTimeouts& timeouts);
  ~ObjectHttpClient();
  ObjectHttpClient(const ObjectHttpClient&) = delete;
  ObjectHttpClient& operator=(const ObjectHttpClient&) = delete;

  // A GET of `url` (already checked and serialised by the caller) with the
  // given header lines ("name: value"). `cancel`, when given, ends the
  // request soon after it is raised. Safe to call from several threads.
  HttpOutcome get(const std::string& url, const std::vector<std::string>& headerLines, ResponseSink& sink,
                  const std::atomic<bool>* cancel);

 private:
  explicit ObjectHttpClient(HttpTimeouts timeouts);

  HttpTimeouts timeouts_;
  std::unique_ptr<net::EasyPool> pool_;
};

}  // namespace kestrune::download_engine
