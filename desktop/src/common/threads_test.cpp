/*
 * Checks the cutting of index ranges with fewer, as many and more indices than pieces, and with
 * none of either.
 */
#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kestrune {
namespace {

TEST(SplitAcrossThreads, CallsEveryIndexOnceWhateverTheCut) {
  const struct {
    std::size_t count;
    std::size_t pieces;
  } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {10, 3}, {1000, 4}, {7, 0}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.pieces));
    // Atomic, since several runs add at once; an index given to two runs would show as 2.
    std::vector<std::atomic<int>> calls(c.count);
    split_across_threads(c.count, c.pieces, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace kestrune
