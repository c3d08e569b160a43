/*
 * Decides whether a release manifest envelope is acceptable and turns its signed text into a
 * document. examine_release_manifest runs the checks and yields either the document or one
 * diagnostic line; report_release_manifest writs a line through the environment and reduces a
 * failure to InvalidResponse; verify_release_manifest chains the two. Digest and signature cover
 * the raw text, so parsing waits for the signature, and the path rules run last, over the parsed
 * records.
 */
#include "download_api/manifest.h"

#include <future>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/text.h"

namespace kestrune::download_api {
namespace {

// True when some '/'-separated component is empty, "." or "..".
bool has_invalid_path_segment(std::string_view path) {
  // Components are compared whole, so "a/.../b" passes. For "dir/" the slash is at 3, start
  // becomes 4, and the part from there to the end is empty, which refuses a trailing slash.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                     : slash - start);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Exactly 64 bytes, kept unchanged.
std::optional<Ed25519Signature> signature_from_bytes(std::string_view bytes) {
  // The copy below reads indexes 0 to 63 unconditionally, so another length is refused here,
  // neither cut nor padded.
  if (bytes.size() != 64) return std::nullopt;
  Ed25519Signature signature{};
  for (std::size_t i = 0; i < 64; ++i) signature[i] = static_cast<std::uint8_t>(bytes[i]);
  return signature;
}

// `FileRecord { path: "...", storage_object_id: "...", sha256: "...", size_bytes: N }`.
std::string manifest_file_diagnostic(const FileRecord& file) {
  return "FileRecord { path: " + text::quote_for_diagnostic(file.path) +
         ", storage_object_id: " + text::quote_for_diagnostic(file.storageObjectId.text()) +
         ", sha256: " + text::quote_for_diagnostic(file.sha256.hex()) +
         ", size_bytes: " + std::to_string(file.sizeBytes) + " }";
}

}  // namespace

std::expected<void, ApiError> validate_manifest_file(const FileRecord& file) {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  const std::string_view path = file.path;
  // The limit counts bytes, so a path in multi-byte characters reaches it with fewer than 1,024 of
  // them.
  if (path.empty() || path.size() > 1024) return invalid;
  if (path.front() == '/') return invalid;
  // C interfaces end a string at NUL, so the path that was checked and the path that is opened
  // could differ.
  if (path.find('\0') != std::string_view::npos) return invalid;
  // Windows also separates components with a backslash, and the split below looks at '/' alone:
  // "a\..\b" would pass it as one component.
  if (path.find('\\') != std::string_view::npos) return invalid;
  if (has_invalid_path_segment(path)) return invalid;
  return {};
}

ExaminedManifest examine_release_manifest(const ManifestPublicKey& key, const ManifestWire& wire) {
  const auto fail = [](std::string line) { return std::unexpected(std::move(line)); };
  if (wire.schemaVersion != 1) {
    return fail("DEBUG_MANIFEST_FAIL: schema_version=" + std::to_string(wire.schemaVersion));
  }
  if (!Sha256Digest::from_hex(wire.sha256)) {
    return fail("DEBUG_MANIFEST_FAIL: sha256 invalid: " + text::escape_controls(wire.sha256));
  }
  // This bounds the base64 text before it is decoded; a 64-byte signature needs 88 characters.
  if (wire.signature.empty() || wire.signature.size() > 2048) {
    return fail("DEBUG_MANIFEST_FAIL: signature len=" + std::to_string(wire.signature.size()));
  }
  // The digest and the signature each read the whole text: the digest is
  // taken on a thread of its own (when one can be started) while the
  // signature is checked here, and the outcomes are judged in that order.
  std::future<std::string> digest = std::async([&] { return Sha256::hex(wire.canonicalJson); });
  const auto decoded = base64::decode(wire.signature);
  const auto signature = decoded ? signature_from_bytes(*decoded) : std::nullopt;
  // Without a decoded signature this holds a plain success as a placeholder, which is why
  // `signature` is tested before `verified` both here and in the outcomes below.
  const std::expected<void, std::string> verified = signature ? verify_ed25519(key, wire.canonicalJson, *signature)
                                                              : std::expected<void, std::string>();
  // Only signed bytes reach the parser. Once the signature holds, they are
  // read while the digest is still being taken, which is judged first all
  // the same.
  CanonicalManifest manifest;
  std::optional<json::Error> failure;
  if (signature && verified) {
    manifest.files.reserve(most_file_records(wire.canonicalJson.size()));
    failure = json::read_into_on_threads(wire.canonicalJson, manifest, &CanonicalManifest::files);
  }
  // Waits for the digest; if the library deferred the task, it runs here. A text altered after
  // signing fails both checks and is reported as a digest mismatch.
  const std::string computed = digest.get();
  // Text comparison is enough, because from_hex has already refused upper-case digits in the
  // envelope's digest.
  if (computed != wire.sha256) {
    return fail("DEBUG_MANIFEST_FAIL: digest mismatch: computed=" + computed + " wire=" + wire.sha256);
  }
  if (!signature) return fail("DEBUG_MANIFEST_FAIL: signature base64/slice decode failed");
  if (!verified) return fail("DEBUG_MANIFEST_FAIL: signature verify failed: " + verified.error());
  if (failure) {
    const std::string_view kind = failure->syntax ? "syntax" : "data";
    return fail("DEBUG_MANIFEST_FAIL: canonical_json " + std::string(kind) +
                " error: " + text::escape_controls(failure->message));
  }
  // The envelope's version lies outside the signed text; this one is inside it, so both are
  // checked.
  if (manifest.schemaVersion != 1) return fail("DEBUG_MANIFEST_FAIL: parsed schema_version != 1");
  // The first bad file ends the check and is the one named. An empty list passes.
  for (const auto& file : manifest.files) {
    if (!validate_manifest_file(file)) {
      return fail("DEBUG_MANIFEST_FAIL: validate_manifest_file failed on file " + manifest_file_diagnostic(file) +
                  ": " + std::string(debug_name(ApiError::InvalidResponse)));
    }
  }
  return manifest;
}

std::expected<CanonicalManifest, ApiError> report_release_manifest(ExaminedManifest examined, platform::Env& env) {
  if (!examined) {
    env.diagnostic(examined.error());
    return std::unexpected(ApiError::InvalidResponse);
  }
  env.diagnostic("DEBUG_MANIFEST_SUCCESS: files count=" + std::to_string(examined->files.size()));
  // The outcome was taken by value, so its file list can be moved out instead of copied.
  return std::move(*examined);
}

std::expected<CanonicalManifest, ApiError> verify_release_manifest(const ManifestPublicKey& key,
                                                                   const ManifestWire& wire, platform::Env& env) {
  return report_release_manifest(examine_release_manifest(key, wire), env);
}

}  // namespace kestrune::download_api
