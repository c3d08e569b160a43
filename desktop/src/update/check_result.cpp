/*
 * Turns the outcome of a check into the JSON text its caller receives. available_change first
 * condenses a resolved download and its diff into counts, and the two serializers then write
 * whichever alternative their variant holds. Both send an available change through
 * write_available, so updates and upgrades give the same object for it.
 */
#include "update/check_result.h"

#include "common/json.h"

namespace kestrune::update {
namespace {

// A text the writer could not accept shows up only here, so every object built with a writer must
// end in this call.
std::optional<std::string> finish(json::Writer& w) {
  if (!w.ok()) return std::nullopt;
  return w.take();
}

std::optional<std::string> write_available(const AvailableChange& a) {
  json::Writer w;
  w.begin_object()
      .key("status")
      .string("AVAILABLE")
      .key("sessionId")
      .string(a.sessionId.text())
      .key("version")
      .string(a.version)
      .key("newFiles")
      .u64(a.newFiles)
      .key("modifiedFiles")
      .u64(a.modifiedFiles)
      .key("deletedFiles")
      .u64(a.deletedFiles)
      .key("downloadBytes")
      .u64(a.downloadBytes)
      .key("collisionBackups")
      .u64(a.collisionBackups)
      .end_object();
  return finish(w);
}

}  // namespace

AvailableChange available_change(const download_api::ResolvedDownload& target, const UpdateDiff& diff,
                                 std::uint64_t collisionBackups) {
  // Positional, in the member order of AvailableChange. Unchanged entries are not counted, and the
  // download size comes from the session's total, not from the diff.
  return AvailableChange{
      target.sessionId,           target.version,    diff.newEntries.size(), diff.modifiedEntries.size(),
      diff.deletedEntries.size(), target.totalBytes, collisionBackups};
}

std::optional<std::string> serialize_update_check_result(const UpdateCheckResult& result) {
  if (const auto* available = std::get_if<AvailableChange>(&result)) return write_available(*available);
  json::Writer w;
  w.begin_object()
      .key("status")
      .string("UP_TO_DATE")
      .key("version")
      .string(std::get<UpToDateCheck>(result).version)
      .end_object();
  return finish(w);
}

std::optional<std::string> serialize_upgrade_check_result(const UpgradeCheckResult& result) {
  if (const auto* available = std::get_if<AvailableChange>(&result)) return write_available(*available);
  // Carries no outside text, so unlike the other answers it cannot fail.
  return std::string(R"({"status":"PENDING"})");
}

}  // namespace kestrune::update
