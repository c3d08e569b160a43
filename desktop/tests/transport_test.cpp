// The shared transport settings against a real TLS server on loopback.
#include "net/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/test_pki.h"

namespace kestrune {
namespace {

// The constructor binds a free loopback port before it starts the thread, so port() is valid as
// soon as the object exists. The thread holds this, so the object must stay where it was built
// until the destructor has joined it.
class TlsServer {
 public:
  explicit TlsServer(const testing::ServerCredentials& creds) : server_(creds.certificate.get(), creds.key.get()) {
    server_.Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://api.kestrune.test/hello");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    // stop() makes listen_after_bind() return. Without it join() would wait forever, and a
    // std::thread destroyed while still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// curl calls this once per piece of the body, so it appends. Returning any count other than the
// one handed in would make curl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Result {
  CURLcode code;
  long status;
  std::string body;
};

Result get(const std::string& url, const net::TransportOptions& options) {
  const auto transport = net::Transport::create(options);
  EXPECT_TRUE(transport.has_value());
  // A Result is returned even here, so callers can compare codes without a check of their own; the
  // failed expectation above has already marked the test.
  if (!transport) return {CURLE_FAILED_INIT, 0, {}};
  CURL* h = curl_easy_init();
  EXPECT_TRUE(transport->apply(h));
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when the handshake is refused, as no response arrived then.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return {code, status, body};
}

TEST(Transport, TrustsOnlyRootsThatCodeAddsAndFollowsNoRedirect) {
  testing::TestCertificateAuthority ca;
  TlsServer server(ca.issue_server(testing::default_test_host_names()));
  const std::string port = std::to_string(server.port());
  net::TransportOptions options;
  options.connect_to = {"api.kestrune.test:443:127.0.0.1:" + port};

  // Not under the built-in roots: refused, whatever the environment says.
  EXPECT_EQ(get("https://api.kestrune.test/hello", options).code, CURLE_PEER_FAILED_VERIFICATION);

  options.extra_roots_pem = ca.certificate_pem();
  const auto ok = get("https://api.kestrune.test/hello", options);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hi");

  const auto moved = get("https://api.kestrune.test/moved", options);
  EXPECT_EQ(moved.code, CURLE_OK);
  // Had the redirect been followed, /hello would have answered and the status would be 200.
  EXPECT_EQ(moved.status, 302);

  EXPECT_GT(net::builtin_root_count(), 100u);
}

TEST(Transport, RefusesExtraRootsThatDoNotParse) {
  net::TransportOptions options;
  options.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  // One bad block fails the whole creation; it is not skipped in favour of the built-in roots.
  EXPECT_FALSE(net::Transport::create(options).has_value());
  // Text around the blocks is no block: the built-in roots alone remain.
  options.extra_roots_pem = "a comment line\n";
  EXPECT_TRUE(net::Transport::create(options).has_value());
}

}  // namespace
}  // namespace kestrune
