// The session journal `update-plan.json` and the marker files of an update
// session, as texts: what is written, and how a text read back is judged.
// Reading and writing the files is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_plan.h"

namespace kestrune::update {

inline constexpr std::uint64_t kJournalLimit = 65'536;

struct UpdateJournal {
  std::uint8_t schemaVersion = 1;
  SessionId sessionId;
  std::string installationRoot;
  ReleaseId sourceReleaseId;
  ReleaseId targetReleaseId;
  Sha256Digest targetManifestSha256;
  std::string planSha256;
  friend bool operator==(const UpdateJournal&, const UpdateJournal&) = default;
};

// The journal a plan must have on disk (the root as in the plan value, or
// the one it was planned at).
UpdateJournal expected_update_journal(const UpdatePlan& plan);

// Compact JSON, the seven members in order; none when a text is not UTF-8.
std::optional<std::string> serialize_update_journal(const UpdateJournal& journal);

// Reads a journal text: one JSON object holding each of the seven members
// exactly once in any order and nothing else, JSON white space allowed
// around and between the tokens, schemaVersion an integer 0 to 255, the
// others strings, at most 65,536 bytes. None for anything else.
std::optional<UpdateJournal> parse_update_journal(std::string_view text);

// The marker files of a session, in the order a session writes them.
// MovedAside: an apply has moved every live file it replaces or removes,
// and the installed manifest, into the backups; from then on what stands at
// a placed path is the apply's own.
enum class Marker : std::uint8_t { PayloadReady, Applying, MovedAside, Applied, RollingBack, RolledBack };

std::string_view marker_file_name(Marker marker);

// A marker holds exactly the plan hash: 64 lower-case hexadecimal digits, no
// line end, no byte-order mark. Anything else is another session's or a
// damaged marker.
inline bool marker_holds(std::string_view content, std::string_view planSha256) { return content == planSha256; }

}  // namespace kestrune::update
