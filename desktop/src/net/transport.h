// What every HTTP client of the program shares, whichever server it talks
// to: trust only the built-in root set (plus roots that code adds), never a
// proxy, HTTP/1.1 only, never follow a redirect.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {

struct TransportOptions {
  // PEM certificates trusted besides the built-in roots. Only code sets
  // this (tests with their own CA, the headless driver's --trust-ca); no
  // environment variable can.
  std::string extra_roots_pem;
  // Host mappings in curl's CONNECT_TO form "HOST:PORT:ADDRESS:PORT", so that
  // test host names reach a loopback server. Only code sets this.
  std::vector<std::string> connect_to;
};

// Initialises libcurl once for the process (thread-safe).
void ensure_curl_initialized();

// The built-in trust roots, generated at build time from a PEM bundle.
std::string_view builtin_roots_pem();
std::size_t builtin_root_count();

// A curl_slist that frees itself.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a copy of `line`; false (the list unchanged) when memory runs out.
bool slist_append(Slist& list, const std::string& line);

// The trusted roots' certificate store as it is being read: null when the
// roots do not read.
using RootLoad = std::shared_future<X509_STORE*>;

// The shared settings, prepared once for a client and applied to each of its
// easy handles. The trusted roots are parsed once for the process into one
// certificate store that every connection of every client with the same
// roots uses: curl would otherwise parse the whole built-in set again for
// every connection it opens, which costs more than the transfer of a small
// object, and each client of the program would parse it again. The built-in
// set is read beside the program's other work; a connection that finds it
// unreadable fails.
class Transport {
 public:
  // None when the extra roots cannot be read (a PEM block that does not
  // parse) or memory runs out.
  static std::optional<Transport> create(const TransportOptions& options);

  // Applies the shared settings to an easy handle, which must not be used
  // after this object is gone. False when curl refuses a setting.
  bool apply(CURL* handle) const;

 private:
  Transport() = default;

  const RootLoad* roots_ = nullptr;  // kept for the life of the process
  Slist connect_to_;
};

}  // namespace kestrune::net
