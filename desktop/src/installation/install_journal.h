// The install journal, `install-journal.json` in the staging root, ties the
// staging root to one plan: the session, the final root and the plan hash.
// Every later step first proves that the journal on disk is the one the
// current plan would write; a journal that differs is never repaired.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "installation/layout.h"
#include "platform/env.h"

namespace kestrune::installation {

inline constexpr std::string_view kJournalName = "install-journal.json";
inline constexpr std::uint64_t kJournalLimit = 65'536;

struct InstallationJournal {
  std::uint8_t schemaVersion = 1;
  SessionId sessionId;
  std::string finalRoot;  // the final root as text (not UTF-8 bytes replaced)
  Sha256Digest planSha256;
  friend bool operator==(const InstallationJournal&, const InstallationJournal&) = default;
};

}  // namespace kestrune::installation

template <>
struct kestrune::json::Record<kestrune::installation::InstallationJournal> {
  using T = kestrune::installation::InstallationJournal;
  static constexpr std::string_view name = "InstallationJournal";
  static constexpr auto members = std::tuple{
      json::member("schemaVersion", &T::schemaVersion), json::member("sessionId", &T::sessionId),
      json::member("finalRoot", &T::finalRoot), json::member("planSha256", &T::planSha256)};
};

namespace kestrune::installation {

std::string install_journal_path(const InstallationLayout& layout);

InstallationJournal expected_install_journal(const InstallationLayout& layout);

// The journal's compact JSON text.
std::string serialize_install_journal(const InstallationJournal& journal);

// Idempotent. An existing staging root must hold the matching journal; its
// payload directory is created when missing. Otherwise the staging root is
// assembled under a temporary name beside the destination (journal flushed,
// payload directory made, directory flushed) and renamed into place in one
// step, so a staging root never exists without its journal.
std::expected<void, InstallationError> write_install_journal(const InstallationLayout& layout, platform::Env& env);

// The staging root a directory (RootInvalid otherwise) holding a journal
// equal, field by field, to the expected one (JournalMismatch otherwise: a
// missing, linked, oversized, unreadable or different journal).
std::expected<void, InstallationError> verify_journal(const InstallationLayout& layout, platform::Env& env);

}  // namespace kestrune::installation
