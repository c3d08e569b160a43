/*
 * Converts between an update plan, the journal it must have on disk and that journal's JSON text,
 * and names the marker files. Writing and reading both go through the one member table in the
 * Record specialization, so the two directions share their key names. Text being read passes a
 * size check and a first-character check before the JSON reader sees it.
 */
#include "update/update_journal.h"

#include <tuple>

#include "common/json.h"
#include "common/text.h"

template <>
struct kestrune::json::Record<kestrune::update::UpdateJournal> {
  using T = kestrune::update::UpdateJournal;
  static constexpr std::string_view name = "UpdateJournal";
  // Members are written in this order but read in any. Renaming a key makes journals already on
  // disk unreadable, since both unknown and missing members are refused.
  static constexpr auto members = std::tuple{json::member("schemaVersion", &T::schemaVersion),
                                             json::member("sessionId", &T::sessionId),
                                             json::member("installationRoot", &T::installationRoot),
                                             json::member("sourceReleaseId", &T::sourceReleaseId),
                                             json::member("targetReleaseId", &T::targetReleaseId),
                                             json::member("targetManifestSha256", &T::targetManifestSha256),
                                             json::member("planSha256", &T::planSha256)};
};

namespace kestrune::update {

UpdateJournal expected_update_journal(const UpdatePlan& plan) {
  UpdateJournal j;
  j.schemaVersion = 1;
  j.sessionId = plan.sessionId;
  // planSha256 was computed over the root the session was planned at, so that root wins over the
  // present one when the two differ.
  j.installationRoot = plan.plannedRoot ? *plan.plannedRoot : text::utf8_lossy(plan.installationRoot);
  j.sourceReleaseId = plan.sourceReleaseId;
  j.targetReleaseId = plan.targetReleaseId;
  j.targetManifestSha256 = plan.targetManifestSha256;
  j.planSha256 = plan.planSha256;
  return j;
}

std::optional<std::string> serialize_update_journal(const UpdateJournal& journal) { return json::write(journal); }

std::optional<UpdateJournal> parse_update_journal(std::string_view text) {
  // Read strictly, members only at the top: an unknown member fails, and so
  // does the array form, which the record reader would otherwise take.
  if (text.size() > kJournalLimit) return std::nullopt;
  // A byte-order mark or a no-break space is not in this set, so such text fails at its first
  // byte.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  auto journal = json::read<UpdateJournal>(text, {.max_depth = 2, .only_declared = true});
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

std::string_view marker_file_name(Marker marker) {
  switch (marker) {
    case Marker::PayloadReady: return "payload-ready.marker";
    case Marker::Applying: return "applying.marker";
    case Marker::MovedAside: return "moved-aside.marker";
    case Marker::Applied: return "applied.marker";
    case Marker::RollingBack: return "rolling-back.marker";
    case Marker::RolledBack: return "rolled-back.marker";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace kestrune::update
