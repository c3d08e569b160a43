// Records of the store API that cross module boundaries: what a resolution
// yields, what the engine is granted and reports, and what the commands
// return. Wire-only records (ResolveWire, SessionWire, ...) live with the
// code that reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/file_record.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/release_identity.h"

namespace kestrune::download_api {

// Where the store stands with one object of a session.
enum class ObjectState : std::uint8_t { Pending, Authorized, Verified };

// One storage object of a download session.
struct ResolvedObject : ObjectRef {
  // Stays Pending until set; resolved_download fills it from the answer's text, which
  // check_objects has already found among the known names.
  ObjectState state = ObjectState::Pending;
  // Compares the ObjectRef part as well as the state, so the same object seen once as Authorized
  // and once as Verified is unequal.
  friend bool operator==(const ResolvedObject&, const ResolvedObject&) = default;
};

// A download resolution that passed every check.
struct ResolvedDownload : ReleaseIdentity {
  SessionId sessionId;
  std::string manifestSignature;
  // Moved out of the checked manifest, one record per path. Several paths may share a storage
  // object, so this list can be longer than `objects`.
  std::vector<FileRecord> files;
  // Each object appears once, in the answer's order, and matches the manifest in id, digest and
  // size. Unless the resolution was checked with requireAllObjects, it may cover just part of the
  // manifest, so a file's object need not be found here.
  std::vector<ResolvedObject> objects;
  // Equal to objects.size(), as check_objects requires. A shared object counts once: three files,
  // two of them on one object of 10 bytes and the third on one of 5, give 2 objects and 15 bytes,
  // not 3 and 25.
  std::uint64_t totalObjects = 0;
  std::uint64_t totalBytes = 0;
  // At most totalObjects, and verifiedBytes at most totalBytes; check_session refuses an answer
  // that breaks this. For a Transferred session both pairs must be equal.
  std::uint64_t verifiedObjects = 0;
  std::uint64_t verifiedBytes = 0;
  friend bool operator==(const ResolvedDownload&, const ResolvedDownload&) = default;
};

// The state of a download session as the store answers it (Active,
// Transferred), and the outcome of a transfer job: Completed or
// InstalledLocal (first installation), PreparedLocal (preparation).
enum class DownloadStatus : std::uint8_t {
  // The order of the enumerators is tied to the names in EnumText<DownloadStatus> below: a value
  // added or moved here needs the same change there. check_session accepts just Active and
  // Transferred in a resolution, though the other three texts also parse.
  Active,
  Transferred,
  Completed,
  InstalledLocal,
  PreparedLocal,
};

// The store's answer to a verification, and the result of every transfer
// job.
struct DownloadProgress {
  SessionId sessionId;
  DownloadStatus status = DownloadStatus::Active;
  std::uint64_t verifiedObjects = 0;
  std::uint64_t verifiedBytes = 0;
  std::uint64_t totalObjects = 0;
  std::uint64_t totalBytes = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// One signed download permission for one storage object.
struct DownloadGrant : ObjectRef {
  std::string url;
  // A list of pairs, not a map, so the order is kept and a name may occur twice.
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t expiresAt = 0;  // Unix seconds
  friend bool operator==(const DownloadGrant&, const DownloadGrant&) = default;
};

// The only state a completion answer may report.
enum class CompletionStatus : std::uint8_t { Completed };

// The store's answer to an installation completion.
struct InstallationCompletion {
  SessionId sessionId;
  CompletionStatus status = CompletionStatus::Completed;
  std::string installedAt;
};

// The release that a resolution names.
struct ReleaseWire {
  // Plain text, unlike the typed ids of ResolvedDownload. For a resolution, check_session requires
  // `id` and `editionId` to be version 4 UUIDs before they are converted; `version` is carried
  // over without a check there.
  std::string id;
  std::string editionId;
  std::string version;
  friend bool operator==(const ReleaseWire&, const ReleaseWire&) = default;
};

// One edition-upgrade offer.
struct EditionUpgradeOffer {
  std::string offerId;
  std::string targetEditionId;
  std::string targetEditionName;
  std::uint64_t amountMinor = 0;
  std::string currencyCode;
  std::string regionCode;
  friend bool operator==(const EditionUpgradeOffer&, const EditionUpgradeOffer&) = default;
};

// An update or upgrade that can be downloaded.
struct AvailableResolution {
  // The source fields describe a different release from the one in `download`, which has its own
  // releaseId, manifestSha256 and files. Keep the two sets apart when comparing file lists.
  ReleaseId sourceReleaseId;
  Sha256Digest sourceManifestSha256;
  std::vector<FileRecord> sourceFiles;
  ResolvedDownload download;
};

// First alternative of UpdateResolution, so a default-constructed one holds this with empty
// release texts. Test which alternative is held before reading `release`.
struct UpToDate {
  ReleaseWire release;
};
// First alternative of UpgradeResolution and therefore its default. It carries no data, and is
// unrelated to ObjectState::Pending, whose scoped enum keeps the names from clashing.
struct Pending {};

using UpdateResolution = std::variant<UpToDate, AvailableResolution>;
using UpgradeResolution = std::variant<Pending, AvailableResolution>;

}  // namespace kestrune::download_api

// Texts stand in enumerator order, so Verified, with value 2, is names[2]. A text outside the
// table gives no value, and check_objects then refuses the object.
template <>
struct kestrune::json::EnumText<kestrune::download_api::ObjectState> {
  static constexpr std::array<std::string_view, 3> names{"PENDING", "AUTHORIZED", "VERIFIED"};
};

template <>
struct kestrune::json::EnumText<kestrune::download_api::CompletionStatus> {
  static constexpr std::array<std::string_view, 1> names{"COMPLETED"};
};

// Five texts for five enumerators, in the same order. "COMPLETED" also stands in the table of
// CompletionStatus; the tables are chosen by enum type, so the same text yields a different type
// in each.
template <>
struct kestrune::json::EnumText<kestrune::download_api::DownloadStatus> {
  static constexpr std::array<std::string_view, 5> names{"ACTIVE", "TRANSFERRED", "COMPLETED", "INSTALLED_LOCAL",
                                                         "PREPARED_LOCAL"};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ResolvedObject> {
  using T = kestrune::download_api::ResolvedObject;
  static constexpr std::string_view name = "ResolvedObject";
  // The first three members come from the ObjectRef base but are listed beside `state`, so the
  // JSON is one flat object with no nested part for the base. Listing a member here is what puts
  // it in the JSON: a new field of the struct is left out until it is added.
  static constexpr auto members = std::tuple{
      json::member("storageObjectId", &T::storageObjectId), json::member("sha256", &T::sha256),
      json::member("sizeBytes", &T::sizeBytes), json::member("state", &T::state)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ResolvedDownload> {
  using T = kestrune::download_api::ResolvedDownload;
  static constexpr std::string_view name = "ResolvedDownload";
  // The release id, edition id, version and manifest digest are inherited from ReleaseIdentity and
  // are listed flat after sessionId. The order here is the order written, so moving an entry
  // changes the text even though the data stays the same.
  static constexpr auto members = std::tuple{json::member("sessionId", &T::sessionId),
                                             json::member("releaseId", &T::releaseId),
                                             json::member("editionId", &T::editionId),
                                             json::member("version", &T::version),
                                             json::member("manifestSha256", &T::manifestSha256),
                                             json::member("manifestSignature", &T::manifestSignature),
                                             json::member("files", &T::files),
                                             json::member("objects", &T::objects),
                                             json::member("totalObjects", &T::totalObjects),
                                             json::member("totalBytes", &T::totalBytes),
                                             json::member("verifiedObjects", &T::verifiedObjects),
                                             json::member("verifiedBytes", &T::verifiedBytes)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::DownloadProgress> {
  using T = kestrune::download_api::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  // The verified counters come before the totals here, the reverse of ResolvedDownload. Code that
  // compares the written text depends on each order as it stands.
  static constexpr auto members = std::tuple{json::member("sessionId", &T::sessionId),
                                             json::member("status", &T::status),
                                             json::member("verifiedObjects", &T::verifiedObjects),
                                             json::member("verifiedBytes", &T::verifiedBytes),
                                             json::member("totalObjects", &T::totalObjects),
                                             json::member("totalBytes", &T::totalBytes)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::InstallationCompletion> {
  using T = kestrune::download_api::InstallationCompletion;
  static constexpr std::string_view name = "InstallationCompletion";
  static constexpr auto members = std::tuple{json::member("sessionId", &T::sessionId),
                                             json::member("status", &T::status),
                                             json::member("installedAt", &T::installedAt)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::ReleaseWire> {
  using T = kestrune::download_api::ReleaseWire;
  static constexpr std::string_view name = "ReleaseWire";
  // The key is "id" here, whereas ResolvedDownload writes its release id as "releaseId"; the two
  // forms are not interchangeable.
  static constexpr auto members = std::tuple{json::member("id", &T::id), json::member("editionId", &T::editionId),
                                             json::member("version", &T::version)};
};

template <>
struct kestrune::json::Record<kestrune::download_api::EditionUpgradeOffer> {
  using T = kestrune::download_api::EditionUpgradeOffer;
  static constexpr std::string_view name = "EditionUpgradeOffer";
  // serialize_edition_upgrade_offers writes a vector of these as an array, applying this member
  // list to each element, so a renamed key changes the answer of the offers command.
  static constexpr auto members = std::tuple{json::member("offerId", &T::offerId),
                                             json::member("targetEditionId", &T::targetEditionId),
                                             json::member("targetEditionName", &T::targetEditionName),
                                             json::member("amountMinor", &T::amountMinor),
                                             json::member("currencyCode", &T::currencyCode),
                                             json::member("regionCode", &T::regionCode)};
};
