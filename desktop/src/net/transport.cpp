#include "net/transport.h"

#include <mutex>

namespace kestrune::tls {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;
}  // namespace kestrune::tls

namespace kestrune::net {

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view builtin_roots_pem() { return tls::kBuiltinRootsPem; }
std::size_t builtin_root_count() { return tls::kBuiltinRootCount; }

bool apply_transport_options(CURL* handle, const TransportOptions& options, Slist& connect_to) {
  ensure_curl_initialized();
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  // Trust: the roots are handed over in memory, and the compiled-in file
  // and directory defaults are cleared so that nothing on the system (nor
  // SSL_CERT_FILE / SSL_CERT_DIR) can add a root.
  std::string roots(builtin_roots_pem());
  if (!options.extra_roots_pem.empty()) {
    roots += '\n';
    roots += options.extra_roots_pem;
  }
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  set(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));

  // Never a proxy: an empty proxy overrides the environment variables, and
  // "*" exempts every host besides.
  set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(handle, CURLOPT_NOPROXY, "*"));

  set(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  set(curl_easy_setopt(handle, CURLOPT_SSL_ENABLE_ALPN, 1L));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http"));
  // Curl would otherwise decode compressed bodies it never asked for; bodies
  // are taken as the bytes sent.
  set(curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, nullptr));

  curl_slist* list = nullptr;
  for (const auto& entry : options.connect_to) {
    curl_slist* next = curl_slist_append(list, entry.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = next;
  }
  connect_to.reset(list);
  set(curl_easy_setopt(handle, CURLOPT_CONNECT_TO, list));
  return ok;
}

}  // namespace kestrune::net
