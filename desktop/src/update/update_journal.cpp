#include "update/update_journal.h"

#include <array>

#include "common/json.h"
#include "common/text.h"

namespace kestrune::update {
namespace {

enum Field : std::size_t {
  kSchemaVersion,
  kSessionId,
  kInstallationRoot,
  kSourceReleaseId,
  kTargetReleaseId,
  kTargetManifestSha256,
  kPlanSha256,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "schemaVersion",   "sessionId",           "installationRoot", "sourceReleaseId",
    "targetReleaseId", "targetManifestSha256", "planSha256"};

// The six text members, by field number (schemaVersion has none).
constexpr std::array<std::string UpdateJournal::*, kFieldCount> kTextMembers = {
    nullptr,
    &UpdateJournal::sessionId,
    &UpdateJournal::installationRoot,
    &UpdateJournal::sourceReleaseId,
    &UpdateJournal::targetReleaseId,
    &UpdateJournal::targetManifestSha256,
    &UpdateJournal::planSha256};

}  // namespace

UpdateJournal expected_update_journal(const UpdatePlan& plan) {
  UpdateJournal j;
  j.schemaVersion = 1;
  j.sessionId = plan.sessionId;
  j.installationRoot = plan.plannedRoot ? *plan.plannedRoot : text::utf8_lossy(plan.installationRoot);
  j.sourceReleaseId = plan.sourceReleaseId;
  j.targetReleaseId = plan.targetReleaseId;
  j.targetManifestSha256 = plan.targetManifestSha256;
  j.planSha256 = plan.planSha256;
  return j;
}

std::optional<std::string> serialize_update_journal(const UpdateJournal& journal) {
  json::Writer w;
  w.begin_object();
  w.key(kFieldNames[kSchemaVersion]).u64(journal.schemaVersion);
  for (std::size_t f = kSessionId; f < kFieldCount; ++f) w.key(kFieldNames[f]).string(journal.*kTextMembers[f]);
  w.end_object();
  if (!w.ok()) return std::nullopt;
  return w.take();
}

std::optional<UpdateJournal> parse_update_journal(std::string_view text) {
  // Our own small reader: the record reader of json.h skips unknown members
  // and takes an array in place of the object, both of which a journal must
  // refuse.
  if (text.size() > kJournalLimit) return std::nullopt;
  auto doc = json::Document::parse(text, {.max_depth = 2});
  if (!doc || doc->token(0).kind != json::TokenKind::BeginObject) return std::nullopt;
  UpdateJournal journal;
  std::array<bool, kFieldCount> seen{};
  bool ok = true;
  doc->for_each_member(0, [&](std::string_view key, std::size_t value) {
    if (!ok) return;
    std::size_t field = 0;
    while (field < kFieldCount && kFieldNames[field] != key) ++field;
    if (field == kFieldCount || seen[field]) {
      ok = false;
      return;
    }
    seen[field] = true;
    const json::Token& token = doc->token(value);
    if (field == kSchemaVersion) {
      ok = token.kind == json::TokenKind::Unsigned && token.value <= 255;
      if (ok) journal.schemaVersion = static_cast<std::uint8_t>(token.value);
      return;
    }
    ok = token.kind == json::TokenKind::String;
    if (ok) journal.*kTextMembers[field] = std::string(doc->text(token));
  });
  for (const bool s : seen) ok = ok && s;
  if (!ok) return std::nullopt;
  return journal;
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
  return {};
}

}  // namespace kestrune::update
