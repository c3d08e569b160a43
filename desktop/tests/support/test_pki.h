// A certificate authority and server certificates made afresh for each test
// run, in memory, so that the fake store speaks real TLS without any key or
// certificate ever being committed.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kestrune::testing {

struct X509Deleter {
  void operator()(X509* x) const;
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct ServerCredentials {
  X509Ptr certificate;
  PkeyPtr key;
  std::string certificate_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  // A new self-signed CA named `common_name`.
  explicit TestCertificateAuthority(const std::string& common_name = "Kestrune Test CA");
  ~TestCertificateAuthority();

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate signed by this CA for the given DNS names and IP
  // addresses (subjectAltName), valid from an hour ago for a day.
  ServerCredentials issue_server(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

 private:
  X509Ptr certificate_;
  PkeyPtr key_;
  std::string certificate_pem_;
};

// The host names the fake store answers for.
std::vector<std::string> default_test_host_names();

}  // namespace kestrune::testing
