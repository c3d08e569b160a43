// The error-code catalogue: every failure of the back-end reaches the page as
// one of these stable code texts. Each error type is a plain enumeration whose
// text form is exactly its code; nothing else is ever shown to the page.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace kestrune {

// Failures of installation planning, preflight, journalling, commit and file
// operations.
enum class InstallationError : std::uint8_t {
  RootInvalid,
  ManifestPathInvalid,
  ManifestPathCollision,
  SizeOverflow,
  DestinationNotEmpty,
  ReparsePoint,
  FilesystemUnsupported,
  DiskSpaceInsufficient,
  FilesystemUnavailable,
  JournalMismatch,
  IdentityInvalid,
  PayloadIncomplete,
};

// Failures of the download engine and the object-storage client.
enum class TransferError : std::uint8_t {
  GrantRenewalLimit,
  UrlForbidden,
  HeaderForbidden,
  ObjectForbidden,
  ObjectNotFound,
  RangeRejected,
  SizeMismatch,
  HashMismatch,
  TransferInterrupted,
  LocalIoFailed,
  ControlPlaneRejected,
};

// Failures around the shared back-end state after start-up.
enum class StateError : std::uint8_t {
  StateUnavailable,
  SessionInvalid,
};

// The error of both store API clients.
enum class ApiError : std::uint8_t {
  Authentication,
  Entitlement,
  RenewalLimit,
  Unavailable,
  InvalidResponse,
  ManifestPublicKeyInvalid,
  ReleaseUnavailable,
};

// Failures of update and upgrade planning, apply and rollback. The first kind
// wraps an InstallationError and shows that error's own code.
class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    Installation,
    ManifestInvalid,
    ManifestPathCollision,
    BaseEvidenceInvalid,
    BaseContentInvalid,
    JournalMismatch,
    RollbackUnsafe,
    AlreadyRolledBack,
  };

  constexpr UpdateError(InstallationError wrapped)  // NOLINT: implicit on purpose
      : kind_(Kind::Installation), installation_(wrapped) {}
  constexpr UpdateError(Kind kind) : kind_(kind) {}  // NOLINT

  constexpr Kind kind() const { return kind_; }
  constexpr InstallationError installation() const { return installation_; }
  friend constexpr bool operator==(const UpdateError& a, const UpdateError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Installation || a.installation_ == b.installation_);
  }

 private:
  Kind kind_;
  InstallationError installation_ = InstallationError::RootInvalid;
};

// Marker of the download run's third failure: the store's session counters
// disagree with what is on disk.
struct SessionStateInvalid {
  friend constexpr bool operator==(SessionStateInvalid, SessionStateInvalid) { return true; }
};

// The error of one download run.
using DownloadSessionError = std::variant<ApiError, TransferError, SessionStateInvalid>;

// Codes that single operations build directly (start-up, configuration,
// command bodies), kept here so that every code text lives in one place.
enum class DownloaderError : std::uint8_t {
  LocalDataUnavailable,
  StateInvalid,
  ApiUrlRequired,
  RuntimeUnavailable,
  BrowserUnavailable,
  R2HostsRequired,
  UpgradeRegionInvalid,
  UpgradeCurrencyInvalid,
};

// Codes that the command bodies of updates and upgrades build themselves.
enum class CommandError : std::uint8_t {
  InstallationRebindNotAllowed,
  UpdateConfirmedInstallationRequired,
  UpdateEditionMismatch,
  UpdateNotAvailable,
  UpdateRollbackNotAllowed,
  UpdateSessionMismatch,
  UpdateRemoteConfirmationFailed,
  UpgradeConfirmedInstallationRequired,
  UpgradeEditionMismatch,
  UpgradeNotAvailable,
  UpgradeRollbackNotAllowed,
  UpgradeSessionMismatch,
  UpgradeRemoteConfirmationFailed,
};

// The text form of every error: exactly its code.
std::string_view error_code(InstallationError error);
std::string_view error_code(TransferError error);
std::string_view error_code(StateError error);
std::string_view error_code(ApiError error);
std::string_view error_code(UpdateError error);
std::string_view error_code(const DownloadSessionError& error);
std::string_view error_code(DownloaderError error);
std::string_view error_code(CommandError error);

// The debug form, used only in diagnostic lines: the variant's name.
std::string_view debug_name(InstallationError error);
std::string_view debug_name(ApiError error);
std::string_view debug_name(TransferError error);

// The named conversion that callers use where an API error's code text is
// wanted.
inline std::string_view api_error_code(ApiError error) { return error_code(error); }

// Every code text of the catalogue, for checks that they stay distinct.
std::span<const std::string_view> all_error_codes();

}  // namespace kestrune
