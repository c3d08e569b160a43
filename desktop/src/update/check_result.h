// The answers of the update and upgrade checks: a change that can be
// prepared, with its counts, or that there is nothing to do (up to date, or
// an upgrade whose purchase the store has not released yet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "download_api/records.h"
#include "update/update_diff.h"

namespace kestrune::update {

struct AvailableChange {
  SessionId sessionId;
  std::string version;
  std::uint64_t newFiles = 0;
  std::uint64_t modifiedFiles = 0;
  std::uint64_t deletedFiles = 0;
  std::uint64_t downloadBytes = 0;  // the store's count for the session
  std::uint64_t collisionBackups = 0;
  friend bool operator==(const AvailableChange&, const AvailableChange&) = default;
};

struct UpToDateCheck {
  std::string version;  // of the store's current release
  friend bool operator==(const UpToDateCheck&, const UpToDateCheck&) = default;
};

struct PendingCheck {
  friend bool operator==(const PendingCheck&, const PendingCheck&) = default;
};

using UpdateCheckResult = std::variant<UpToDateCheck, AvailableChange>;
using UpgradeCheckResult = std::variant<PendingCheck, AvailableChange>;

AvailableChange available_change(const download_api::ResolvedDownload& target, const UpdateDiff& diff,
                                 std::uint64_t collisionBackups);

// JSON objects tagged by their first member `status`: "UP_TO_DATE" with
// `version`, "PENDING" alone, "AVAILABLE" with `sessionId`, `version`,
// `newFiles`, `modifiedFiles`, `deletedFiles`, `downloadBytes`,
// `collisionBackups`, in this order. None when a text is not UTF-8.
std::optional<std::string> serialize_update_check_result(const UpdateCheckResult& result);
std::optional<std::string> serialize_upgrade_check_result(const UpgradeCheckResult& result);

}  // namespace kestrune::update
