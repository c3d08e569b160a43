// The signed release manifest: its digest and Ed25519 signature are checked
// over the exact bytes of `canonicalJson` before the document is parsed, and
// every file entry is checked before anything may use it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "download_api/manifest_key.h"
#include "download_api/wire.h"
#include "platform/env.h"

namespace kestrune::download_api {

// Checks the envelope, its digest and signature, then parses and checks the
// document. Writes one "DEBUG_MANIFEST_" line for its outcome. Any failure:
// InvalidResponse.
std::expected<CanonicalManifest, ApiError> verify_release_manifest(const ManifestPublicKey& key,
                                                                   const ManifestWire& wire, platform::Env& env);

// The same checks in two halves, so that a manifest can be checked as soon
// as its text has arrived, and its text let go, while its line is still
// written where the other checks put it: the document, or the line that
// names the failed check (nothing is written; it only reads `wire`)...
using ExaminedManifest = std::expected<CanonicalManifest, std::string>;
ExaminedManifest examine_release_manifest(const ManifestPublicKey& key, const ManifestWire& wire);
// ...then its "DEBUG_MANIFEST_" line written and the outcome passed on.
std::expected<CanonicalManifest, ApiError> report_release_manifest(ExaminedManifest examined, platform::Env& env);

// One manifest file: a version-4 UUID object id, a lower-case hexadecimal
// digest, and a relative '/'-separated path of 1 to 1,024 bytes without NUL,
// '\', a leading '/' or an empty, "." or ".." component.
std::expected<void, ApiError> validate_manifest_file(const FileRecord& file);

}  // namespace kestrune::download_api
