#include "net/transport.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string>

namespace kestrune::tls {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;
}  // namespace kestrune::tls

namespace kestrune::net {
namespace {

// Every certificate of the PEM text in a new store, read the way curl reads
// a CA blob; none when a block does not parse or there is no certificate.
X509_STORE* new_root_store(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509* cert = sk_X509_INFO_value(infos, i)->x509;
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) != 1) {
      added = 0;
      break;
    }
    ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  // As curl sets up its own stores.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The store of the built-in roots plus `extra_pem`, read once for the
// process and shared (by reference count) by every client that trusts the
// same set: the program builds several clients (the two store clients, each
// transfer job's storage client), and reading the built-in bundle costs
// tens of milliseconds each time. A store, once built, is only read; OpenSSL
// guards its own lookups. None when the roots do not read.
X509_STORE* shared_root_store(const std::string& extra_pem) {
  static std::mutex mutex;
  // Kept for the life of the process; each client holds its own reference.
  static auto* const stores = new std::map<std::string, X509_STORE*>();
  std::lock_guard lock(mutex);
  auto it = stores->find(extra_pem);
  if (it == stores->end()) {
    std::string roots(builtin_roots_pem());
    if (!extra_pem.empty()) {
      roots += '\n';
      roots += extra_pem;
    }
    X509_STORE* store = new_root_store(roots);
    if (store == nullptr) return nullptr;
    it = stores->emplace(extra_pem, store).first;
  }
  if (X509_STORE_up_ref(it->second) != 1) return nullptr;
  return it->second;
}

// Replaces whatever curl configured with exactly the prepared roots.
CURLcode use_root_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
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

void Transport::StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

std::optional<Transport> Transport::create(const TransportOptions& options) {
  ensure_curl_initialized();
  Transport transport;
  transport.roots_.reset(shared_root_store(options.extra_roots_pem));
  if (!transport.roots_) return std::nullopt;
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
  set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, roots_.get()));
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
