/*
 * Picks the edition test and the error codes for a kind of change; both functions compare only
 * with Update, so any other value is handled as an upgrade.
 */
#include "update/change_kind.h"

namespace kestrune::update {

bool edition_rule_holds(ChangeKind kind, const EditionId& installedEditionId, const EditionId& targetEditionId) {
  const bool same = installedEditionId == targetEditionId;
  return kind == ChangeKind::Update ? same : !same;
}

const ChangeCodes& codes_of(ChangeKind kind) {
  // The initializers are positional and the first five share one type, so they must follow the
  // member order of ChangeCodes; a swapped pair would still compile. Being static, both tables
  // outlive the call, and callers may keep the returned reference.
  static const ChangeCodes update{CommandError::UpdateConfirmedInstallationRequired,
                                  CommandError::UpdateEditionMismatch,
                                  CommandError::UpdateNotAvailable,
                                  CommandError::UpdateSessionMismatch,
                                  CommandError::UpdateRollbackNotAllowed,
                                  std::nullopt};
  static const ChangeCodes upgrade{CommandError::UpgradeConfirmedInstallationRequired,
                                   CommandError::UpgradeEditionMismatch,
                                   CommandError::UpgradeNotAvailable,
                                   CommandError::UpgradeSessionMismatch,
                                   CommandError::UpgradeRollbackNotAllowed,
                                   CommandError::UpgradeRemoteConfirmationFailed};
  return kind == ChangeKind::Update ? update : upgrade;
}

}  // namespace kestrune::update
