/*
 * Checks which manifest an installation is said to hold when an apply has stopped at different
 * points. No apply is run: each row starts from a fresh installation and shapes it by hand with
 * folders, marker files and a moved manifest. The row then states whether a release is held,
 * whether its apply counts as unfinished and whether the manifest came from the backups. Rows that
 * hold nothing must end in JournalMismatch.
 */
#include "update/held_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"
#include "update/session_files.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;

const testing::FileList kFiles = {{"bin/game.exe", "game"}, {"data/a.pak", "pack"}};

// An installation of kFiles whose apply of `session` is stopped as `stop`
// leaves it; what it held is `installed`.
struct Installation {
  testing::TempDir tmp;
  // Initialised from tmp, so tmp has to stay declared before it.
  std::string root = tmp.str();
  installation::InstalledManifest installed = testing::installed_manifest(kFiles);
  std::string session = testing::uuid_from("session");

  Installation() {
    testing::write_tree(root, kFiles);
    testing::write_file(live(), *installation::serialize_installed_manifest(installed));
  }
  std::string live() const { return InstallationRoot(root).installed_manifest(); }
  std::string staging(const std::string& id) const { return InstallationRoot(root).session_staging(id); }
  // The apply of `id` has moved the manifest aside (when it is there) and
  // stopped.
  void set_aside_by(const std::string& id) const {
    // The search takes sessions from the names in the backups folder, so id has to parse as a
    // SessionId or it is passed over.
    fs::create_directories(InstallationRoot(root).session_backup(id));
    fs::create_directories(staging(id));
    testing::write_file(staging(id) + "/applying.marker", "h");
    // A second call, for another session, finds the manifest already gone and makes only the
    // folders and the marker.
    if (fs::exists(live()))
      fs::rename(live(), InstallationRoot(root).session_backup(id) + "/" + std::string(kPreviousManifestName));
  }
};

TEST(HeldRelease, TheManifestOfAnApplyStoppedWithItSetAsideIsTheOneHeld) {
  const struct {
    std::string name;
    std::function<void(Installation&)> setup;
    bool held = true;
    bool unfinished = false;  // the session's apply is known as unfinished
    bool set_aside = false;   // and the manifest held is the one it kept
  } cases[] = {
      {"the live manifest", [](Installation&) {}},
      {"files being moved aside, the manifest still in place",
       [](Installation& i) {
         // Undoes just the move of the manifest. The backups folder and the applying marker stay,
         // so the live manifest is read and the apply is still reported, with manifestSetAside
         // false.
         i.set_aside_by(i.session);
         fs::rename(InstallationRoot(i.root).session_backup(i.session) + "/" + std::string(kPreviousManifestName),
                    i.live());
       },
       true, true},
      {"set aside by an apply", [](Installation& i) { i.set_aside_by(i.session); }, true, true, true},
      {"set aside, then written back by the applied apply",
       [](Installation& i) {
         i.set_aside_by(i.session);
         // The live manifest stays absent in this row. The applied marker is looked for before the
         // applying one and ends the matter, so the kept manifest is not consulted and the
         // reading's error stands.
         testing::write_file(i.staging(i.session) + "/applied.marker", "h");
       },
       false},
      {"set aside by an apply that was rolled back",
       [](Installation& i) {
         i.set_aside_by(i.session);
         testing::write_file(i.staging(i.session) + "/rolled-back.marker", "h");
       },
       false},
      {"kept by an apply that never began",
       [](Installation& i) {
         i.set_aside_by(i.session);
         // The kept manifest is still in the backups, but without this marker the session does not
         // count as begun.
         fs::remove(i.staging(i.session) + "/applying.marker");
       },
       false},
      {"claimed by two applies",
       [](Installation& i) {
         i.set_aside_by(i.session);
         const std::string other = testing::uuid_from("other");
         i.set_aside_by(other);
         // Gives the second session a kept manifest too, so that either claim would do alone and
         // only their number leads to no answer.
         fs::copy_file(InstallationRoot(i.root).session_backup(i.session) + "/" +
                           std::string(kPreviousManifestName),
                       InstallationRoot(i.root).session_backup(other) + "/" + std::string(kPreviousManifestName));
       },
       false},
      {"no manifest and no apply", [](Installation& i) { fs::remove(i.live()); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no marker or moved manifest carries over to the next.
    Installation i;
    c.setup(i);
    testing::QuietEnv env;
    const auto held = read_held_release(InstallationRoot(i.root), env);
    ASSERT_EQ(held.has_value(), c.held) << c.name;
    if (!held) {
      EXPECT_EQ(held.error(), UpdateError(InstallationError::JournalMismatch)) << c.name;
      continue;
    }
    EXPECT_TRUE(installation::installed_manifests_equal(held->manifest, i.installed)) << c.name;
    EXPECT_EQ(held->unfinishedApply, c.unfinished ? std::optional(i.session) : std::nullopt) << c.name;
    EXPECT_EQ(held->manifestSetAside, c.set_aside) << c.name;
    // Its files are looked for in that apply's backups too.
    EXPECT_EQ(moved_aside_folder(InstallationRoot(i.root), *held),
              c.unfinished ? InstallationRoot(i.root).session_backup(i.session) : "")
        << c.name;
  }
}

}  // namespace
}  // namespace kestrune::update
