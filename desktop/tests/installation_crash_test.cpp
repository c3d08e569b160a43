// A first installation stopped after every single disk operation, then run
// again: the rerun must always end with the whole release in the destination,
// byte for byte, an interrupted commit must never pass for a finished one,
// and the user's own files must survive every case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installation/commit.h"
#include "installation/durable_file.h"
#include "installation/install_journal.h"
#include "support/install_scenario.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/release_promise.h"
#include "support/scripted_volumes.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"

namespace kestrune::installation {
namespace {

namespace fs = std::filesystem;
using testing::InstallScenario;
using testing::read_file;
using testing::tree_of;
using testing::write_file;

struct Case {
  std::string filesystem;   // "NTFS" or "EXFAT": shared paths are copies on both
  bool destination_exists;  // a folder of the user's, holding files of its own
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.filesystem << (c.destination_exists ? " into a user's folder" : " fresh");
}

class CrashTest : public ::testing::TestWithParam<Case> {
 protected:
  std::string parent() const { return tmp_.str() + "/games"; }

  void arrange() {
    fs::remove_all(tmp_.path());
    fs::create_directories(parent());
    write_file(parent() + "/notes.txt", "beside the installation");
    if (GetParam().destination_exists) {
      const std::string dest = scenario_.destination();
      write_file(dest + "/saves/slot1.dat", "the user's progress");
      write_file(dest + "/docs/readme.txt", "replaced by the release");
    }
  }

  std::map<std::string, std::string> expected_destination() const {
    auto tree = scenario_.expected_tree();
    if (GetParam().destination_exists) tree["saves/slot1.dat"] = "the user's progress";
    return tree;
  }

  std::map<std::string, std::string> destination_now() const {
    return tree_of(scenario_.destination(), {"kestrune-install.log"});
  }

  // The first-installation job's calls into the installation code, with the
  // download engine played by the scenario. True when the installation ends
  // committed (by this run or an earlier one).
  bool run_job(platform::Env& env, platform::FileSystem& disk) {
    const InstallationLayout& layout = scenario_.layout();
    const ReleaseIdentity& identity = scenario_.identity();
    bool committed = false;
    if (disk.stat(layout.root.path())) {
      const auto state = check_commit_recovery(layout, identity, env);
      if (!state) return false;
      committed = *state == CommitState::AlreadyCommitted;
      if (committed) {
        // Never early: a destination that passes for installed holds everything.
        EXPECT_EQ(destination_now(), expected_destination()) << "recognised as committed early";
      }
    }
    if (!committed) {
      if (!write_install_journal(layout, env)) return false;
      if (!scenario_.download(disk)) return false;
      if (!prepare_installation_commit(layout, identity, testing::volume_named(GetParam().filesystem), env))
        return false;
      const auto state = commit_prepared_installation(layout, identity, env);
      if (!state) return false;
      EXPECT_NE(*state, CommitState::NotCommitted);
      EXPECT_EQ(destination_now(), expected_destination()) << "reported committed early";
    }
    (void)remove_install_staging(layout.root, scenario_.session_id(), identity.releaseId, identity.manifestSha256,
                                 env);
    return true;
  }

  void expect_clean_end() const {
    EXPECT_EQ(destination_now(), expected_destination());
    // Every path is a file of its own, whatever run made it.
    EXPECT_EQ(testing::paths_sharing_a_file(scenario_.destination()), std::vector<std::string>{});
    EXPECT_EQ(read_file(parent() + "/notes.txt"), "beside the installation");
    // Beside the destination: the user's file, the log, and at most the
    // directories that an interrupted journal write assembled under a
    // temporary name, or a staging root holding its journal and empty
    // directories (a crash between the manifest's arrival and the payload's
    // removal).
    for (const auto& entry : fs::directory_iterator(parent())) {
      const std::string name = entry.path().filename().string();
      if (name == "notes.txt" || name == "Title" || name == "kestrune-install.log" || is_temporary_name(name)) {
        continue;
      }
      ASSERT_EQ(entry.path().string(), scenario_.layout().stagingRoot);
      EXPECT_EQ(tree_of(entry.path().string()),
                (std::map<std::string, std::string>{
                    {"install-journal.json", *read_file(install_journal_path(scenario_.layout()))}}));
    }
  }

  // The promise the destination keeps at every stop: once the installed
  // manifest stands there, the whole release stands there too; and the
  // user's file beside the release's paths is never lost. A file of the
  // user's at one of the release's paths is replaced by the release's, as
  // the commit does, so the release's bytes are what is checked there.
  testing::PromiseScene promise(std::vector<std::string> diagnostics) const {
    testing::FileList files;
    for (auto& [path, bytes] : scenario_.expected_tree()) {
      if (path != ".kestrune/installed-manifest.json") files.emplace_back(path, std::move(bytes));
    }
    testing::PromiseScene scene{
        scenario_.destination(),
        {testing::promised(expected_installed_manifest(scenario_.layout(), scenario_.identity()), files)},
        std::nullopt,
        {},
        std::move(diagnostics)};
    if (GetParam().destination_exists) scene.written["saves/slot1.dat"] = "the user's progress";
    return scene;
  }

  testing::TempDir tmp_;
  InstallScenario scenario_{parent()};
};

TEST_P(CrashTest, EveryInterruptionEndsInTheSameInstallation) {
  const auto operations = testing::every_interruption({testing::kDies}, [&](testing::InterruptedDisk& disk) {
    arrange();
    const bool done = run_job(disk.env, disk.files);
    testing::expect_promise_kept(promise(disk.env.lines()),
                                 disk.cut() ? testing::Moment::AfterAKill : testing::Moment::Settled);
    if (!disk.cut()) {
      // Uninterrupted, the job ends clean by itself and takes its staging
      // root away.
      ASSERT_TRUE(done);
      expect_clean_end();
      EXPECT_FALSE(fs::exists(scenario_.layout().stagingRoot));
    }
    auto& real = platform::posix_file_system();
    testing::TestEnv env(real);
    ASSERT_TRUE(run_job(env, real));
    expect_clean_end();
    EXPECT_EQ(testing::expect_promise_kept(promise(env.lines()), testing::Moment::Settled),
              scenario_.identity().releaseId.str());
  });
  EXPECT_GT(operations, 30u);
}

INSTANTIATE_TEST_SUITE_P(Installation, CrashTest,
                         ::testing::Values(Case{"NTFS", false}, Case{"NTFS", true}, Case{"EXFAT", false},
                                           Case{"EXFAT", true}),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return param_info.param.filesystem +
                                  (param_info.param.destination_exists ? "IntoUserFolder" : "Fresh");
                         });

}  // namespace
}  // namespace kestrune::installation
