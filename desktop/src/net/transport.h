// What every HTTP client of the program shares, whichever server it talks
// to: trust only the built-in root set (plus roots that code adds), never a
// proxy, HTTP/1.1 only, never follow a redirect.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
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

// Applies the shared settings to an easy handle. The returned list (the
// host mappings) must outlive every transfer of the handle. Returns false
// when curl refuses a setting.
bool apply_transport_options(CURL* handle, const TransportOptions& options, Slist& connect_to);

}  // namespace kestrune::net
