/*
 * Pins the exact JSON of the check answers and the rule and codes that tell updates from upgrades.
 * The JSON is compared as whole strings, so a renamed key or a changed order fails the test.
 */
#include "update/check_result.h"

#include <gtest/gtest.h>

#include "update/change_kind.h"

namespace kestrune::update {
namespace {

TEST(CheckResults, WrittenTaggedWithTheirKeysInOrder) {
  download_api::ResolvedDownload target;
  target.sessionId = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
  target.version = "1.1.0";
  target.totalBytes = 12345;
  // The three lists get different sizes, so swapped counts would show. Deleted entries stay empty
  // and must still be written as 0, and the 7 unchanged ones must appear nowhere.
  UpdateDiff diff;
  diff.newEntries.resize(3);
  diff.modifiedEntries.resize(2);
  diff.unchangedEntries.resize(7);
  const AvailableChange available = available_change(target, diff, 4);
  EXPECT_EQ(available, (AvailableChange{target.sessionId, "1.1.0", 3, 2, 0, 12345, 4}));

  const std::string available_json =
      R"({"status":"AVAILABLE","sessionId":"0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d","version":"1.1.0",)"
      R"("newFiles":3,"modifiedFiles":2,"deletedFiles":0,"downloadBytes":12345,"collisionBackups":4})";
  EXPECT_EQ(serialize_update_check_result(available), available_json);
  EXPECT_EQ(serialize_upgrade_check_result(available), available_json);
  // Quotes inside a version have to come out escaped.
  EXPECT_EQ(serialize_update_check_result(UpToDateCheck{"1.0.0 \"beta\""}),
            R"({"status":"UP_TO_DATE","version":"1.0.0 \"beta\""})");
  EXPECT_EQ(serialize_upgrade_check_result(PendingCheck{}), R"({"status":"PENDING"})");
  // The byte 0xFF never occurs in UTF-8, so the writer fails and no partial JSON is returned.
  EXPECT_EQ(serialize_update_check_result(UpToDateCheck{"\xFF"}), std::nullopt);
}

TEST(ChangeKinds, EditionRuleAndCodesOfEachKind) {
  constexpr EditionId a = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // The same UUID in capitals: as exact bytes it is another edition, which fails the update rule
  // and satisfies the upgrade rule.
  constexpr EditionId upper_a = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  EXPECT_TRUE(edition_rule_holds(ChangeKind::Update, a, a));
  EXPECT_FALSE(edition_rule_holds(ChangeKind::Update, a, upper_a));  // letter case counts
  EXPECT_FALSE(edition_rule_holds(ChangeKind::Upgrade, a, a));
  EXPECT_TRUE(edition_rule_holds(ChangeKind::Upgrade, a, upper_a));

  const ChangeCodes& update = codes_of(ChangeKind::Update);
  const ChangeCodes& upgrade = codes_of(ChangeKind::Upgrade);
  // Checked by their text, one member at a time, because the code tables are filled by position
  // and a mix-up there would compile.
  EXPECT_EQ(error_code(update.confirmedInstallationRequired), "UPDATE_CONFIRMED_INSTALLATION_REQUIRED");
  EXPECT_EQ(error_code(update.editionMismatch), "UPDATE_EDITION_MISMATCH");
  EXPECT_EQ(error_code(update.notAvailable), "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(error_code(update.sessionMismatch), "UPDATE_SESSION_MISMATCH");
  EXPECT_EQ(error_code(update.rollbackNotAllowed), "UPDATE_ROLLBACK_NOT_ALLOWED");
  // Empty for an update, which has no code of its own for this case; an upgrade must have one, so
  // it is dereferenced below.
  EXPECT_EQ(update.remoteConfirmationFailed, std::nullopt);
  EXPECT_EQ(error_code(upgrade.confirmedInstallationRequired), "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED");
  EXPECT_EQ(error_code(upgrade.editionMismatch), "UPGRADE_EDITION_MISMATCH");
  EXPECT_EQ(error_code(upgrade.notAvailable), "UPGRADE_NOT_AVAILABLE");
  EXPECT_EQ(error_code(upgrade.sessionMismatch), "UPGRADE_SESSION_MISMATCH");
  EXPECT_EQ(error_code(upgrade.rollbackNotAllowed), "UPGRADE_ROLLBACK_NOT_ALLOWED");
  EXPECT_EQ(error_code(*upgrade.remoteConfirmationFailed), "UPGRADE_REMOTE_CONFIRMATION_FAILED");
}

}  // namespace
}  // namespace kestrune::update
