// Progress of a transfer job as the page sees it: one record per event, sent
// at once on the thread that reports it (no queue, no throttling). During
// the download every chunk written to a part file adds to one shared
// counter, and the record carrying the new count goes out before any other
// worker can count, so that the received bytes never go down within the
// download.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json.h"

namespace kestrune::download_engine {

struct StorageClient;

// The phase of a transfer job.
enum class TransferStage : std::uint8_t { Preparing, Downloading, Verifying, Finalizing };

// The step within a phase. The update and upgrade preparations report only
// Authorize and Download; the first installation reports every step.
enum class TransferStep : std::uint8_t {
  Resolve,
  Plan,
  Initialize,
  Persist,
  Authorize,
  Download,
  Verify,
  Finalize,
};

// The phase each step belongs to.
constexpr TransferStage stage_of(TransferStep step) {
  switch (step) {
    case TransferStep::Resolve:
    case TransferStep::Plan:
    case TransferStep::Initialize:
    case TransferStep::Persist:
    case TransferStep::Authorize: return TransferStage::Preparing;
    case TransferStep::Download: return TransferStage::Downloading;
    case TransferStep::Verify: return TransferStage::Verifying;
    case TransferStep::Finalize: return TransferStage::Finalizing;
  }
  std::unreachable();
}

struct TransferProgress {
  TransferStage stage = TransferStage::Preparing;
  TransferStep step = TransferStep::Resolve;
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalObjects = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// Emits one record at once, on the calling thread; never fails and is safe
// to call from several threads at the same time. The command layer makes it.
using ProgressSink = std::function<void(TransferProgress)>;

// A record of `step`, in the stage it belongs to.
TransferProgress new_transfer_progress(TransferStep step, std::uint64_t receivedBytes, std::uint64_t totalBytes,
                                       std::uint64_t totalObjects);

// Writes the record as one compact JSON object (stage, step, receivedBytes,
// totalBytes, totalObjects). False only when the writer failed.
bool serialize_transfer_progress(const TransferProgress& progress, json::Writer& writer);

// The bytes counted so far, and the lock under which a worker counts its
// chunk and sends its record.
struct ByteCount {
  std::mutex mutex;
  std::uint64_t bytes = 0;
};

// Counts the bytes written by the download workers of one transfer job.
struct ByteProgressReporter {
  std::shared_ptr<ByteCount> counter;
  std::shared_ptr<const ProgressSink> sink;
  std::uint64_t totalBytes = 0;
  std::uint64_t totalObjects = 0;
};

// Sends the Authorize record at startBytes through the sink, then installs a
// reporter whose counter starts at startBytes as the client's progress
// callback (replacing any earlier one) and returns the client.
StorageClient start_transfer_progress(StorageClient client, ProgressSink sink, std::uint64_t totalBytes,
                                      std::uint64_t totalObjects, std::uint64_t startBytes);

// Adds n to the counter and sends the Download record at the sum, never
// above the total, before another worker can add: the records go out in the
// order of their sums. The sink is called under the
// counter's lock and must not report progress itself.
void add_downloaded_bytes(const ByteProgressReporter& reporter, std::uint64_t n);

}  // namespace kestrune::download_engine

template <>
struct kestrune::json::EnumText<kestrune::download_engine::TransferStage> {
  static constexpr std::array<std::string_view, 4> names{"preparing", "downloading", "verifying", "finalizing"};
};

template <>
struct kestrune::json::EnumText<kestrune::download_engine::TransferStep> {
  static constexpr std::array<std::string_view, 8> names{"resolve",   "plan",     "initialize", "persist",
                                                         "authorize", "download", "verify",     "finalize"};
};

template <>
struct kestrune::json::Record<kestrune::download_engine::TransferProgress> {
  using T = kestrune::download_engine::TransferProgress;
  static constexpr std::string_view name = "TransferProgress";
  static constexpr auto members = std::tuple{json::member("stage", &T::stage), json::member("step", &T::step),
                                             json::member("receivedBytes", &T::receivedBytes),
                                             json::member("totalBytes", &T::totalBytes),
                                             json::member("totalObjects", &T::totalObjects)};
};
