// Wire records of the store API: request bodies and answers as they travel,
// before their values are checked. The fake store of the tests writes its
// answers with the same descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "download_api/records.h"

namespace kestrune::download_api {

// The signed envelope of a release manifest.
struct ManifestWire {
  std::uint8_t schemaVersion = 0;
  std::string canonicalJson;  // the manifest document; hashed and signed as these bytes
  // For an installed release's manifest, check_available_resolution wants 64 characters here,
  // equal to the installed digest.
  std::string sha256;
  std::string signature;  // base64 of the 64-byte Ed25519 signature
};

// The document inside canonicalJson.
struct CanonicalManifest {
  std::uint8_t schemaVersion = 0;
  std::vector<FileRecord> files;
};

// In the array form the values stand in the order of the Record below: ["i","k","s",1,2,0,0] has
// one object in total, two bytes in total and nothing verified.
struct SessionWire {
  std::string id;
  std::string kind;
  std::string status;
  // The counters start at zero, so a default ResolveWire{} has defined values, as the tests use
  // it.
  std::uint64_t totalObjects = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t verifiedObjects = 0;
  std::uint64_t verifiedBytes = 0;
};

// One object of a resolution answer, its state as the store wrote it; the
// checks of the answer turn it into a ResolvedObject.
struct ObjectWire {
  std::string storageObjectId;
  std::string sha256;
  // Together with sha256 this is what identifies content: an available answer is refused when an
  // object's digest and size match those of an installed file.
  std::uint64_t sizeBytes = 0;
  std::string state;
};

// The answer of a download resolution (and the `download` of an available
// update or upgrade).
struct ResolveWire {
  SessionWire session;
  ReleaseWire release;
  ManifestWire manifest;
  // May be empty as far as reading goes.
  std::vector<ObjectWire> objects;
};

// How a resolution's answer is read: the release manifest it carries is one
// long text.
inline constexpr json::ParseOptions kResolveAnswerOptions{.long_texts = true};

// The installed release as the store sees it.
struct UpdateSourceWire {
  // Compared as text with the installed release's id after its form was checked, so the same id in
  // other letter case does not match.
  std::string releaseId;
  ManifestWire manifest;
};

// Carries the two values whose form check_installed_release_arguments checks: a version-4 UUID and
// a lower-case hexadecimal digest.
struct UpdateResolutionRequest {
  std::string installedReleaseId;
  std::string installedManifestSha256;
};

// The list travels under a named member, {"storageObjectIds":[...]}, and not as a bare array of
// ids.
struct AuthorizationRequest {
  std::vector<std::string> storageObjectIds;
};

// The headers are a map with free names, unlike the fixed members of the other records here.
struct SignedTransferWire {
  std::string url;
  json::StringMap headers;
};

// Repeats the object's id, digest and size beside its signed transfer, so an entry can be matched
// to an object by its own values and need not rely on its place in the list.
struct TransferWire {
  std::string storageObjectId;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  // Both counts are held in eight bits, so they reach 255 at most; sizes and times have 64.
  std::uint8_t authorizationCount = 0;
  std::uint8_t renewalCount = 0;
  // A span of seconds, not a point in time: it has meaning only with the moment from which it is
  // counted.
  std::uint64_t expiresInSeconds = 0;
  SignedTransferWire download;
};

struct AuthorizationResponse {
  std::vector<TransferWire> transfers;
};

struct VerificationRequest {
  std::vector<ObjectRef> objects;
};

struct InstallationCompletionRequest {
  std::string manifestSha256;
};

struct OfferListWire {
  std::vector<EditionUpgradeOffer> offers;
};

struct HandoffRequest {
  std::string offerId;
  std::string regionCode;
  std::string currencyCode;
};

struct HandoffWire {
  std::string checkoutUrl;
};

// The body of a refused answer; absent and null codes both mean "no code".
struct ErrorEnvelope {
  std::optional<std::string> code;
};

}  // namespace kestrune::download_api

// The specializations stand after the closed namespace because they belong to kestrune::json,
// which download_api does not enclose. Each must be visible before the code that first reads or
// writes its type, which is why they share a header with the structs.
template <>
struct kestrune::json::Record<kestrune::download_api::ManifestWire> {
  using T = kestrune::download_api::ManifestWire;
  // Shown in messages, as in "expected struct UpdateSourceWire", so changing such a name changes
  // the texts that tests compare.
  static constexpr std::string_view name = "ManifestWire";
  // The strings are the names on the wire and independent of the C++ fields: renaming a field here
  // leaves the format alone. The order is part of the format too, since a record can also arrive
  // as an array, [1,"...","d","s"], whose elements are taken by place.
  static constexpr auto members = std::tuple{
      json::member("schemaVersion", &T::schemaVersion), json::member("canonicalJson", &T::canonicalJson),
      json::member("sha256", &T::sha256), json::member("signature", &T::signature)};
};

// Needed apart from the envelope's description because canonicalJson is a string there: its
// contents are a second JSON document, read in a step of its own.
template <>
struct kestrune::json::Record<kestrune::download_api::CanonicalManifest> {
  using T = kestrune::download_api::CanonicalManifest;
  static constexpr std::string_view name = "CanonicalManifest";
  static constexpr auto members = std::tuple{json::member("schemaVersion", &T::schemaVersion),
                                             json::member("files", &T::files)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::SessionWire> {
  using T = kestrune::download_api::SessionWire;
  static constexpr std::string_view name = "SessionWire";
  // The first three are texts and the last four numbers. Swapping two of the same type would still
  // compile and would silently exchange their values in the array form.
  static constexpr auto members = std::tuple{json::member("id", &T::id),
                                             json::member("kind", &T::kind),
                                             json::member("status", &T::status),
                                             json::member("totalObjects", &T::totalObjects),
                                             json::member("totalBytes", &T::totalBytes),
                                             json::member("verifiedObjects", &T::verifiedObjects),
                                             json::member("verifiedBytes", &T::verifiedBytes)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ObjectWire> {
  using T = kestrune::download_api::ObjectWire;
  // Differs from the C++ type's name, so a message about a malformed object speaks of a
  // ResolvedObject even though it was an ObjectWire being read.
  static constexpr std::string_view name = "ResolvedObject";
  static constexpr auto members = std::tuple{
      json::member("storageObjectId", &T::storageObjectId), json::member("sha256", &T::sha256),
      json::member("sizeBytes", &T::sizeBytes), json::member("state", &T::state)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ResolveWire> {
  using T = kestrune::download_api::ResolveWire;
  static constexpr std::string_view name = "ResolveWire";
  // Nested records are read through their own descriptions, so a change to ManifestWire's members
  // reaches the download's manifest here and the source's manifest in UpdateSourceWire alike.
  static constexpr auto members = std::tuple{
      json::member("session", &T::session), json::member("release", &T::release),
      json::member("manifest", &T::manifest), json::member("objects", &T::objects)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::UpdateSourceWire> {
  using T = kestrune::download_api::UpdateSourceWire;
  // The tests compare this name within whole messages, both for a source that is no record and for
  // a bad `releaseId` inside it.
  static constexpr std::string_view name = "UpdateSourceWire";
  static constexpr auto members = std::tuple{json::member("releaseId", &T::releaseId),
                                             json::member("manifest", &T::manifest)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::UpdateResolutionRequest> {
  using T = kestrune::download_api::UpdateResolutionRequest;
  static constexpr std::string_view name = "UpdateResolutionRequest";
  // Both members are texts, so exchanging the two pointers would compile and send the digest as
  // the release id.
  static constexpr auto members = std::tuple{json::member("installedReleaseId", &T::installedReleaseId),
                                             json::member("installedManifestSha256", &T::installedManifestSha256)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::AuthorizationRequest> {
  using T = kestrune::download_api::AuthorizationRequest;
  static constexpr std::string_view name = "AuthorizationRequest";
  static constexpr auto members = std::tuple{json::member("storageObjectIds", &T::storageObjectIds)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::SignedTransferWire> {
  using T = kestrune::download_api::SignedTransferWire;
  static constexpr std::string_view name = "SignedTransferWire";
  // The map is a single member, so header names appear one level down, inside `headers`, and
  // cannot collide with `url`.
  static constexpr auto members = std::tuple{json::member("url", &T::url), json::member("headers", &T::headers)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::TransferWire> {
  using T = kestrune::download_api::TransferWire;
  static constexpr std::string_view name = "TransferWire";
  // `download` is a nested record here, holding the address and headers; in ResolveWire's
  // surroundings the same word names a whole resolution answer.
  static constexpr auto members = std::tuple{json::member("storageObjectId", &T::storageObjectId),
                                             json::member("sha256", &T::sha256),
                                             json::member("sizeBytes", &T::sizeBytes),
                                             json::member("authorizationCount", &T::authorizationCount),
                                             json::member("renewalCount", &T::renewalCount),
                                             json::member("expiresInSeconds", &T::expiresInSeconds),
                                             json::member("download", &T::download)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::AuthorizationResponse> {
  using T = kestrune::download_api::AuthorizationResponse;
  static constexpr std::string_view name = "AuthorizationResponse";
  static constexpr auto members = std::tuple{json::member("transfers", &T::transfers)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::VerificationRequest> {
  using T = kestrune::download_api::VerificationRequest;
  static constexpr std::string_view name = "VerificationRequest";
  // The elements are ObjectRef records, written through that type's own description.
  static constexpr auto members = std::tuple{json::member("objects", &T::objects)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::InstallationCompletionRequest> {
  using T = kestrune::download_api::InstallationCompletionRequest;
  static constexpr std::string_view name = "InstallationCompletionRequest";
  static constexpr auto members = std::tuple{json::member("manifestSha256", &T::manifestSha256)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::OfferListWire> {
  using T = kestrune::download_api::OfferListWire;
  static constexpr std::string_view name = "OfferListWire";
  static constexpr auto members = std::tuple{json::member("offers", &T::offers)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::HandoffRequest> {
  using T = kestrune::download_api::HandoffRequest;
  static constexpr std::string_view name = "HandoffRequest";
  // Three texts in a row: the pairing of name and pointer is all that keeps region and currency
  // apart, as the compiler cannot tell them from each other.
  static constexpr auto members = std::tuple{json::member("offerId", &T::offerId),
                                             json::member("regionCode", &T::regionCode),
                                             json::member("currencyCode", &T::currencyCode)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::HandoffWire> {
  using T = kestrune::download_api::HandoffWire;
  static constexpr std::string_view name = "HandoffWire";
  static constexpr auto members = std::tuple{json::member("checkoutUrl", &T::checkoutUrl)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ErrorEnvelope> {
  using T = kestrune::download_api::ErrorEnvelope;
  static constexpr std::string_view name = "ErrorEnvelope";
  // The field is an optional, which is what lets an envelope without a code be told from one whose
  // code is an empty text.
  static constexpr auto members = std::tuple{json::member("code", &T::code)};
};
