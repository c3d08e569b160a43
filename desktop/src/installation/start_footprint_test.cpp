/*
 * Runs starts of an installation in a temporary folder and checks what undo leaves on disk. One
 * test makes the folders and the journal, adds what a failed start might have left, undoes it and
 * compares the remaining names; the other gives undo staging roots it must keep.
 */
#include "installation/start_footprint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_record.h"
#include "installation/install_journal.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The destination is parent plus /Title, so parent is the folder the start has to create. The
// cases use the entries by position: entries[0] has 10 bytes and gets a part file, entries[1] is
// empty.
InstallationLayout layout_in(const std::string& parent) {
  return *build_installation_layout(InstallationRoot(parent + "/Title"), "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b",
                                    std::vector{FileRecord{"bin/a.bin", "11111111-2222-4333-8444-555555555555",
                                                           testing::digest(std::string(64, 'a')), 10},
                                                FileRecord{"empty", "22222222-2222-4222-8222-222222222222",
                                                           testing::digest(std::string(64, 'b')), 0}});
}

TEST(StartFootprint, UndoTakesOnlyWhatThisStartMadeAndNoByte) {
  testing::TempDir tmp;
  const std::string games = tmp.str() + "/games";
  // This folder exists before the start, so undo must leave it even when it ends up empty.
  fs::create_directory(games);
  const struct {
    std::string_view why;
    std::string parent;                                    // of the destination
    std::function<void(const InstallationLayout&)> after;  // what happened before the failure
    bool staging_stays;
    std::string_view folder_that_stays;  // below games, "" for none
  } cases[] = {
      {"nothing downloaded", games + "/new/deeper",
       [](const InstallationLayout& l) { write_file(entry_target(l, l.entries[1]), ""); }, false, ""},
      {"a part file with bytes", games + "/new",
       [](const InstallationLayout& l) { write_file(entry_part(l, l.entries[0]), "xy"); }, true, "new"},
      {"a file of the user's in a folder the start made", games + "/new/deeper",
       [&](const InstallationLayout&) { write_file(games + "/new/notes.txt", "mine"); }, false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TestEnv env;
    const InstallationLayout layout = layout_in(c.parent);
    StartFootprint made;
    ASSERT_TRUE(made.make_parent(layout, env));
    ASSERT_TRUE(made.write_journal(layout, env));
    EXPECT_FALSE(made.resumed());
    c.after(layout);
    made.undo(layout, env);
    EXPECT_EQ(fs::exists(layout.stagingRoot), c.staging_stays);
    if (c.folder_that_stays.empty()) {
      EXPECT_EQ(testing::list_names(games), std::vector<std::string>{});
    } else {
      EXPECT_EQ(testing::list_names(games), std::vector<std::string>{std::string(c.folder_that_stays)});
    }
    // The second case leaves games/new behind; without this the third would find that folder in
    // place instead of making it.
    fs::remove_all(games);
    fs::create_directory(games);
  }
}

TEST(StartFootprint, AStagingRootOfAnEarlierRunStays) {
  testing::TempDir tmp;
  testing::TestEnv env;
  const InstallationLayout layout = layout_in(tmp.str());
  // Written without a StartFootprint, so the staging root is already there when made writes its
  // journal.
  ASSERT_TRUE(write_install_journal(layout, env));  // an earlier run's

  StartFootprint made;
  ASSERT_TRUE(made.make_parent(layout, env));
  ASSERT_TRUE(made.write_journal(layout, env));
  EXPECT_TRUE(made.resumed());
  made.undo(layout, env);
  EXPECT_TRUE(fs::exists(install_journal_path(layout)));

  // Nor is one taken whose journal no longer names this plan.
  StartFootprint fresh;
  // With the old staging root gone, fresh makes its own, so only the changed journal can hold undo
  // back.
  fs::remove_all(layout.stagingRoot);
  ASSERT_TRUE(fresh.write_journal(layout, env));
  write_file(install_journal_path(layout), "{}");
  fresh.undo(layout, env);
  EXPECT_TRUE(fs::exists(install_journal_path(layout)));
}

}  // namespace
}  // namespace kestrune::installation
