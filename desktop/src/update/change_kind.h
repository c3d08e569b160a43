// Updates and edition upgrades run through the same machinery; they differ
// in the store call, in the edition rule (an update keeps the installed
// edition, an upgrade changes it) and in the codes their commands build
// themselves. Failures inside the machinery keep their UPDATE_ and
// INSTALLATION_ codes for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors.h"
#include "common/ids.h"

namespace kestrune::update {

enum class ChangeKind : std::uint8_t { Update, Upgrade };

// Editions are compared as exact bytes (letter case counts).
bool edition_rule_holds(ChangeKind kind, const EditionId& installedEditionId, const EditionId& targetEditionId);

struct ChangeCodes {
  CommandError confirmedInstallationRequired;
  CommandError editionMismatch;
  CommandError notAvailable;
  CommandError sessionMismatch;
  CommandError rollbackNotAllowed;
  // An applied change the store has not confirmed: the upgrade's own code;
  // an update reports the store error's code instead.
  std::optional<CommandError> remoteConfirmationFailed;
};

const ChangeCodes& codes_of(ChangeKind kind);

}  // namespace kestrune::update
