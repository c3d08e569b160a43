/*
 * Checks that work spread over threads answers as a sequential run would. The first test injects
 * failures into the make, flush and place stages and compares the error and the list of placed
 * items. The other two feed FedChecks in steps of various sizes, or destroy it without calling
 * finish, and use atomic counters to see what the helpers ran.
 */
#include "update/ordered_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune::update {
namespace {

// Each stage fails with a different error, so the one returned tells which stage's failure won.
const UpdateError kMakeFailed = UpdateError::Kind::ManifestInvalid;
const UpdateError kPlaceFailed = UpdateError::Kind::JournalMismatch;
const UpdateError kFlushFailed = InstallationError::FilesystemUnavailable;

// A made file that counts its flushes, and refuses the flush when told to.
class CountedFile final : public platform::WritableFile {
 public:
  CountedFile(std::atomic<std::size_t>& flushed, bool refuse) : flushed_(flushed), refuse_(refuse) {}
  platform::IoResult<void> append(std::string_view) override { return {}; }
  platform::IoResult<void> sync() override {
    if (refuse_) return std::unexpected(platform::IoError{5, "fsync"});
    // Counted only on success, so the total is the number of files really flushed.
    ++flushed_;
    return {};
  }
  platform::IoResult<void> set_mode(std::uint32_t) override { return {}; }
  platform::IoResult<void> close() override { return {}; }

 private:
  std::atomic<std::size_t>& flushed_;
  bool refuse_;
};

TEST(MakeFlushPlace, AnswersAsTheItemsDoneOneByOneWouldAndPlacesOnlyFlushedFiles) {
  constexpr std::size_t kItems = 100;
  const struct {
    std::string name;
    // Ordered sets, so begin() is the lowest failing index: {70, 30} gives 30. An index in
    // flush_fails must not be a multiple of three, since those items have no file to refuse the
    // flush; 20 leaves a remainder of 2.
    std::set<std::size_t> make_fails, flush_fails, place_fails;
    std::optional<UpdateError> error;
    std::size_t placed;  // items placed, from the first
  } cases[] = {
      {"all go through", {}, {}, {}, std::nullopt, kItems},
      {"the first failed make", {70, 30}, {}, {}, kMakeFailed, 30},
      {"a place before a failed make", {30}, {}, {12}, kPlaceFailed, 12},
      {"a failed make before a place", {5}, {}, {12}, kMakeFailed, 5},
      {"a failed flush before a failed make", {40}, {20}, {}, kFlushFailed, 20},
      {"a place before a failed flush", {}, {20}, {3}, kPlaceFailed, 3},
      {"the last item", {kItems - 1}, {}, {}, kMakeFailed, kItems - 1},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> flushed{0};
    std::vector<std::size_t> placed;
    bool placed_unflushed = false;
    const auto error = make_flush_place(
        kItems,
        [&](std::size_t i) -> std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> {
          if (c.make_fails.contains(i)) return std::unexpected(kMakeFailed);
          // Every third item has nothing to flush.
          if (i % 3 == 0) return nullptr;
          return std::make_unique<CountedFile>(flushed, c.flush_fails.contains(i));
        },
        [&](std::size_t i) -> std::optional<UpdateError> {
          // A refused item returns before it is recorded, so a place failing at 12 leaves exactly
          // the 12 items 0 to 11.
          if (c.place_fails.contains(i)) return kPlaceFailed;
          // Every file before the first failed make is flushed before the
          // first item counts.
          if (placed.empty() && c.flush_fails.empty()) {
            // Looked at only on the first placement, and only where no flush is refused, since a
            // refused one never reaches the counter.
            const std::size_t whole = c.make_fails.empty() ? kItems : *c.make_fails.begin();
            std::size_t files = 0;
            // Of 100 items 34 are multiples of three, leaving 66 files to flush; a make failing at
            // 30 leaves 20.
            for (std::size_t k = 0; k < whole; ++k) files += k % 3 != 0 ? 1 : 0;
            placed_unflushed = flushed.load() < files;
          }
          placed.push_back(i);
          return std::nullopt;
        });
    EXPECT_EQ(error, c.error) << c.name;
    // Comparing with the full list 0 to placed - 1 catches a gap, a wrong order and an item placed
    // too many.
    std::vector<std::size_t> in_order(c.placed);
    for (std::size_t i = 0; i < c.placed; ++i) in_order[i] = i;
    EXPECT_EQ(placed, in_order) << c.name;
    EXPECT_FALSE(placed_unflushed) << c.name;
  }
}

TEST(FedChecks, AnswersAsFirstFailureWhileTheItemsArriveInSteps) {
  constexpr std::size_t kItems = 200;
  const struct {
    std::string name;
    std::set<std::size_t> fails;
    std::size_t step;  // items handed over at a time
  } cases[] = {
      {"none fails, one at a time", {}, 1},
      {"none fails, all at once", {}, kItems},
      {"the lowest of several", {150, 7, 90}, 3},
      {"the last item", {kItems - 1}, 16},
      {"the first item", {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because helpers count in it while the loop below is still adding items.
    std::vector<std::atomic<int>> checked(kItems);
    std::vector<std::size_t> items;  // filled while earlier ones are checked
    // Helpers read earlier elements during push_back. Without the reserved room, growth would move
    // the elements away under them.
    items.reserve(kItems);
    // Declared after the vectors its check uses, so it is destroyed first and its helpers are
    // joined while those still exist.
    FedChecks checks([&](std::size_t i) -> std::optional<UpdateError> {
      ++checked[items[i]];
      if (c.fails.contains(items[i])) return kMakeFailed;
      return std::nullopt;
    });
    for (std::size_t i = 0; i < kItems; ++i) {
      items.push_back(i);
      // The second condition hands over an incomplete last step: in steps of 3, 198 items go over
      // and then the last two.
      if (items.size() % c.step == 0 || i + 1 == kItems) checks.hand_over(items.size());
    }
    const auto failure = checks.finish();
    if (c.fails.empty()) {
      EXPECT_EQ(failure, std::nullopt);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->first, *c.fails.begin());
      EXPECT_EQ(failure->second, kMakeFailed);
    }
    // Every item up to the answer's was checked once; none twice.
    const std::size_t through = c.fails.empty() ? kItems : *c.fails.begin() + 1;
    for (std::size_t i = 0; i < kItems; ++i) {
      if (i < through) {
        EXPECT_EQ(checked[i].load(), 1) << i;
      }
      EXPECT_LE(checked[i].load(), 1) << i;
    }
  }
}

TEST(FedChecks, DroppedWithChecksHandedOverLeavesNoneRunning) {
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> done{0};
  {
    FedChecks checks([&](std::size_t) -> std::optional<UpdateError> {
      ++running;
      ++done;
      --running;
      return std::nullopt;
    });
    // The scope ends without finish, so the destructor drops what is not yet begun and joins the
    // helpers before the counters are read.
    checks.hand_over(1000);
  }
  EXPECT_EQ(running.load(), 0u);
  // How many checks ran before the drop depends on timing, so only the upper bound is tested.
  EXPECT_LE(done.load(), 1000u);
}

}  // namespace
}  // namespace kestrune::update
