#include "net/transport.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "net/root_lookup.h"

namespace kestrune::tls {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;
}  // namespace kestrune::tls

namespace kestrune::net {
namespace {

// The built-in roots by their subjects, indexed once and kept for the life
// of the process, as the stores that look them up are; none when the text
// does not read.
const RootIndex* builtin_root_index() {
  static const RootIndex* const index = RootIndex::of(builtin_roots_pem()).release();
  return index;
}

// A new store that finds the built-in roots by name when a chain asks for
// them, and holds every certificate of `extra`; none when the built-in text
// does not read.
X509_STORE* new_root_store(const X509Infos& extra) {
  const RootIndex* builtin = builtin_root_index();
  if (builtin == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = builtin->add_lookup_to(store);
  for (int i = 0; ok && extra && i < sk_X509_INFO_num(extra.get()); ++i) {
    X509* cert = sk_X509_INFO_value(extra.get(), i)->x509;
    ok = cert == nullptr || X509_STORE_add_cert(store, cert) == 1;
  }
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  // As curl sets up its own stores.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

std::mutex& loads_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Kept for the life of the process, by the extra roots they add.
std::map<std::string, RootLoad>& root_loads() {
  static auto* const loads = new std::map<std::string, RootLoad>();
  return *loads;
}

// Before the library's own clean-up at exit, no load may still be reading.
void wait_for_root_loads() {
  std::lock_guard lock(loads_mutex());
  for (const auto& [extra, load] : root_loads()) {
    if (load.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) load.wait();
  }
}

// The store of the built-in roots plus `extra_pem`, made once for the
// process and shared by every client that trusts the same set: the program
// builds several clients (the two store clients, each transfer job's
// storage client), and a root, once read, stays in the store for them all.
// It is made on a thread of its own while the program goes on (a command
// reads the installation meanwhile), and the first connection waits for it.
// The extra roots, which code hands in, are read here, so that a text that
// does not read still fails at once. A store changes only through its
// lookup, under OpenSSL's own lock. None when the extra roots do not read.
const RootLoad* shared_root_load(const std::string& extra_pem) {
  std::lock_guard lock(loads_mutex());
  auto& loads = root_loads();
  if (auto it = loads.find(extra_pem); it != loads.end()) return &it->second;
  X509Infos extra;
  if (!extra_pem.empty()) {
    extra = read_pem_infos(extra_pem);
    if (!extra) return nullptr;
  }
  // Registered after the library's own handler, so run before it.
  static const bool waits_at_exit = std::atexit(wait_for_root_loads) == 0;
  auto build = [extra = std::make_shared<const X509Infos>(std::move(extra))] { return new_root_store(*extra); };
  RootLoad load;
  try {
    load = std::async(waits_at_exit ? std::launch::async : std::launch::deferred, build).share();
  } catch (const std::system_error&) {
    load = std::async(std::launch::deferred, build).share();  // no thread to be had: read at first use
  }
  return &loads.emplace(extra_pem, std::move(load)).first->second;
}

// Replaces whatever curl configured with exactly the prepared roots, once
// they are read; a connection without them fails.
CURLcode use_root_store(CURL*, void* ssl_ctx, void* load) {
  X509_STORE* store = static_cast<const RootLoad*>(load)->get();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view builtin_roots_pem() { return tls::kBuiltinRootsPem; }
std::size_t builtin_root_count() { return tls::kBuiltinRootCount; }

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

std::optional<Transport> Transport::create(const TransportOptions& options) {
  ensure_curl_initialized();
  Transport transport;
  transport.roots_ = shared_root_load(options.extra_roots_pem);
  if (transport.roots_ == nullptr) return std::nullopt;
  for (const auto& entry : options.connect_to) {
    if (!slist_append(transport.connect_to_, entry)) return std::nullopt;
  }
  return transport;
}

bool Transport::apply(CURL* handle) const {
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  // Trust: the compiled-in file and directory defaults are cleared so that
  // nothing on the system (nor SSL_CERT_FILE / SSL_CERT_DIR) can add a root,
  // and the prepared store replaces curl's own on every connection.
  set(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_root_store));
  set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, roots_));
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
  set(curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_.get()));
  return ok;
}

}  // namespace kestrune::net
