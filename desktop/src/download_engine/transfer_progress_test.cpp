/*
 * Checks the progress records from their JSON form to their order under concurrent workers. The
 * threaded tests build a real client, install a recording sink through start_transfer_progress and
 * then call the client's progress callback as download workers would. The sinks capture the test's
 * locals by reference, so the threads are joined before those locals are read for the final
 * checks.
 */
#include "download_engine/transfer_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "download_engine/storage_client.h"
#include "support/test_env.h"

namespace kestrune::download_engine {
namespace {

TEST(TransferProgress, SerialisesMembersInOrder) {
  json::Writer writer;
  ASSERT_TRUE(serialize_transfer_progress(new_transfer_progress(TransferStep::Download, 10, 20, 3), writer));
  EXPECT_EQ(writer.str(),
            R"({"stage":"downloading","step":"download","receivedBytes":10,"totalBytes":20,"totalObjects":3})");
}

TEST(TransferProgress, CountsBytesFromSeveralThreadsFromTheStartValue) {
  testing::TestEnv env;
  std::mutex mutex;
  std::vector<TransferProgress> records;
  auto client = build_storage_client({"objects-1.kestrune.test"}, env);
  ASSERT_TRUE(client.has_value());
  StorageClient counted = start_transfer_progress(
      *client,
      [&](TransferProgress p) {
        std::lock_guard lock(mutex);
        records.push_back(std::move(p));
      },
      5000, 7, 100);
  // The Authorize record is sent inside start_transfer_progress, so it is here before any worker
  // runs.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], new_transfer_progress(TransferStep::Authorize, 100, 5000, 7));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) counted.progress(static_cast<std::uint64_t>(t + 1));
    });
  }
  for (auto& thread : threads) thread.join();
  // One Authorize record and 4 x 100 Download records: no chunk is merged or dropped.
  ASSERT_EQ(records.size(), 401u);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].stage, TransferStage::Downloading);
    EXPECT_EQ(records[i].step, TransferStep::Download);
    EXPECT_EQ(records[i].totalBytes, 5000u);
    // Record 0 is Authorize, so the comparison starts with the second Download record.
    if (i > 1) {
      EXPECT_GE(records[i].receivedBytes, records[i - 1].receivedBytes) << i;
    }
  }
  // 100 + 100 x 10 = 1100, well under the total of 5000, so the cap cannot hide a lost count.
  EXPECT_EQ(records.back().receivedBytes, 100u + 100u * (1 + 2 + 3 + 4));
}

// A worker that counted its chunk but is slow to send the record is not
// overtaken by one that counted after it: the page never sees the received
// bytes go down.
TEST(TransferProgress, ALaterCountNeverOvertakesAnEarlierRecord) {
  testing::TestEnv env;
  auto client = build_storage_client({"objects-1.kestrune.test"}, env);
  ASSERT_TRUE(client.has_value());
  std::mutex mutex;
  std::condition_variable changed;
  bool first_sending = false;
  std::vector<std::uint64_t> sent;
  StorageClient counted = start_transfer_progress(
      *client,
      [&](TransferProgress p) {
        std::unique_lock lock(mutex);
        if (p.step != TransferStep::Download) return;
        if (p.receivedBytes == 110) {
          // The first worker, about to send: the second gets every chance to
          // count and send meanwhile.
          first_sending = true;
          changed.notify_all();
          // Waiting releases the test's mutex but not the counter's lock, so the second worker
          // stays blocked and the wait runs out. Were the record sent outside that lock, 130 could
          // arrive first and end the wait early.
          changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !sent.empty(); });
        }
        sent.push_back(p.receivedBytes);
        changed.notify_all();
      },
      1000, 2, 100);

  std::thread first([&] { counted.progress(10); });
  {
    // The scope frees the mutex before the joins: the sink needs it to finish, so holding it would
    // deadlock.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_sending; });
  }
  std::thread second([&] { counted.progress(20); });
  first.join();
  second.join();
  // 100 + 10 = 110, then 110 + 20 = 130.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{110, 130}));
}

}  // namespace
}  // namespace kestrune::download_engine
