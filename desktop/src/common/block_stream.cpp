/*
 * Guards a deque of blocks with one mutex and uses one condition variable to wake the reader
 * whenever a block or the end arrives.
 */
#include "common/block_stream.h"

#include <utility>

namespace kestrune {

BlockStream::BlockStream(std::vector<std::string> blocks) : ended_(true) {
  for (std::string& block : blocks) blocks_.push_back(std::move(block));
}

void BlockStream::push(std::string block) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    blocks_.push_back(std::move(block));
  }
  arrived_.notify_one();
}

void BlockStream::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  arrived_.notify_one();
}

const std::string* BlockStream::wait(std::size_t i) {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return i < blocks_.size() || ended_; });
  return i < blocks_.size() ? &blocks_[i] : nullptr;
}

void BlockStream::release(std::size_t i) {
  // Declared before the lock and so destroyed after it: the block's memory is freed with the mutex
  // already released. The emptied string stays in the deque, which keeps later indices valid.
  std::string gone;
  std::lock_guard lock(mutex_);
  if (i < blocks_.size()) gone.swap(blocks_[i]);
}

}  // namespace kestrune
