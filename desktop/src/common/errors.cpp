/*
 * Turns each error value into its stable code text by table lookup. There is one table per plain
 * enumeration, and an enumerator's numeric value is the index of its row, so tables here and
 * enumerations in the header must change together. Two error types are not plain enumerations: an
 * update error may hand over to the installation table, and a run's error is first resolved to the
 * alternative it holds. The same tables are joined at compile time into one flat list of codes.
 */
#include "common/errors.h"

#include <array>
#include <cstddef>
#include <utility>

namespace kestrune {
namespace {

// One row of a table: the enumerator's name for diagnostic lines, and the code text shown to the
// page. Both are views of string literals, so they stay valid for the whole run.
struct Entry {
  std::string_view name;
  std::string_view code;
};

// Rows must stand in the order of InstallationError's enumerators. The array's size is deduced
// from the rows, so a swapped or forgotten row still compiles and gives later errors the wrong
// code. The same holds for the other tables.
constexpr std::array kInstallation{
    Entry{"RootInvalid", "INSTALLATION_ROOT_INVALID"},
    Entry{"ManifestPathInvalid", "INSTALLATION_MANIFEST_PATH_INVALID"},
    Entry{"ManifestPathCollision", "INSTALLATION_MANIFEST_PATH_COLLISION"},
    Entry{"SizeOverflow", "INSTALLATION_SIZE_OVERFLOW"},
    Entry{"DestinationNotEmpty", "INSTALLATION_DESTINATION_NOT_EMPTY"},
    Entry{"ReparsePoint", "INSTALLATION_REPARSE_POINT_REJECTED"},
    Entry{"FilesystemUnsupported", "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
    Entry{"DiskSpaceInsufficient", "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
    Entry{"FilesystemUnavailable", "INSTALLATION_FILESYSTEM_UNAVAILABLE"},
    Entry{"JournalMismatch", "INSTALLATION_JOURNAL_MISMATCH"},
    Entry{"IdentityInvalid", "INSTALLATION_IDENTITY_INVALID"},
    Entry{"PayloadIncomplete", "INSTALLATION_PAYLOAD_INCOMPLETE"},
};

constexpr std::array kTransfer{
    Entry{"GrantRenewalLimit", "DOWNLOAD_GRANT_RENEWAL_LIMIT"},
    Entry{"UrlForbidden", "DOWNLOAD_URL_FORBIDDEN"},
    Entry{"HeaderForbidden", "DOWNLOAD_HEADER_FORBIDDEN"},
    Entry{"ObjectForbidden", "DOWNLOAD_OBJECT_FORBIDDEN"},
    Entry{"ObjectNotFound", "DOWNLOAD_OBJECT_NOT_FOUND"},
    Entry{"RangeRejected", "DOWNLOAD_RANGE_REJECTED"},
    Entry{"SizeMismatch", "DOWNLOAD_SIZE_MISMATCH"},
    Entry{"HashMismatch", "DOWNLOAD_HASH_MISMATCH"},
    Entry{"TransferInterrupted", "DOWNLOAD_TRANSFER_INTERRUPTED"},
    Entry{"LocalIoFailed", "DOWNLOAD_LOCAL_IO_FAILED"},
    Entry{"ControlPlaneRejected", "DOWNLOAD_CONTROL_PLANE_REJECTED"},
};

constexpr std::array kState{
    Entry{"StateUnavailable", "DOWNLOADER_STATE_UNAVAILABLE"},
    Entry{"SessionInvalid", "DOWNLOADER_SESSION_INVALID"},
};

constexpr std::array kApi{
    Entry{"Authentication", "DOWNLOADER_AUTH_REQUIRED"},
    Entry{"Entitlement", "DOWNLOAD_ENTITLEMENT_UNAVAILABLE"},
    Entry{"RenewalLimit", "DOWNLOAD_RENEWAL_LIMIT_REACHED"},
    Entry{"Unavailable", "DOWNLOAD_API_UNAVAILABLE"},
    Entry{"InvalidResponse", "DOWNLOAD_API_RESPONSE_INVALID"},
    Entry{"ManifestPublicKeyInvalid", "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID"},
    Entry{"ReleaseUnavailable", "DOWNLOAD_RELEASE_UNAVAILABLE"},
};

// Index 0 (Installation) shows the wrapped error's code instead.
constexpr std::array kUpdate{
    Entry{"Installation", ""},
    Entry{"ManifestInvalid", "UPDATE_MANIFEST_INVALID"},
    Entry{"ManifestPathCollision", "UPDATE_MANIFEST_PATH_COLLISION"},
    Entry{"BaseEvidenceInvalid", "UPDATE_BASE_EVIDENCE_INVALID"},
    Entry{"BaseContentInvalid", "UPDATE_BASE_CONTENT_INVALID"},
    Entry{"JournalMismatch", "UPDATE_JOURNAL_MISMATCH"},
    Entry{"RollbackUnsafe", "UPDATE_ROLLBACK_UNSAFE"},
    Entry{"AlreadyRolledBack", "UPDATE_ALREADY_ROLLED_BACK"},
};

// SessionStateInvalid is an empty marker type with no enumerator to index by, so its single code
// stands outside the tables.
constexpr std::string_view kSessionStateInvalid = "DOWNLOAD_SESSION_STATE_INVALID";

constexpr std::array kDownloader{
    Entry{"LocalDataUnavailable", "DOWNLOADER_LOCAL_DATA_UNAVAILABLE"},
    Entry{"StateInvalid", "DOWNLOADER_STATE_INVALID"},
    Entry{"ApiUrlRequired", "DOWNLOADER_API_URL_REQUIRED"},
    Entry{"RuntimeUnavailable", "DOWNLOADER_RUNTIME_UNAVAILABLE"},
    Entry{"BrowserUnavailable", "DOWNLOADER_BROWSER_UNAVAILABLE"},
    Entry{"R2HostsRequired", "DOWNLOADER_R2_HOSTS_REQUIRED"},
    Entry{"UpgradeRegionInvalid", "DOWNLOADER_UPGRADE_REGION_INVALID"},
    Entry{"UpgradeCurrencyInvalid", "DOWNLOADER_UPGRADE_CURRENCY_INVALID"},
};

constexpr std::array kCommand{
    Entry{"InstallationRebindNotAllowed", "INSTALLATION_REBIND_NOT_ALLOWED"},
    Entry{"UpdateConfirmedInstallationRequired", "UPDATE_CONFIRMED_INSTALLATION_REQUIRED"},
    Entry{"UpdateEditionMismatch", "UPDATE_EDITION_MISMATCH"},
    Entry{"UpdateNotAvailable", "UPDATE_NOT_AVAILABLE"},
    Entry{"UpdateRollbackNotAllowed", "UPDATE_ROLLBACK_NOT_ALLOWED"},
    Entry{"UpdateSessionMismatch", "UPDATE_SESSION_MISMATCH"},
    Entry{"UpdateRemoteConfirmationFailed", "UPDATE_REMOTE_CONFIRMATION_FAILED"},
    Entry{"UpgradeConfirmedInstallationRequired", "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED"},
    Entry{"UpgradeEditionMismatch", "UPGRADE_EDITION_MISMATCH"},
    Entry{"UpgradeNotAvailable", "UPGRADE_NOT_AVAILABLE"},
    Entry{"UpgradeRollbackNotAllowed", "UPGRADE_ROLLBACK_NOT_ALLOWED"},
    Entry{"UpgradeSessionMismatch", "UPGRADE_SESSION_MISMATCH"},
    Entry{"UpgradeRemoteConfirmationFailed", "UPGRADE_REMOTE_CONFIRMATION_FAILED"},
};

template <typename E, std::size_t N>
constexpr const Entry& entry(const std::array<Entry, N>& table, E value) {
  // The lookup has no bounds check: the value must be a declared enumerator that has a row.
  // TransferError::RangeRejected has the value 5 and so picks the sixth row of kTransfer,
  // DOWNLOAD_RANGE_REJECTED.
  return table[static_cast<std::size_t>(std::to_underlying(value))];
}

// The - 1 leaves out kUpdate's empty first row and the + 1 counts kSessionStateInvalid: 12 + 11 +
// 2 + 7 + 7 + 1 + 8 + 13 = 61.
constexpr std::size_t kCodeCount = kInstallation.size() + kTransfer.size() + kState.size() + kApi.size() +
                                   (kUpdate.size() - 1) + 1 + kDownloader.size() + kCommand.size();

// Adds the codes in the same order as the terms of kCodeCount. A new table has to be added in both
// places: if it is missing from the count, the write past the array's end stops compilation, but
// if it is missing here, empty texts are left at the end of the list.
constexpr std::array<std::string_view, kCodeCount> build_all_codes() {
  std::array<std::string_view, kCodeCount> codes{};
  std::size_t i = 0;
  for (const auto& e : kInstallation) codes[i++] = e.code;
  for (const auto& e : kTransfer) codes[i++] = e.code;
  for (const auto& e : kState) codes[i++] = e.code;
  for (const auto& e : kApi) codes[i++] = e.code;
  // Starts at 1 because row 0 has no code of its own; the installation codes it stands for are
  // already in the list.
  for (std::size_t k = 1; k < kUpdate.size(); ++k) codes[i++] = kUpdate[k].code;
  codes[i++] = kSessionStateInvalid;
  for (const auto& e : kDownloader) codes[i++] = e.code;
  for (const auto& e : kCommand) codes[i++] = e.code;
  return codes;
}

constexpr auto kAllCodes = build_all_codes();

}  // namespace

std::string_view error_code(InstallationError error) { return entry(kInstallation, error).code; }
std::string_view error_code(TransferError error) { return entry(kTransfer, error).code; }
std::string_view error_code(StateError error) { return entry(kState, error).code; }
std::string_view error_code(ApiError error) { return entry(kApi, error).code; }
std::string_view error_code(DownloaderError error) { return entry(kDownloader, error).code; }
std::string_view error_code(CommandError error) { return entry(kCommand, error).code; }

// The wrapping kind has to be handled before the lookup, since its own row holds an empty text. An
// UpdateError made from DiskSpaceInsufficient therefore gives
// INSTALLATION_DISK_SPACE_INSUFFICIENT.
std::string_view error_code(UpdateError error) {
  if (error.kind() == UpdateError::Kind::Installation) return error_code(error.installation());
  return entry(kUpdate, error.kind()).code;
}

// Tries the two enumerations in turn and takes whatever is left as SessionStateInvalid. An
// alternative added to the variant would fall through to that code too unless it gets its own test
// here.
std::string_view error_code(const DownloadSessionError& error) {
  if (const auto* api = std::get_if<ApiError>(&error)) return error_code(*api);
  if (const auto* transfer = std::get_if<TransferError>(&error)) return error_code(*transfer);
  return kSessionStateInvalid;
}

std::string_view debug_name(InstallationError error) { return entry(kInstallation, error).name; }
std::string_view debug_name(ApiError error) { return entry(kApi, error).name; }
std::string_view debug_name(TransferError error) { return entry(kTransfer, error).name; }

// The span refers to a constant with static storage, so callers may keep it.
std::span<const std::string_view> all_error_codes() { return kAllCodes; }

}  // namespace kestrune
