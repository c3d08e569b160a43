// Update and upgrade resolution: the tagged answers, read from a buffered
// document or its blocks, and the checks of the source release and the target download.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/content_key.h"
#include "common/errors.h"
#include "common/json.h"
#include "download_api/manifest.h"
#include "download_api/manifest_key.h"
#include "download_api/records.h"
#include "download_api/wire.h"
#include "platform/env.h"

namespace kestrune::download_api {

struct UpToDateWire {
  ReleaseWire release;
};
struct PendingWire {};
struct AvailableWire {
  UpdateSourceWire source;
  ResolveWire download;
};

using UpdateResolutionWire = std::variant<UpToDateWire, AvailableWire>;
using UpgradeResolutionWire = std::variant<PendingWire, AvailableWire>;

// Reads the answers tagged by `status` ("UP_TO_DATE" / "AVAILABLE", and
// "PENDING" / "AVAILABLE"): an object with the tag anywhere among its
// members, or an array of the tag and the variant's members in order.
// Values nested 128 levels deep anywhere in the answer make it unreadable.
// The answer is a whole text, or a stream of the blocks it arrives in (each
// read as it comes and let go once read).
std::expected<UpdateResolutionWire, json::Error> read_update_resolution_wire(std::string_view body);
std::expected<UpdateResolutionWire, json::Error> read_update_resolution_wire(BlockStream& blocks);
std::expected<UpgradeResolutionWire, json::Error> read_upgrade_resolution_wire(std::string_view body);
std::expected<UpgradeResolutionWire, json::Error> read_upgrade_resolution_wire(BlockStream& blocks);

// The (digest, size) pairs of the installed files; the views point into
// `files`, which must outlive the set.
using InstalledContentSet = std::unordered_set<ContentKey, ContentKeyHash>;

InstalledContentSet collect_installed_content_keys(const std::vector<FileRecord>& files);
bool any_object_in_installed_content(const std::vector<ResolvedObject>& objects, const InstalledContentSet& set);

// The pre-check of both resolutions: a version-4 UUID release id and a
// lower-case hexadecimal digest.
std::expected<void, ApiError> check_installed_release_arguments(std::string_view installedReleaseId,
                                                                std::string_view installedManifestSha256);

// Checks an UP_TO_DATE release (ids, a non-blank version).
std::expected<void, ApiError> check_up_to_date_release(const ReleaseWire& release);

// Checks an AVAILABLE answer against the installed release and builds the
// result; `expectedKind` is "UPDATE" or "UPGRADE".
std::expected<AvailableResolution, ApiError> check_available_resolution(
    const ManifestPublicKey& key, AvailableWire wire, std::string_view installedReleaseId,
    std::string_view installedManifestSha256, std::string_view expectedKind, platform::Env& env);

}  // namespace kestrune::download_api
