/*
 * Pins the error catalogue from three sides. The flat list of codes is checked for duplicates,
 * size and spelling; single errors are compared with code texts written out by hand; and the debug
 * names are compared with the enumerators' names. Because enumerators and table rows are matched
 * by position alone, the handwritten pairs are what reveals a row that has moved.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrune {
namespace {

TEST(ErrorCatalogue, CodesAreDistinctAndWellFormed) {
  const auto codes = all_error_codes();
  // The set compares the texts themselves, not their addresses, and keeps one of each. Its size
  // equals the list's only when no code occurs twice.
  std::set<std::string_view> seen(codes.begin(), codes.end());
  EXPECT_EQ(seen.size(), codes.size());
  // 12 installation, 11 transfer, 2 state, 7 api, 7 update, 1 session,
  // 8 built directly by operations, 13 built by update and upgrade commands.
  EXPECT_EQ(codes.size(), 12u + 11 + 2 + 7 + 7 + 1 + 8 + 13);
  for (const auto code : codes) {
    // Each code must begin with one of the five known prefixes, which also makes an empty text
    // fail, such as one left by a slot of the list that was never filled.
    EXPECT_TRUE(code.starts_with("DOWNLOADER_") || code.starts_with("DOWNLOAD_") ||
                code.starts_with("INSTALLATION_") || code.starts_with("UPDATE_") || code.starts_with("UPGRADE_"))
        << code;
    // Digits are allowed because of codes such as DOWNLOADER_R2_HOSTS_REQUIRED.
    for (const char c : code) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << code;
  }
}

// Each row calls the overload for its error type and sets the result beside the literal expected.
// If an enumerator were inserted in the header without its table row, the enumerators after it
// would read their neighbour's code and fail here. CommandError is represented by its first and
// last enumerators, values 0 and 12.
TEST(ErrorCatalogue, EveryVariantHasItsCode) {
  struct Row {
    std::string_view code;
    std::string_view expected;
  };
  // A bare UpdateError::Kind converts implicitly to UpdateError, so those rows need no wrapping.
  // An InstallationError, ApiError or TransferError has an exact overload of its own, which would
  // win over any conversion; the rows that test the wrapping types therefore build UpdateError or
  // DownloadSessionError explicitly.
  const Row rows[] = {
      {error_code(InstallationError::RootInvalid), "INSTALLATION_ROOT_INVALID"},
      {error_code(InstallationError::ManifestPathInvalid), "INSTALLATION_MANIFEST_PATH_INVALID"},
      {error_code(InstallationError::ManifestPathCollision), "INSTALLATION_MANIFEST_PATH_COLLISION"},
      {error_code(InstallationError::SizeOverflow), "INSTALLATION_SIZE_OVERFLOW"},
      {error_code(InstallationError::DestinationNotEmpty), "INSTALLATION_DESTINATION_NOT_EMPTY"},
      {error_code(InstallationError::ReparsePoint), "INSTALLATION_REPARSE_POINT_REJECTED"},
      {error_code(InstallationError::FilesystemUnsupported), "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {error_code(InstallationError::DiskSpaceInsufficient), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {error_code(InstallationError::FilesystemUnavailable), "INSTALLATION_FILESYSTEM_UNAVAILABLE"},
      {error_code(InstallationError::JournalMismatch), "INSTALLATION_JOURNAL_MISMATCH"},
      {error_code(InstallationError::IdentityInvalid), "INSTALLATION_IDENTITY_INVALID"},
      {error_code(InstallationError::PayloadIncomplete), "INSTALLATION_PAYLOAD_INCOMPLETE"},
      {error_code(TransferError::GrantRenewalLimit), "DOWNLOAD_GRANT_RENEWAL_LIMIT"},
      {error_code(TransferError::UrlForbidden), "DOWNLOAD_URL_FORBIDDEN"},
      {error_code(TransferError::HeaderForbidden), "DOWNLOAD_HEADER_FORBIDDEN"},
      {error_code(TransferError::ObjectForbidden), "DOWNLOAD_OBJECT_FORBIDDEN"},
      {error_code(TransferError::ObjectNotFound), "DOWNLOAD_OBJECT_NOT_FOUND"},
      {error_code(TransferError::RangeRejected), "DOWNLOAD_RANGE_REJECTED"},
      {error_code(TransferError::SizeMismatch), "DOWNLOAD_SIZE_MISMATCH"},
      {error_code(TransferError::HashMismatch), "DOWNLOAD_HASH_MISMATCH"},
      {error_code(TransferError::TransferInterrupted), "DOWNLOAD_TRANSFER_INTERRUPTED"},
      {error_code(TransferError::LocalIoFailed), "DOWNLOAD_LOCAL_IO_FAILED"},
      {error_code(TransferError::ControlPlaneRejected), "DOWNLOAD_CONTROL_PLANE_REJECTED"},
      {error_code(StateError::StateUnavailable), "DOWNLOADER_STATE_UNAVAILABLE"},
      {error_code(StateError::SessionInvalid), "DOWNLOADER_SESSION_INVALID"},
      {error_code(ApiError::Authentication), "DOWNLOADER_AUTH_REQUIRED"},
      {error_code(ApiError::Entitlement), "DOWNLOAD_ENTITLEMENT_UNAVAILABLE"},
      {error_code(ApiError::RenewalLimit), "DOWNLOAD_RENEWAL_LIMIT_REACHED"},
      {error_code(ApiError::Unavailable), "DOWNLOAD_API_UNAVAILABLE"},
      {error_code(ApiError::InvalidResponse), "DOWNLOAD_API_RESPONSE_INVALID"},
      {error_code(ApiError::ManifestPublicKeyInvalid), "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID"},
      {error_code(ApiError::ReleaseUnavailable), "DOWNLOAD_RELEASE_UNAVAILABLE"},
      {error_code(UpdateError::Kind::ManifestInvalid), "UPDATE_MANIFEST_INVALID"},
      {error_code(UpdateError::Kind::ManifestPathCollision), "UPDATE_MANIFEST_PATH_COLLISION"},
      {error_code(UpdateError::Kind::BaseEvidenceInvalid), "UPDATE_BASE_EVIDENCE_INVALID"},
      {error_code(UpdateError::Kind::BaseContentInvalid), "UPDATE_BASE_CONTENT_INVALID"},
      {error_code(UpdateError::Kind::JournalMismatch), "UPDATE_JOURNAL_MISMATCH"},
      {error_code(UpdateError::Kind::RollbackUnsafe), "UPDATE_ROLLBACK_UNSAFE"},
      {error_code(UpdateError::Kind::AlreadyRolledBack), "UPDATE_ALREADY_ROLLED_BACK"},
      // The wrapping variant shows the wrapped code, never an UPDATE_ one.
      {error_code(UpdateError(InstallationError::DiskSpaceInsufficient)), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {error_code(DownloadSessionError{ApiError::Unavailable}), "DOWNLOAD_API_UNAVAILABLE"},
      {error_code(DownloadSessionError{TransferError::HashMismatch}), "DOWNLOAD_HASH_MISMATCH"},
      {error_code(DownloadSessionError{SessionStateInvalid{}}), "DOWNLOAD_SESSION_STATE_INVALID"},
      {error_code(DownloaderError::LocalDataUnavailable), "DOWNLOADER_LOCAL_DATA_UNAVAILABLE"},
      {error_code(DownloaderError::StateInvalid), "DOWNLOADER_STATE_INVALID"},
      {error_code(DownloaderError::ApiUrlRequired), "DOWNLOADER_API_URL_REQUIRED"},
      {error_code(DownloaderError::RuntimeUnavailable), "DOWNLOADER_RUNTIME_UNAVAILABLE"},
      {error_code(DownloaderError::BrowserUnavailable), "DOWNLOADER_BROWSER_UNAVAILABLE"},
      {error_code(DownloaderError::R2HostsRequired), "DOWNLOADER_R2_HOSTS_REQUIRED"},
      {error_code(DownloaderError::UpgradeRegionInvalid), "DOWNLOADER_UPGRADE_REGION_INVALID"},
      {error_code(DownloaderError::UpgradeCurrencyInvalid), "DOWNLOADER_UPGRADE_CURRENCY_INVALID"},
      {error_code(CommandError::InstallationRebindNotAllowed), "INSTALLATION_REBIND_NOT_ALLOWED"},
      {error_code(CommandError::UpgradeRemoteConfirmationFailed), "UPGRADE_REMOTE_CONFIRMATION_FAILED"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const auto& row : rows) EXPECT_EQ(row.code, row.expected);
}

// Samples the name column through two of the debug_name overloads, then checks that errors sharing
// a name still have different codes.
TEST(ErrorCatalogue, DebugFormIsTheVariantName) {
  // The name and the code differ in more than spelling here: the code is
  // INSTALLATION_REPARSE_POINT_REJECTED, so the name could not have been derived from it.
  EXPECT_EQ(debug_name(InstallationError::ReparsePoint), "ReparsePoint");
  EXPECT_EQ(debug_name(InstallationError::FilesystemUnavailable), "FilesystemUnavailable");
  EXPECT_EQ(debug_name(ApiError::InvalidResponse), "InvalidResponse");
  // Same variant name, different subsystem, different code.
  EXPECT_NE(error_code(UpdateError::Kind::JournalMismatch), error_code(InstallationError::JournalMismatch));
  // Both enumerators have the value 2, so only the choice of table keeps their codes apart:
  // UPDATE_MANIFEST_PATH_COLLISION and INSTALLATION_MANIFEST_PATH_COLLISION.
  EXPECT_NE(error_code(UpdateError::Kind::ManifestPathCollision),
            error_code(InstallationError::ManifestPathCollision));
}

}  // namespace
}  // namespace kestrune
