// The checks every resolution answer passes before anything may use it, and
// the JSON form of a resolved download.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "download_api/manifest.h"
#include "download_api/manifest_key.h"
#include "download_api/records.h"
#include "download_api/wire.h"
#include "platform/env.h"

namespace kestrune::download_api {

// Checks a resolution answer in order (ids, kind, status, counters, the
// signed manifest, the objects against the manifest, the totals, and for a
// first installation every manifest object) and builds the ResolvedDownload.
// Writes a "DEBUG_RES_FAIL: " line for the failing check, or the
// "DEBUG_RES_SUCCESS: " line.
std::expected<ResolvedDownload, ApiError> validate_resolution(const ManifestPublicKey& key, ResolveWire wire,
                                                              std::string_view expectedKind, bool requireAllObjects,
                                                              platform::Env& env);

// The same checks, in the same order, with the answer's manifest already
// examined (examine_release_manifest of `wire.manifest`, read beside other
// work): its outcome is reported at its place among them.
std::expected<ResolvedDownload, ApiError> validate_examined_resolution(ResolveWire wire, ExaminedManifest manifest,
                                                                       std::string_view expectedKind,
                                                                       bool requireAllObjects, platform::Env& env);

// Writes "DEBUG_RESOLVE_JSON_PARSE_ERROR: {}".
void log_resolve_json_error(const json::Error& error, platform::Env& env);

}  // namespace kestrune::download_api
