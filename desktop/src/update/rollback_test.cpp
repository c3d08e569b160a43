#include "update/rollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "installation/installed_manifest.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/prepared_session.h"
#include "support/state_table.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "update/apply.h"
#include "update/file_checks.h"
#include "update/rollback_list.h"
#include "update/session_files.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;

std::string marker(const testing::PreparedSession& s, Marker m) { return s.plan.marker(m); }

std::expected<void, UpdateError> rollback(const testing::PreparedSession& s, platform::Env& env) {
  return rollback_update(s.plan, s.installed, s.target_files, s.identity, env);
}

// A session of every kind of path, applied.
using Applied = testing::SessionOverOriginal;

Applied applied(Applied a, platform::Env& env) {
  if (!apply_update(a.session.plan, a.session.target_files, a.session.identity, env)) {
    throw std::runtime_error("the apply failed");
  }
  return a;
}

Applied applied_every_kind(const std::string& root, platform::Env& env) {
  return applied(testing::every_kind_over_original(root, env), env);
}

// A session of folders that become files, applied.
Applied applied_folders_to_files(const std::string& root, platform::Env& env) {
  return applied(testing::session_over_original(root, testing::folders_become_files(), env), env);
}

// The apply of the folders becoming files set each folder aside whole, the
// user's file in it included; a rollback brings each back whole, and only
// the folder that held one of them stays in the backups.
std::map<std::string, std::string> folders_to_files_left_backups() { return {{"outer", "<dir>"}}; }

// What stays in the session's backups after a rollback: the files, which
// come back as copies; a folder, a link or anything else comes back whole by
// a rename, with what it holds.
std::map<std::string, std::string> left_after_rollback(std::map<std::string, std::string> backups) {
  std::vector<std::string> whole;
  for (const auto& [path, content] : backups) {
    const bool below = std::any_of(whole.begin(), whole.end(),
                                   [&](const std::string& w) { return path.starts_with(w + "/"); });
    if (below) continue;
    if (content.starts_with("<link>")) whole.push_back(path);
  }
  // A folder that only holds backups of files under it is their folder,
  // not a backup of its own: it stays. One the apply moved whole is named
  // by the caller.
  std::erase_if(backups, [&](const auto& entry) {
    return std::any_of(whole.begin(), whole.end(),
                       [&](const std::string& w) { return entry.first == w || entry.first.starts_with(w + "/"); });
  });
  return backups;
}

std::map<std::string, std::string> without(std::map<std::string, std::string> backups,
                                           std::initializer_list<std::string_view> folders) {
  std::erase_if(backups, [&](const auto& entry) {
    return std::any_of(folders.begin(), folders.end(), [&](std::string_view f) {
      return entry.first == f || entry.first.starts_with(std::string(f) + "/");
    });
  });
  return backups;
}

// The every-kind session's backups once rolled back: the user's folder and
// link came back whole.
std::map<std::string, std::string> every_kind_left_backups() {
  return without(left_after_rollback(testing::every_kind_applied_backups()), {"folder-spot"});
}

void expect_rolled_back(const Applied& a, platform::Env& env,
                        const std::map<std::string, std::string>& backups = every_kind_left_backups()) {
  const auto& s = a.session;
  EXPECT_EQ(testing::files_only(testing::installation_snapshot(s.root)), a.original);
  auto live = read_manifest_file(InstallationRoot(s.root).installed_manifest(), env);
  ASSERT_TRUE(live);
  EXPECT_TRUE(installation::installed_manifests_equal(*live, s.installed));
  // The backups stay until the session is removed.
  EXPECT_EQ(testing::backups_of(s), backups);
  EXPECT_EQ(testing::read_file(marker(s, Marker::RolledBack)), s.plan.planSha256);
  EXPECT_EQ(testing::torn_markers(s), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::path(s.root) / ".kestrune" / kRestoreTemporaryName));
  EXPECT_FALSE(fs::exists(fs::path(s.root) / ".kestrune" / kRollbackTemporaryManifestName));
  // Nor any copy a batch left under a temporary name.
  for (const auto& entry : fs::directory_iterator(fs::path(s.root) / ".kestrune")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kRestoreTemporaryName)) << entry.path();
  }
}

TEST(Rollback, GivesBackEveryFileLinkAndFolderAsItWas) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const auto a = applied_every_kind(tmp.str(), env);
  ASSERT_TRUE(rollback(a.session, env));
  expect_rolled_back(a, env);
  // The user's link is a link again, their folder a folder, and the file
  // that had become a folder a file; the spelling of a path the update
  // changed is the one it had.
  EXPECT_TRUE(fs::is_symlink(tmp / "link-spot"));
  EXPECT_EQ(fs::read_symlink(tmp / "link-spot"), "a/keep.txt");
  EXPECT_TRUE(fs::is_directory(tmp / "folder-spot"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "x"));
  EXPECT_TRUE(fs::exists(tmp / "Data" / "Level.pak"));

  // Done is done: a second call finds it so and touches nothing.
  const auto before = testing::tree_state(tmp.str());
  ASSERT_TRUE(rollback(a.session, env));
  EXPECT_EQ(testing::tree_state(tmp.str()), before);

  // And the session can no longer be applied.
  EXPECT_EQ(apply_update(a.session.plan, a.session.target_files, a.session.identity, env).error(),
            UpdateError(UpdateError::Kind::AlreadyRolledBack));
}

TEST(Rollback, StateTable) {
  const auto write = [](const std::string& path, const std::string& content) {
    testing::write_file(path, content);
  };
  const auto replace = [&](const std::string& path, const std::string& content) {
    fs::remove(path);
    write(path, content);
  };
  const std::string other_hash(64, 'e');
  const auto manifest_text = [](const installation::InstalledManifest& m) {
    return *installation::serialize_installed_manifest(m);
  };
  const testing::StateCase<Applied> cases[] = {
      {"applied, the live manifest the target's: a first rollback", [](auto&, auto&) {}, std::nullopt, false},
      {"rolled back", [](auto& a, auto& env) { ASSERT_TRUE(rollback(a.session, env)); }, std::nullopt, true},
      {"rolled-back marker of another plan",
       [&](auto& a, auto& env) {
         ASSERT_TRUE(rollback(a.session, env));
         replace(marker(a.session, Marker::RolledBack), other_hash);
       },
       UpdateError::Kind::JournalMismatch, true},
      {"rolled back, then the live manifest changed",
       [&](auto& a, auto& env) {
         ASSERT_TRUE(rollback(a.session, env));
         replace(InstallationRoot(a.session.root).installed_manifest(), manifest_text(a.session.target_manifest));
       },
       UpdateError::Kind::RollbackUnsafe, true},
      {"no applied marker", [](auto& a, auto&) { fs::remove(marker(a.session, Marker::Applied)); },
       UpdateError::Kind::JournalMismatch, true},
      {"applied marker of another plan",
       [&](auto& a, auto&) { replace(marker(a.session, Marker::Applied), other_hash); },
       UpdateError::Kind::JournalMismatch, true},
      {"live manifest not the target's",
       [&](auto& a, auto&) {
         auto other = a.session.target_manifest;
         other.version = "v2.1";
         replace(InstallationRoot(a.session.root).installed_manifest(), manifest_text(other));
       },
       UpdateError::Kind::JournalMismatch, true},
      {"a new file the user edited since",
       [&](auto& a, auto&) { replace(a.session.root + "/new/deep/file.txt", "edited by the user"); },
       UpdateError::Kind::RollbackUnsafe, true},
      {"a deleted file the user put back with other content",
       [&](auto& a, auto&) { write(a.session.root + "/a/gone.txt", "not what was deleted"); },
       UpdateError::Kind::RollbackUnsafe, true},
      {"a deleted file the user put back as it was",
       [&](auto& a, auto&) { write(a.session.root + "/a/gone.txt", "delete me"); }, std::nullopt, false},
      {"a modified file the user set back to its former content",
       [&](auto& a, auto&) { replace(a.session.root + "/a/mod.bin", "old content"); }, std::nullopt, false},
      {"a new file the user removed", [](auto& a, auto&) { fs::remove(a.session.root + "/new/deep/file.txt"); },
       std::nullopt, false},
      {"a displaced user file's spot emptied by the user",
       [](auto& a, auto&) { fs::remove(a.session.root + "/collide.txt"); }, std::nullopt, false},
      {"a placed file's folder moved elsewhere behind a link",
       [&](auto& a, auto&) {
         fs::rename(a.session.root + "/a", a.session.root + "/user/elsewhere");
         fs::create_directory_symlink("user/elsewhere", a.session.root + "/a");
       },
       InstallationError::ReparsePoint, true},
      {"a folder of the backups moved elsewhere behind a link",
       [&](auto& a, auto&) {
         const std::string backup = a.session.plan.backupDir + "/moved";
         fs::rename(backup, a.session.root + "/user/elsewhere");
         fs::create_directory_symlink(a.session.root + "/user/elsewhere", backup);
       },
       InstallationError::ReparsePoint, true},
      {"a user's file where a deleted file's folder must come back",
       [&](auto& a, auto&) {
         fs::remove_all(a.session.root + "/moved");
         write(a.session.root + "/moved", "the user's file");
       },
       UpdateError::Kind::RollbackUnsafe, true},
      {"a file put in the folder the apply made for a set-aside file's place",
       [&](auto& a, auto&) { write(a.session.root + "/blocked/deep/mine.txt", "the user's"); },
       UpdateError::Kind::RollbackUnsafe, true},
      {"stopped after the manifest was restored",
       [&](auto& a, auto& env) {
         ASSERT_TRUE(rollback(a.session, env));
         fs::remove(marker(a.session, Marker::RolledBack));
       },
       std::nullopt, false},
  };
  testing::run_state_table<Applied>(
      cases, applied_every_kind, [](const Applied& a, platform::Env& env) { return rollback(a.session, env); },
      [](const Applied& a, const auto&, platform::Env& env) { expect_rolled_back(a, env); });
}

// A path late in the order that the rollback may not touch refuses it
// before the paths ahead of it are restored: the installation stays the
// applied release, whole, rather than becoming neither release.
TEST(Rollback, AnUnsafePathRefusesItBeforeAnythingIsRestored) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const auto a = applied_every_kind(tmp.str(), env);
  // Placed paths in order: a/mod.bin, collide.txt, data/level.pak, ...,
  // new/deep/file.txt, x/y.
  testing::write_file(tmp.str() + "/new/deep/file.txt.tmp", "");
  fs::remove(tmp / "new/deep/file.txt");
  testing::write_file(tmp.str() + "/new/deep/file.txt", "the user's own words");
  const auto before = testing::tree_state(tmp.str());
  ASSERT_EQ(rollback(a.session, env).error(), UpdateError(UpdateError::Kind::RollbackUnsafe));
  EXPECT_EQ(testing::tree_state(tmp.str()), before);
  EXPECT_EQ(testing::read_file(tmp.str() + "/a/mod.bin"), "new content");
  EXPECT_EQ(testing::read_file(tmp.str() + "/new/deep/file.txt"), "the user's own words");
  EXPECT_EQ(testing::read_file(tmp.str() + "/x/y"), "x is a folder now");
}

// Where a folder became a file, the placed file is the rollback's own to
// remove while it holds what the apply put there: the folder comes back
// whole, the user's file in it included. The same file changed since is the
// user's: the rollback is refused with nothing touched.
TEST(Rollback, AFolderThatBecameAFileComesBackWhileThePlacedFileIsTheApplys) {
  for (const std::string placed : {"one", "several", "outer/inner"}) {
    SCOPED_TRACE(placed);
    testing::TempDir tmp;
    testing::QuietEnv env;
    const auto a = applied_folders_to_files(tmp.str(), env);
    const std::string path = tmp.str() + "/" + placed;
    const auto content = testing::read_file(path);
    ASSERT_TRUE(content);
    fs::remove(path);
    testing::write_file(path, "the user's own words");
    const auto before = testing::tree_state(tmp.str());
    EXPECT_EQ(rollback(a.session, env).error(), UpdateError(UpdateError::Kind::RollbackUnsafe));
    EXPECT_EQ(testing::tree_state(tmp.str()), before);

    fs::remove(path);
    testing::write_file(path, *content);
    ASSERT_TRUE(rollback(a.session, env));
    expect_rolled_back(a, env, folders_to_files_left_backups());
    EXPECT_TRUE(fs::is_directory(tmp / "outer" / "inner" / "deeper"));
  }
}

// The game writes while the rollback runs, right after the rollback set a
// file it changed aside: in the file it holds open (the bytes land in the
// file set aside), or by renaming a new file over its path (where the
// former file must come back). Either way its bytes are kept where the game
// wrote them and the rollback is refused as for a file the user changed;
// what could not go back keeps the rollback begun, so that nothing confirms
// an installation of neither release.
TEST(Rollback, WhatTheGameWritesWhileItRunsIsKept) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "in the file it holds" : "a new file renamed over it");
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto a = applied_every_kind(tmp.str(), quiet);
    const std::string file = tmp.str() + "/a/mod.bin";
    std::unique_ptr<std::ofstream> holder;
    if (held) holder = std::make_unique<std::ofstream>(file, std::ios::in | std::ios::out);
    testing::FaultInjectingFileSystem disk;
    bool written = false;
    disk.on_call([&](testing::FsOp op, std::string_view path, bool after) {
      if (written || !after || op != testing::FsOp::RenameNoReplace || !path.starts_with(file + " -> ")) return;
      written = true;
      if (held) {
        holder->seekp(0);
        *holder << "the game's own bytes, longer than the release's";
        holder->flush();
      } else {
        testing::write_file(file + ".game", "the game's own bytes, longer than the release's");
        fs::rename(file + ".game", file);
      }
    });
    testing::TestEnv env(disk);
    const auto rolled = rollback(a.session, env);
    ASSERT_TRUE(written);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(error_code(rolled.error()), error_code(UpdateError::Kind::RollbackUnsafe));
    EXPECT_EQ(testing::read_file(file), "the game's own bytes, longer than the release's");
    EXPECT_EQ(testing::read_file(tmp.str() + "/collide.txt"), "the release's");
    auto begun = rollback_under_way(InstallationRoot(tmp.str()), a.session.plan.sessionId, quiet);
    ASSERT_TRUE(begun);
    // Held: everything went back. Renamed over: the apply's own file could
    // not, and stays set aside.
    EXPECT_EQ(*begun, !held);
  }
}

// The kill test of the rollback: stopped after each of its mutating
// operations in turn, then run again on the real disk, it ends with the
// installation as it was before the apply, the backups intact and every
// marker whole.
void stopped_after_every_mutation_then_run_again(
    const std::function<Applied(const std::string&, platform::Env&)>& applied,
    const std::map<std::string, std::string>& backups, std::uint64_t at_least) {
  const auto total = testing::every_interruption(
      {testing::kDies, testing::kFails}, [&](testing::InterruptedDisk& disk) {
        testing::TempDir tmp;
        testing::QuietEnv quiet;
        const auto a = applied(tmp.str(), quiet);
        const auto before = testing::settled_state(tmp.str());
        const auto rolled = rollback(a.session, disk.env);
        if (!disk.cut()) {
          ASSERT_TRUE(rolled) << error_code(rolled.error());
        }
        if (!rolled && disk.failed_not_died()) {
          // A change that failed halfway, the process alive: what the call
          // changed is put back, entry by entry; the installed manifest, once
          // replaced, comes back as the same document in a file of its own.
          auto after = testing::settled_state(tmp.str());
          const std::string manifest = ".kestrune/installed-manifest.json";
          EXPECT_EQ(after.at(manifest).size, before.at(manifest).size);
          EXPECT_TRUE(manifest_at_equals(InstallationRoot(tmp.str()), a.session.target_manifest, quiet));
          after[manifest] = before.at(manifest);
          EXPECT_EQ(after, before);
        }
        EXPECT_EQ(testing::torn_markers(a.session), std::vector<std::string>{});
        // The installation holds one whole manifest at every moment.
        EXPECT_TRUE(read_manifest_file(InstallationRoot(tmp.str()).installed_manifest(), quiet));

        const auto again = rollback(a.session, quiet);
        ASSERT_TRUE(again) << error_code(again.error());
        expect_rolled_back(a, quiet, backups);
      });
  EXPECT_GT(total, at_least);
}

TEST(RollbackKill, StoppedAfterEveryMutationThenRunAgain) {
  stopped_after_every_mutation_then_run_again(applied_every_kind, every_kind_left_backups(), 20);
}

TEST(RollbackKill, FoldersThatBecameFilesStoppedAfterEveryMutationThenRunAgain) {
  stopped_after_every_mutation_then_run_again(applied_folders_to_files, folders_to_files_left_backups(), 20);
}

// Calls of a disk that go wrong in turn: the first matching call of each
// rule fails once (or, for a death, that call and every one after it fail,
// as nothing more happens once the process is gone), and a rule comes into
// force once the one before it has.
struct Mishap {
  testing::FsOp op;
  std::function<bool(std::string_view)> matches;  // the path a rule sees
  int error = EIO;
  bool dies = false;
};

void in_turn(testing::FaultInjectingFileSystem& disk, std::vector<Mishap> mishaps) {
  struct State {
    std::mutex mutex;
    std::size_t next = 0;
    bool dead = false;
  };
  auto state = std::make_shared<State>();
  disk.add_rule([state, mishaps = std::move(mishaps)](testing::FsOp op, std::string_view path) {
    std::lock_guard lock(state->mutex);
    if (state->dead) return EIO;
    if (state->next == mishaps.size()) return 0;
    const Mishap& m = mishaps[state->next];
    if (m.op != op || !m.matches(path)) return 0;
    ++state->next;
    state->dead = m.dies;
    return m.error;
  });
}

std::function<bool(std::string_view)> containing(std::string fragment) {
  return [fragment = std::move(fragment)](std::string_view path) { return path.find(fragment) != path.npos; };
}
std::function<bool(std::string_view)> starting(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view path) { return path.starts_with(prefix); };
}

// Whatever a failed rollback leaves, the installation carries one whole
// manifest, and the manifest of the release before only over that
// release's files.
void expect_one_release(const Applied& a, platform::Env& env) {
  EXPECT_EQ(testing::torn_markers(a.session), std::vector<std::string>{});
  auto live = read_manifest_file(InstallationRoot(a.session.root).installed_manifest(), env);
  ASSERT_TRUE(live);
  if (installation::installed_manifests_equal(*live, a.session.installed)) {
    EXPECT_EQ(testing::files_only(testing::installation_snapshot(a.session.root)), a.original);
  } else {
    EXPECT_TRUE(installation::installed_manifests_equal(*live, a.session.target_manifest));
  }
}

// A change fails, and then putting back a change made before it fails too,
// or the process dies while it puts back: the undo stops at the change that
// cannot go back, so that what is left is what a rollback stopped at that
// change leaves, never a mix no rollback makes (a note of a backup moved
// back taken away while the backup stays moved; the manifest of the release
// before over the files of the applied one; a temporary no later call
// removes). The same rollback, run again on a sound disk, finishes.
TEST(RollbackPutBack, StopsAtTheFirstChangeThatCannotGoBack) {
  struct Row {
    std::string name;
    bool placed_file_deleted;  // the user deleted the file the apply put in their folder's place
    std::function<std::vector<Mishap>(const std::string& root)> mishaps;
  };
  const auto manifest_rename = [](const std::string&) {
    return Mishap{testing::FsOp::Rename, containing(std::string(kRollbackTemporaryManifestName) + " -> ")};
  };
  const auto marker_write = [](const std::string&) {
    return Mishap{testing::FsOp::OpenWritable, containing("rolled-back.marker"), ENOSPC};
  };
  const Row rows[] = {
      {"the user's folder cannot go back into the backups", true,
       [&](const std::string& root) {
         return std::vector<Mishap>{manifest_rename(root),
                                    {testing::FsOp::RenameNoReplace, starting(root + "/folder-spot -> ")}};
       }},
      {"the applied manifest cannot come back", false,
       [&](const std::string& root) {
         return std::vector<Mishap>{marker_write(root), manifest_rename(root)};
       }},
      {"killed as the applied manifest comes back", false,
       [&](const std::string& root) {
         Mishap dies = manifest_rename(root);
         dies.dies = true;
         return std::vector<Mishap>{marker_write(root), dies};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    auto a = applied_every_kind(tmp.str(), quiet);
    if (row.placed_file_deleted) fs::remove(tmp / "folder-spot");
    testing::FaultInjectingFileSystem disk;
    in_turn(disk, row.mishaps(tmp.str()));
    testing::TestEnv env(disk);
    ASSERT_FALSE(rollback(a.session, env));
    disk.clear_rules();
    expect_one_release(a, quiet);

    const auto again = rollback(a.session, quiet);
    ASSERT_TRUE(again) << error_code(again.error());
    expect_rolled_back(a, quiet);
  }
}

// A file set aside that a call before left there and that holds the user's
// bytes now (the game wrote into it) is given back where it stood; where
// neither its place nor the user's kept files can take it, a diagnostic line
// says where it stays. Either way the rollback is refused, and the folders
// the give-back changed are flushed.
TEST(RollbackGiveBack, TheUsersFileComesBackOrALineSaysWhereItIs) {
  for (const bool renames_fail : {false, true}) {
    SCOPED_TRACE(renames_fail ? "both renames fail" : "it goes back");
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto a = applied_every_kind(tmp.str(), quiet);
    const std::string file = tmp.str() + "/a/mod.bin";
    {
      // A rollback set the file aside and died.
      testing::FaultInjectingFileSystem dying;
      in_turn(dying, {{testing::FsOp::RenameNoReplace, starting(file + " -> "), 0, /*dies=*/true}});
      testing::TestEnv env(dying);
      ASSERT_FALSE(rollback(a.session, env));
    }
    const std::string aside = set_aside_path(a.session.plan, "a/mod.bin");
    ASSERT_TRUE(fs::exists(aside));
    testing::write_file(aside, "the game's bytes, in the file it held");

    testing::FaultInjectingFileSystem disk;
    if (renames_fail) disk.fail_on(testing::FsOp::RenameNoReplace, aside + " -> ", EIO);
    testing::TestEnv env(disk);
    EXPECT_EQ(rollback(a.session, env).error(), UpdateError(UpdateError::Kind::RollbackUnsafe));
    const auto lines = env.lines_starting("downloader: rollback left a file changed while it was set aside at");
    if (renames_fail) {
      EXPECT_EQ(testing::read_file(aside), "the game's bytes, in the file it held");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(aside), std::string::npos) << lines[0];
      continue;
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(testing::read_file(file), "the game's bytes, in the file it held");
    const auto journal = disk.journal();
    const auto given = std::find(journal.begin(), journal.end(), "rename_no_replace " + aside + " -> " + file);
    ASSERT_NE(given, journal.end());
    EXPECT_NE(std::find(given, journal.end(), "sync_directory " + tmp.str() + "/a"), journal.end());
  }
}

// A private file of the user's that the update changed comes back by a
// copy that no other account can read while its bytes are written, and ends
// with the bits it had.
TEST(RollbackCopies, APrivateFileIsNeverReadableByOthersOnItsWayBack) {
  testing::TempDir tmp;
  testing::QuietEnv quiet;
  const std::string file = tmp.str() + "/a/mod.bin";
  auto a = testing::every_kind_over_original(tmp.str(), quiet);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  a = applied(std::move(a), quiet);
  testing::FaultInjectingFileSystem disk;
  std::vector<fs::perms> seen;  // the copy's bits as its bytes go in
  std::mutex seen_mutex;        // the copies are made side by side
  disk.on_call([&](testing::FsOp op, std::string_view path, bool) {
    if (op != testing::FsOp::Copy || path.find(kRestoreTemporaryName) == path.npos) return;
    const fs::perms bits = fs::status(std::string(path)).permissions();
    const std::lock_guard lock(seen_mutex);
    seen.push_back(bits);
  });
  testing::TestEnv env(disk);
  ASSERT_TRUE(rollback(a.session, env));
  ASSERT_FALSE(seen.empty());
  const auto others = fs::perms::group_all | fs::perms::others_all;
  for (const fs::perms bits : seen) EXPECT_EQ(bits & others, fs::perms::none);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(file), "old content");
}

// What a rollback creates, renames or removes is flushed before anything
// relies on it: the folder of the notes before the first backup moves back
// by a rename, and the markers that putting back removes.
TEST(RollbackFlushes, WhatLaterStepsRelyOnIsOnTheDisk) {
  const auto after = [](const std::vector<std::string>& journal, const std::string& first,
                        const std::string& then) {
    const auto at = std::find(journal.begin(), journal.end(), first);
    return at != journal.end() && std::find(at, journal.end(), then) != journal.end();
  };
  {
    SCOPED_TRACE("the notes' folder");
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto a = applied_every_kind(tmp.str(), quiet);
    testing::FaultInjectingFileSystem disk;
    testing::TestEnv env(disk);
    ASSERT_TRUE(rollback(a.session, env));
    const auto journal = disk.journal();
    const std::string notes = a.session.plan.stagingDir + "/" + std::string(kMovedBackNotesDirName);
    const auto made = std::find(journal.begin(), journal.end(), "create_directory " + notes);
    ASSERT_NE(made, journal.end());
    const auto moved = std::find_if(made, journal.end(), [&](const std::string& line) {
      return line.starts_with("rename_no_replace " + a.session.plan.backupDir + "/");
    });
    ASSERT_NE(moved, journal.end());
    EXPECT_NE(std::find(made, moved, "sync_directory " + a.session.plan.stagingDir), moved);
  }
  {
    SCOPED_TRACE("a marker that putting back removes");
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto a = applied_every_kind(tmp.str(), quiet);
    testing::FaultInjectingFileSystem disk;
    // Refused before anything else changed the staging folder.
    in_turn(disk, {{testing::FsOp::CreateDirectory, containing("/" + std::string(kPlacedAsideDirName))}});
    testing::TestEnv env(disk);
    ASSERT_FALSE(rollback(a.session, env));
    EXPECT_TRUE(after(disk.journal(), "remove_file " + marker(a.session, Marker::RollingBack),
                      "sync_directory " + a.session.plan.stagingDir));
  }
}

// A session of every kind of step the rollback puts back, applied.
Applied applied_every_step(const std::string& root, platform::Env& env) {
  return applied(testing::session_over_original(root, testing::every_kind_of_step(), env), env);
}

// The undo's own failures: the rollback's k-th mutating call fails, the
// process alive, and while the call puts back what it changed the j-th
// mutating call after it fails too, or the process dies after it. Whatever
// that left, every marker is whole and the installation holds one whole
// manifest, of the release before or the one after; run again, the
// rollback ends byte for byte where an uninterrupted one does, with no
// temporary left. Split by cut and k for ctest to run the parts side by
// side.
class RollbackUndoCut : public ::testing::TestWithParam<testing::TablePart> {};

TEST_P(RollbackUndoCut, EveryMutationThenEveryOneAfterItThenRunAgain) {
  testing::TempDir uninterrupted;
  std::map<std::string, std::string> expected, backups;
  {
    testing::QuietEnv quiet;
    const auto a = applied_every_step(uninterrupted.str(), quiet);
    ASSERT_TRUE(rollback(a.session, quiet));
    backups = testing::backups_of(a.session);
    expect_rolled_back(a, quiet, backups);
    expected = testing::run_result(a.session);
  }
  const auto total = testing::every_interruption(
      {GetParam().cut},
      [&](testing::InterruptedDisk& disk) {
        testing::TempDir tmp;
        testing::QuietEnv quiet;
        const auto a = applied_every_step(tmp.str(), quiet);
        const auto& s = a.session;
        const auto rolled = rollback(s, disk.env);
        if (!disk.cut()) {
          ASSERT_TRUE(rolled) << error_code(rolled.error());
        }
        EXPECT_EQ(testing::torn_markers(s), std::vector<std::string>{});
        auto live = read_manifest_file(InstallationRoot(s.root).installed_manifest(), quiet);
        ASSERT_TRUE(live) << "no whole installed manifest";
        EXPECT_TRUE(installation::installed_manifests_equal(*live, s.installed) ||
                    installation::installed_manifests_equal(*live, s.target_manifest));

        const auto again = rollback(s, quiet);
        ASSERT_TRUE(again) << error_code(again.error());
        expect_rolled_back(a, quiet, backups);
        EXPECT_EQ(testing::differences(testing::run_result(s), expected), std::vector<std::string>{});
      },
      GetParam().rounds);
  EXPECT_GT(total, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    RollbackKill, RollbackUndoCut,
    ::testing::ValuesIn(testing::table_parts({testing::kFailsThenFails, testing::kFailsThenDies}, 2)),
    testing::table_part_name);

TEST(FilesIdentical, ComparesContentOfTwoPlainFilesOnly) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string a = tmp.str() + "/a", b = tmp.str() + "/b", c = tmp.str() + "/c";
  testing::write_file(a, "same");
  testing::write_file(b, "same");
  testing::write_file(c, "diff");
  fs::create_symlink(a, tmp / "link");
  fs::create_directory(tmp / "dir");
  EXPECT_EQ(files_identical(a, b, env), true);
  EXPECT_EQ(files_identical(a, c, env), false);
  EXPECT_EQ(files_identical(a, tmp.str() + "/link", env), false);
  EXPECT_EQ(files_identical(a, tmp.str() + "/dir", env), false);
  EXPECT_EQ(files_identical(a, tmp.str() + "/missing", env).error(),
            UpdateError(InstallationError::FilesystemUnavailable));

  // Whole entries: folders by their names and entries, links by their text.
  testing::write_tree(tmp.str() + "/d1", {{"x/y", "1"}, {"z", "2"}});
  testing::write_tree(tmp.str() + "/d2", {{"x/y", "1"}, {"z", "2"}});
  fs::create_symlink("x/y", tmp / "d1/l");
  fs::create_symlink("x/y", tmp / "d2/l");
  EXPECT_EQ(entries_identical(tmp.str() + "/d1", tmp.str() + "/d2", env), true);
  testing::write_file(tmp.str() + "/d2/x/extra", "");
  EXPECT_EQ(entries_identical(tmp.str() + "/d1", tmp.str() + "/d2", env), false);
  fs::remove(tmp / "d2/x/extra");
  fs::remove(tmp / "d2/l");
  fs::create_symlink("z", tmp / "d2/l");
  EXPECT_EQ(entries_identical(tmp.str() + "/d1", tmp.str() + "/d2", env), false);
}

}  // namespace
}  // namespace kestrune::update
