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

namespace kestrune {

// The signed envelope of a release manifest.
struct ManifestWire {
  std::uint8_t schemaVersion = 0;
  std::string canonicalJson;  // the manifest document; hashed and signed as these bytes
  std::string sha256;
  std::string signature;  // base64 of the 64-byte Ed25519 signature
};

// The document inside canonicalJson.
struct CanonicalManifest {
  std::uint8_t schemaVersion = 0;
  std::vector<FileRecord> files;
};

struct SessionWire {
  std::string id;
  std::string kind;
  std::string status;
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
  std::uint64_t sizeBytes = 0;
  std::string state;
};

// The answer of a download resolution (and the `download` of an available
// update or upgrade).
struct ResolveWire {
  SessionWire session;
  ReleaseWire release;
  ManifestWire manifest;
  std::vector<ObjectWire> objects;
};

// The installed release as the store sees it.
struct UpdateSourceWire {
  std::string releaseId;
  ManifestWire manifest;
};

struct UpdateResolutionRequest {
  std::string installedReleaseId;
  std::string installedManifestSha256;
};

struct AuthorizationRequest {
  std::vector<std::string> storageObjectIds;
};

struct SignedTransferWire {
  std::string url;
  json::StringMap headers;
};

struct TransferWire {
  std::string storageObjectId;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::uint8_t authorizationCount = 0;
  std::uint8_t renewalCount = 0;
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

}  // namespace kestrune

template <>
struct kestrune::json::Record<kestrune::ManifestWire> {
  static constexpr std::string_view name = "ManifestWire";
  static constexpr auto members = std::tuple{json::member("schemaVersion", &ManifestWire::schemaVersion),
                                             json::member("canonicalJson", &ManifestWire::canonicalJson),
                                             json::member("sha256", &ManifestWire::sha256),
                                             json::member("signature", &ManifestWire::signature)};
};

template <>
struct kestrune::json::Record<kestrune::CanonicalManifest> {
  static constexpr std::string_view name = "CanonicalManifest";
  static constexpr auto members = std::tuple{json::member("schemaVersion", &CanonicalManifest::schemaVersion),
                                             json::member("files", &CanonicalManifest::files)};
};

template <>
struct kestrune::json::Record<kestrune::SessionWire> {
  static constexpr std::string_view name = "SessionWire";
  static constexpr auto members = std::tuple{json::member("id", &SessionWire::id),
                                             json::member("kind", &SessionWire::kind),
                                             json::member("status", &SessionWire::status),
                                             json::member("totalObjects", &SessionWire::totalObjects),
                                             json::member("totalBytes", &SessionWire::totalBytes),
                                             json::member("verifiedObjects", &SessionWire::verifiedObjects),
                                             json::member("verifiedBytes", &SessionWire::verifiedBytes)};
};

template <>
struct kestrune::json::Record<kestrune::ObjectWire> {
  static constexpr std::string_view name = "ResolvedObject";
  static constexpr auto members = std::tuple{
      json::member("storageObjectId", &ObjectWire::storageObjectId), json::member("sha256", &ObjectWire::sha256),
      json::member("sizeBytes", &ObjectWire::sizeBytes), json::member("state", &ObjectWire::state)};
};

template <>
struct kestrune::json::Record<kestrune::ResolveWire> {
  static constexpr std::string_view name = "ResolveWire";
  static constexpr auto members = std::tuple{
      json::member("session", &ResolveWire::session), json::member("release", &ResolveWire::release),
      json::member("manifest", &ResolveWire::manifest), json::member("objects", &ResolveWire::objects)};
};

template <>
struct kestrune::json::Record<kestrune::UpdateSourceWire> {
  static constexpr std::string_view name = "UpdateSourceWire";
  static constexpr auto members = std::tuple{json::member("releaseId", &UpdateSourceWire::releaseId),
                                             json::member("manifest", &UpdateSourceWire::manifest)};
};

template <>
struct kestrune::json::Record<kestrune::UpdateResolutionRequest> {
  static constexpr std::string_view name = "UpdateResolutionRequest";
  static constexpr auto members = std::tuple{
      json::member("installedReleaseId", &UpdateResolutionRequest::installedReleaseId),
      json::member("installedManifestSha256", &UpdateResolutionRequest::installedManifestSha256)};
};

template <>
struct kestrune::json::Record<kestrune::AuthorizationRequest> {
  static constexpr std::string_view name = "AuthorizationRequest";
  static constexpr auto members = std::tuple{
      json::member("storageObjectIds", &AuthorizationRequest::storageObjectIds)};
};

template <>
struct kestrune::json::Record<kestrune::SignedTransferWire> {
  static constexpr std::string_view name = "SignedTransferWire";
  static constexpr auto members = std::tuple{json::member("url", &SignedTransferWire::url),
                                             json::member("headers", &SignedTransferWire::headers)};
};

template <>
struct kestrune::json::Record<kestrune::TransferWire> {
  static constexpr std::string_view name = "TransferWire";
  static constexpr auto members = std::tuple{json::member("storageObjectId", &TransferWire::storageObjectId),
                                             json::member("sha256", &TransferWire::sha256),
                                             json::member("sizeBytes", &TransferWire::sizeBytes),
                                             json::member("authorizationCount", &TransferWire::authorizationCount),
                                             json::member("renewalCount", &TransferWire::renewalCount),
                                             json::member("expiresInSeconds", &TransferWire::expiresInSeconds),
                                             json::member("download", &TransferWire::download)};
};

template <>
struct kestrune::json::Record<kestrune::AuthorizationResponse> {
  static constexpr std::string_view name = "AuthorizationResponse";
  static constexpr auto members = std::tuple{json::member("transfers", &AuthorizationResponse::transfers)};
};

template <>
struct kestrune::json::Record<kestrune::VerificationRequest> {
  static constexpr std::string_view name = "VerificationRequest";
  static constexpr auto members = std::tuple{json::member("objects", &VerificationRequest::objects)};
};

template <>
struct kestrune::json::Record<kestrune::InstallationCompletionRequest> {
  static constexpr std::string_view name = "InstallationCompletionRequest";
  static constexpr auto members = std::tuple{
      json::member("manifestSha256", &InstallationCompletionRequest::manifestSha256)};
};

template <>
struct kestrune::json::Record<kestrune::OfferListWire> {
  static constexpr std::string_view name = "OfferListWire";
  static constexpr auto members = std::tuple{json::member("offers", &OfferListWire::offers)};
};

template <>
struct kestrune::json::Record<kestrune::HandoffRequest> {
  static constexpr std::string_view name = "HandoffRequest";
  static constexpr auto members = std::tuple{json::member("offerId", &HandoffRequest::offerId),
                                             json::member("regionCode", &HandoffRequest::regionCode),
                                             json::member("currencyCode", &HandoffRequest::currencyCode)};
};

template <>
struct kestrune::json::Record<kestrune::HandoffWire> {
  static constexpr std::string_view name = "HandoffWire";
  static constexpr auto members = std::tuple{json::member("checkoutUrl", &HandoffWire::checkoutUrl)};
};

template <>
struct kestrune::json::Record<kestrune::ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto members = std::tuple{json::member("code", &ErrorEnvelope::code)};
};
