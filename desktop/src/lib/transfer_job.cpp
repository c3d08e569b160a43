#include "lib/transfer_job.h"

#include <future>

#include "common/threads.h"
#include "platform/diagnostic_line.h"

namespace kestrune {

void emit_transfer_progress(shell::Shell& shell, const TransferProgress& progress) {
  json::Writer writer;
  std::expected<void, std::string> emitted = std::unexpected(std::string("not serialisable"));
  try {
    if (serialize_transfer_progress(progress, writer) && writer.ok()) {
      emitted = shell.emit(kTransferProgressEvent, writer.take());
    }
  } catch (const std::exception& e) {
    emitted = std::unexpected(std::string(e.what()));
  } catch (...) {
    emitted = std::unexpected(std::string("unknown failure"));
  }
  if (!emitted) {
    platform::write_stderr_line("failed to emit " + std::string(kTransferProgressEvent) + ": " +
                                emitted.error());
  }
}

ProgressSink forward_transfer_progress(shell::Shell& shell) {
  return [&shell](TransferProgress progress) { emit_transfer_progress(shell, progress); };
}

CommandResult run_transfer_job(shell::Shell& shell, TransferJob job) {
  const std::string unavailable(error_code(DownloaderError::RuntimeUnavailable));
  auto channel = std::make_shared<std::promise<TransferJobResult>>();
  std::future<TransferJobResult> result = channel->get_future();
  ProgressSink sink = forward_transfer_progress(shell);
  // The full name "kestrune-transfer" is longer than Linux's 15-byte limit.
  auto thread = start_named_thread(
      "kestrune-xfer", 0, [channel, sink = std::move(sink), job = std::move(job)]() mutable {
        // An escaping failure leaves the channel empty: the command then
        // answers DOWNLOADER_RUNTIME_UNAVAILABLE.
        TransferJobResult outcome = job(sink);
        channel->set_value(std::move(outcome));
      });
  if (!thread) return std::unexpected(unavailable);
  thread->detach();
  channel.reset();  // the job's thread now holds the only sending end

  TransferJobResult outcome;
  try {
    outcome = result.get();
  } catch (...) {
    return std::unexpected(unavailable);  // ended without sending its result
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto text = json::write(*outcome);
  if (!text) return std::unexpected(unavailable);
  return std::move(*text);
}

}  // namespace kestrune
