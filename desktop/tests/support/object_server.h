// Object storage for the engine tests: an HTTPS server on 127.0.0.1 (an
// ephemeral port, a certificate from the test CA) that serves storage
// objects under signed URLs, as the real storage does, and injects faults
// per object.
//
// A grant is signed with a per-run secret: the URL carries the expiry and an
// HMAC over the object id and the expiry, and (unless turned off) a signed
// header carries a second HMAC, so a request without the grant's headers is
// refused. Requests name https://objects-N.kestrune.test/... without a port;
// `transport_options()` maps those names to the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/transport.h"
#include "support/object_host.h"
#include "support/test_pki.h"

namespace kestrune::testing {

// Signs and checks grants; the server holds one, and a process that only
// needs to issue grants for a server elsewhere can build its own from the
// server's secret.
class GrantSigner {
 public:
  GrantSigner();  // a fresh random secret
  GrantSigner(std::string secret, std::string host, bool signedHeader);

  // A URL (and header) valid until `expiresAt` (Unix seconds).
  IssuedGrant sign(const std::string& storageObjectId, std::uint64_t expiresAt) const;
  // Whether a request carries a valid signature for the object; sets
  // `expired` when it does but its expiry has passed.
  bool check(const std::string& storageObjectId, const std::string& expires, const std::string& signature,
             const std::string& headerSignature, bool& expired) const;

  const std::string& secret() const { return secret_; }
  const std::string& host() const { return host_; }
  bool signed_header() const { return signed_header_; }
  void set_host(std::string host) { host_ = std::move(host); }
  void set_signed_header(bool on) { signed_header_ = on; }

  static constexpr const char* kHeaderName = "X-Amz-Kestrune-Grant";

 private:
  std::string mac(const std::string& text) const;
  std::string secret_;
  std::string host_ = "objects-1.kestrune.test";
  bool signed_header_ = true;
};

enum class FaultKind : std::uint8_t {
  Status,             // answer `status` with a small error page
  DropAfter,          // announce the whole rest, send `bytes`, close
  ShortBody,          // an honest but short answer: only `bytes` bytes
  OverlongBody,       // the rest of the object plus `bytes` extra bytes
  CorruptByte,        // the byte at object offset `bytes` flipped
  IgnoreRange,        // 200 with the whole object, whatever the Range
  WrongContentRange,  // 206 whose Content-Range starts at 0
  Stall,              // send `bytes`, then hold the connection until released
  HoldHead,           // send nothing, not even the head, until released
};

struct ObjectFault {
  FaultKind kind = FaultKind::Status;
  int times = 1;  // requests it applies to; -1 for every request
  long status = 503;
  std::uint64_t bytes = 0;
};

struct ObjectStats {
  int requests = 0;                 // requests that reached the object
  std::vector<std::string> ranges;  // the Range header of each ("" when none)
  std::uint64_t bytesSent = 0;      // body bytes handed to the connection
  int refused = 0;                  // 403 for a missing, bad or expired signature
};

class ObjectServer final : public ObjectHost {
 public:
  explicit ObjectServer(const TestCertificateAuthority& ca);
  ~ObjectServer() override;
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  int port() const;
  // The test CA and the mapping of every objects*.kestrune.test name.
  net::TransportOptions transport_options() const;
  std::vector<std::string> connect_to() const;

  void put_object(const std::string& storageObjectId, std::string bytes) override;
  IssuedGrant issue_grant(const std::string& storageObjectId, std::uint64_t expiresInSeconds) override;

  // Faults of one object, consumed in order: each request takes the first
  // fault that has applications left.
  void add_fault(const std::string& storageObjectId, ObjectFault fault);
  // The next `count` grants of the object are signed already expired, so
  // the server refuses them with 403.
  void expire_next_grants(const std::string& storageObjectId, int count);
  // Lets every stalled response end (the connection is then closed).
  void release_stalls();
  // Blocks until a response is held by a Stall or HoldHead fault, or until
  // release_stalls() is called or the server stops; true when one is held.
  bool wait_for_stall();
  // Paces the bodies of all responses together to at most `bytesPerSecond`
  // (0, the default: as fast as the connections take them).
  void set_rate_limit(std::uint64_t bytesPerSecond);

  GrantSigner& signer();
  ObjectStats stats(const std::string& storageObjectId) const;
  int total_requests() const;
  int stalled() const;    // responses held by a Stall or HoldHead fault now
  int in_flight() const;  // responses being sent now

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::testing
