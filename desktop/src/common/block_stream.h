// A text handed from the thread that receives it to the thread that reads
// it, block by block, so that reading starts with the first block instead
// of after the last, and each block can be let go once read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

class BlockStream {
 public:
  BlockStream() = default;
  // A text already whole, in these blocks.
  explicit BlockStream(std::vector<std::string> blocks);
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  // The writer's side: the next block, then the end. A block after the end
  // is dropped. The writer must end the stream on every road, a failed one
  // included, or the reader waits for ever.
  void push(std::string block);
  void end();

  // The reader's side: block `i`, once it has arrived; null when the stream
  // ended before it. The block stays where it is until released, whatever
  // the writer adds meanwhile.
  const std::string* wait(std::size_t i);
  // Lets block `i` go; only the reader, who no longer looks at it.
  void release(std::size_t i);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  // A deque keeps its elements in place as it grows at the back.
  std::deque<std::string> blocks_;
  bool ended_ = false;
};

}  // namespace kestrune
