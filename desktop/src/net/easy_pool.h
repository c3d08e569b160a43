// The easy handles of one HTTP client. A handle is lent to one request at a
// time and taken back with its open connection, so connections are reused
// from one request to the next, from any thread. The handles share what the
// client names (DNS answers, TLS sessions, and where wanted the connection
// cache) through one curl share, and each carries the client's transport
// settings, prepared once for the pool.
#pragma once

#include <curl/curl.h>

#include <array>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/transport.h"

namespace kestrune::net {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

class EasyPool {
 public:
  // The client's own settings for a new handle, after the transport settings
  // and the share; false when curl refuses one.
  using Setup = std::function<bool(CURL*)>;

  // Makes one handle up front, so that settings curl refuses fail here.
  // The error says what could not be set up.
  static std::expected<std::unique_ptr<EasyPool>, std::string> create(const TransportOptions& transport,
                                                                      std::initializer_list<curl_lock_data> shared,
                                                                      Setup setup);
  ~EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  // An idle handle, else a new one; null when a new one cannot be set up.
  // A request must clear from the handle every pointer into its own data
  // before it gives the handle back.
  Easy borrow();
  void give_back(Easy handle);

 private:
  EasyPool(Transport transport, Setup setup);
  Easy new_handle() const;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlock(CURL*, curl_lock_data data, void* pool);

  const Transport transport_;
  const Setup setup_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex idle_mutex_;
  std::vector<Easy> idle_;
};

}  // namespace kestrune::net
