/*
 * Builds curl easy handles around one curl share and lends them out. `create` prepares the
 * transport, the share and its locks, then a first handle; `borrow` takes the handle returned last
 * or builds another, and `give_back` keeps whatever it receives. `idle_mutex_` guards the idle
 * list, while `share_locks_` serve curl's own callbacks.
 */
#include "net/easy_pool.h"

namespace kestrune::net {

EasyPool::EasyPool(Transport transport, Setup setup) : transport_(std::move(transport)), setup_(std::move(setup)) {}

EasyPool::~EasyPool() {
  idle_.clear();  // the handles go before the share they use
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// Each kind of shared data has its own mutex. The access mode is ignored, so readers exclude one
// another too.
void EasyPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<EasyPool*>(pool)->share_locks_[static_cast<std::size_t>(data)].lock();
}

void EasyPool::unlock(CURL*, curl_lock_data data, void* pool) {
  static_cast<EasyPool*>(pool)->share_locks_[static_cast<std::size_t>(data)].unlock();
}

std::expected<std::unique_ptr<EasyPool>, std::string> EasyPool::create(const TransportOptions& transport,
                                                                       std::initializer_list<curl_lock_data> shared,
                                                                       Setup setup) {
  auto prepared = Transport::create(transport);
  if (!prepared) return std::unexpected("cannot read the trusted roots");
  // From here on, an early return destroys the pool, which also cleans up the share.
  std::unique_ptr<EasyPool> pool(new EasyPool(std::move(*prepared), std::move(setup)));
  pool->share_ = curl_share_init();
  if (pool->share_ == nullptr) return std::unexpected("cannot create a curl share");
  bool ok = true;
  // One refusal keeps `ok` false, whatever later calls return.
  auto set = [&](CURLSHcode rc) { ok = ok && rc == CURLSHE_OK; };
  set(curl_share_setopt(pool->share_, CURLSHOPT_LOCKFUNC, &EasyPool::lock));
  set(curl_share_setopt(pool->share_, CURLSHOPT_UNLOCKFUNC, &EasyPool::unlock));
  set(curl_share_setopt(pool->share_, CURLSHOPT_USERDATA, pool.get()));
  for (const curl_lock_data data : shared) set(curl_share_setopt(pool->share_, CURLSHOPT_SHARE, data));
  if (!ok) return std::unexpected("cannot configure the curl share");
  auto first = pool->new_handle();
  if (!first) return std::unexpected("cannot configure a curl handle");
  pool->give_back(std::move(first));
  return pool;
}

Easy EasyPool::new_handle() const {
  Easy handle(curl_easy_init());
  // Returning null destroys the half-configured handle.
  if (!handle || !transport_.apply(handle.get())) return nullptr;
  if (curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_) != CURLE_OK) return nullptr;
  if (!setup_(handle.get())) return nullptr;
  return handle;
}

Easy EasyPool::borrow() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      Easy handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  // Built after the lock is released, so a slow setup does not hold up other threads.
  return new_handle();
}

void EasyPool::give_back(Easy handle) {
  std::lock_guard lock(idle_mutex_);
  idle_.push_back(std::move(handle));
}

}  // namespace kestrune::net
