/*
 * Turns byte counts from the download workers into progress records: the start call sends the
 * first record and hangs a shared counter on the client, and each later callback adds to it and
 * reports the sum.
 */
#include "download_engine/transfer_progress.h"

#include <algorithm>

#include "download_engine/storage_client.h"

namespace kestrune::download_engine {

TransferProgress new_transfer_progress(TransferStep step, std::uint64_t receivedBytes, std::uint64_t totalBytes,
                                       std::uint64_t totalObjects) {
  return TransferProgress{stage_of(step), step, receivedBytes, totalBytes, totalObjects};
}

bool serialize_transfer_progress(const TransferProgress& progress, json::Writer& writer) {
  json::write_to(writer, progress);
  return writer.ok();
}

StorageClient start_transfer_progress(StorageClient client, ProgressSink sink, std::uint64_t totalBytes,
                                      std::uint64_t totalObjects, std::uint64_t startBytes) {
  // Must come before the sink is moved into the reporter below, which leaves this parameter
  // unspecified.
  sink(new_transfer_progress(TransferStep::Authorize, startBytes, totalBytes, totalObjects));
  auto count = std::make_shared<ByteCount>();
  count->bytes = startBytes;
  auto reporter = std::make_shared<ByteProgressReporter>(ByteProgressReporter{
      std::move(count), std::make_shared<const ProgressSink>(std::move(sink)), totalBytes, totalObjects});
  // The callback shares ownership of the reporter, so copies of the client add to one counter and
  // keep the sink alive.
  client.progress = [reporter](std::uint64_t n) { add_downloaded_bytes(*reporter, n); };
  return client;
}

void add_downloaded_bytes(const ByteProgressReporter& reporter, std::uint64_t n) {
  ByteCount& count = *reporter.counter;
  // Counted and sent under one lock: a worker that counted later cannot send
  // first, so the page never sees the bytes go down.
  std::lock_guard lock(count.mutex);
  // Saturates instead of wrapping: at UINT64_MAX - 5, adding 10 gives UINT64_MAX, where a wrapped
  // sum of 4 would send the bytes backwards.
  count.bytes = n > UINT64_MAX - count.bytes ? UINT64_MAX : count.bytes + n;
  // A record never claims more than the whole.
  (*reporter.sink)(new_transfer_progress(TransferStep::Download, std::min(count.bytes, reporter.totalBytes),
                                         reporter.totalBytes, reporter.totalObjects));
}

}  // namespace kestrune::download_engine
