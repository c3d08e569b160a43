// The release-manifest verification key (an Ed25519 public key) and the
// Ed25519 check of a manifest signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kestrune::download_api {

struct ManifestPublicKey {
  // The key's 32 encoded bytes exactly as configured; they are known to
  // decode to a point of the curve.
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const ManifestPublicKey&, const ManifestPublicKey&) = default;
};

// Accepts the key as a PEM document labelled PUBLIC KEY or as bare base64 of
// its DER form (white space anywhere), after stripping surrounding blanks,
// byte-order marks, one pair of matching quotes, CR LF line ends and
// line breaks written as backslash-n. The DER must be exactly an Ed25519
// SubjectPublicKeyInfo (no parameters) whose 32 bytes are a canonical
// encoding of a curve point. Any failure: ManifestPublicKeyInvalid.
std::expected<ManifestPublicKey, ApiError> parse_manifest_public_key(std::string_view text);

// The DER SubjectPublicKeyInfo of an Ed25519 key (44 bytes).
std::string ed25519_spki_der(const std::array<std::uint8_t, 32>& key);

// True when the 32 bytes decode, per RFC 8032, to a point of Ed25519: y
// below the field prime, x recoverable, and not the "negative zero" x.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& encoded);

using Ed25519Signature = std::array<std::uint8_t, 64>;

// Plain Ed25519 (no context, no prehash) over `message`. S must be below the
// group order; R is compared byte for byte with the encoding of
// [S]B - [k]A. On failure, the verifier's description of the error.
std::expected<void, std::string> verify_ed25519(const ManifestPublicKey& key, std::string_view message,
                                                const Ed25519Signature& signature);

}  // namespace kestrune::download_api
