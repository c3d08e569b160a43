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

// The same check, done at once but told later: the document, or the
// "DEBUG_MANIFEST_FAIL" line saying why it was refused. A manifest can be
// checked as soon as its text has arrived, and its text let go, while its
// outcome is reported where the other checks put it.
using CheckedManifest = std::expected<CanonicalManifest, std::string>;
CheckedManifest check_release_manifest(const ManifestPublicKey& key, const ManifestWire& wire);
// Writes the outcome's "DEBUG_MANIFEST_" line; a refusal is InvalidResponse.
std::expected<CanonicalManifest, ApiError> report_manifest_check(CheckedManifest checked, platform::Env& env);

// One manifest file: a version-4 UUID object id, a lower-case hexadecimal
// digest, and a relative '/'-separated path of 1 to 1,024 bytes without NUL,
// '\', a leading '/' or an empty, "." or ".." component.
std::expected<void, ApiError> validate_manifest_file(const FileRecord& file);

}  // namespace kestrune::download_api
