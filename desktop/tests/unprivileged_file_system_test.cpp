// The test file system that stands for an ordinary account refuses what the
// system refuses such an account, and lets through what it allows: the
// obstacle tables of the end-to-end tests rely on it.
#include "support/unprivileged_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/account_obstacles.h"
#include "support/driver_fixture.h"
#include "support/fault_injecting_file_system.h"
#include "support/obstacles_file.h"
#include "support/temp_dir.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// The rows run in order on one tree and build on each other: a folder made by one row is moved or
// looked into by later ones. Moving, dropping or reordering a row changes what the rows after it
// meet.
TEST(UnprivilegedFileSystem, RefusesWhatAnOrdinaryAccountIsRefused) {
  TempDir tmp;
  UnprivilegedFileSystem account;
  const std::string root = tmp.str();
  // Giving a file to another account normally takes root. Without it the rows marked needs_chown
  // are skipped, and the others still run.
  const bool chown_works = can_give_away(tmp.path());
  const struct {
    std::string_view what;
    bool needs_chown;
    std::function<void()> arrange;
    std::function<platform::IoResult<void>()> call;
    int refused;  // the errno, or 0 when the call goes through
  } cases[] = {
      {"reading a file nobody may read", false,
       [&] {
         write_file_bytes(tmp / "secret", "x");
         // The mode is taken away after the content is written, as the write itself would need it.
         set_mode(tmp / "secret", fs::perms::none);
       },
       [&]() -> platform::IoResult<void> {
         // The cases share one signature that returns no value, so the opened file is dropped here
         // and just the error is passed on.
         auto opened = account.open_readable(root + "/secret", false);
         if (!opened) return std::unexpected(opened.error());
         return {};
       },
       EACCES},
      {"a file in a read-only folder", false,
       [&] {
         // This folder serves the next three rows too. Renaming it to ro2 changes entries of the
         // root alone, so it goes through. Moving it under elsewhere gives it a new parent, which
         // means writing to the folder itself, and its read-only mode refuses that with EACCES.
         fs::create_directory(tmp / "ro");
         set_mode(tmp / "ro", kReadOnlyFolder);
       },
       [&] { return account.create_directory(root + "/ro/new"); }, EACCES},
      {"asking of a read-only folder", false, [&] {}, [&] { return account.check_folder_writable(root + "/ro"); },
       EACCES},
      {"a read-only folder moved within its folder", false, [&] {},
       [&] { return account.rename_no_replace(root + "/ro", root + "/ro2"); }, 0},
      {"a read-only folder moved into another folder", false, [&] { fs::create_directory(tmp / "elsewhere"); },
       [&] { return account.rename_no_replace(root + "/ro2", root + "/elsewhere/ro"); }, EACCES},
      {"a file removed from another account's folder", true,
       [&] {
         write_file_bytes(tmp / "theirs" / "save", "x");
         // An ASSERT in a lambda leaves just the lambda, so after a failure here the row's call
         // still runs. The folder stays given away for the three rows below.
         ASSERT_TRUE(give_away(tmp / "theirs", true));
       },
       [&] { return account.remove_file(root + "/theirs/save"); }, EACCES},
      {"looking into another account's open folder", true, [&] {},
       [&]() -> platform::IoResult<void> {
         // Looking up save needs search permission on theirs, not ownership. The open folder
         // grants it, so this row expects 0; the next row cuts the folder to its owner alone and
         // the same lookup meets EACCES.
         auto info = account.lstat(root + "/theirs/save");
         if (!info) return std::unexpected(info.error());
         return {};
       },
       0},
      {"looking into another account's private folder", true,
       [&] { set_mode(tmp / "theirs", fs::perms::owner_all); },
       [&]() -> platform::IoResult<void> {
         auto info = account.lstat(root + "/theirs/save");
         if (!info) return std::unexpected(info.error());
         return {};
       },
       EACCES},
      {"changing the mode of another account's file", true, [&] { set_mode(tmp / "theirs", kFolder); },
       [&] { return account.set_read_only(root + "/theirs/save", true); }, EPERM},
  };
  for (const auto& c : cases) {
    // The rows that need chown all work on theirs, so they are skipped together and none is left
    // without its folder.
    if (c.needs_chown && !chown_works) continue;
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto result = c.call();
    if (c.refused == 0) {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // on a successful result, where it would be undefined.
      EXPECT_TRUE(result) << result.error().what;
    } else {
      // This has to stop on an unexpected success, since the next line reads error(), which a
      // successful result doesn't hold.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.refused);
    }
  }
  // Undoes the changes of owner while the tree still exists: tmp removes it when the test's scope
  // ends.
  give_everything_back(tmp.path());
}

using Outcome = platform::IoResult<void>;

// Lets calls that return a value stand in the same tables as calls that return none. The value is
// dropped and the error kept, so a file opened just for the question is closed again once the
// row's call ends.
template <typename T>
Outcome outcome(const platform::IoResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// One call and what it should meet: the errno, or 0 when it goes through.
struct Row {
  std::string what;
  // Held as a function so that nothing happens while the table is being built. Each call runs when
  // its row is reached and sees what the earlier rows did.
  std::function<Outcome()> call;
  int refused;
};

// Runs the rows in order against the same files. A call that succeeds where a refusal was expected
// ends this function, so the later rows don't run, but the calling test goes on with its own
// checks.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome result = row.call();
    if (row.refused == 0) {
      EXPECT_TRUE(result) << result.error().what;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, row.refused) << result.error().what;
    }
  }
}

// Reads from the file's current position in pieces of up to 64 bytes. The 20 bytes of "the
// installed config" fit in one read, and a later read of 0 ends the loop. A read error ends it too
// and returns what came before, so a failure shows up as shorter content in the caller's
// comparison.
std::string content_of(platform::ReadableFile& file) {
  std::string out;
  char buffer[64];
  for (;;) {
    auto n = file.read(buffer, sizeof buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// In a folder with the sticky bit, an entry may be removed or renamed by the entry's owner or the
// folder's owner. The shared folder belongs to the other account, so there only our own entries
// can be moved; the folder ours belongs to us, so even their file in it can go.
TEST(UnprivilegedFileSystem, AStickyFolderKeepsAnEntryForItsOwnerAndTheFolders) {
  TempDir tmp;
  if (!can_give_away(tmp.path())) GTEST_SKIP() << "giving files to another account needs root";
  UnprivilegedFileSystem account;
  const auto at = [&](const std::string& name) { return (tmp / name).string(); };
  // Another account's shared folder, as /tmp is: its files and ours in it.
  fs::create_directory(tmp / "shared");
  // Each file's content is its own name, which later shows which file ended up where.
  for (const char* name : {"theirs", "their-target", "their-open", "mine", "my-target"})
    write_file_bytes(tmp / "shared" / name, name);
  fs::create_directory(tmp / "shared" / "their-folder");
  ASSERT_TRUE(give_away(tmp / "shared"));
  // mine and my-target are left out on purpose: they stay ours inside a folder that is now theirs.
  for (const char* name : {"theirs", "their-target", "their-open", "their-folder"})
    ASSERT_TRUE(give_away(tmp / "shared" / name));
  // 01777 is the sticky bit 01000 on top of read, write and search for everyone, 0777. With the
  // folder open to all, plain permissions refuse nothing here, so the EPERM of the rows comes from
  // the sticky rule. The chmod still works after the folder was given away because this part needs
  // root.
  ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(at("shared/their-open").c_str(), 0666), 0);  // anyone may write it
  // A file opened for writing, its mode then changed through it.
  const auto mode_of_opened = [&](const std::string& path, platform::WriteMode mode) -> Outcome {
    // An error from opening is returned like one from changing the mode. their-open is therefore
    // writable by all, so that its EPERM comes from set_mode and not from the open.
    auto file = account.open_writable(path, mode);
    if (!file) return std::unexpected(file.error());
    return (*file)->set_mode(0640);
  };
  // Our own sticky folder, with a file of theirs.
  write_file_bytes(tmp / "ours" / "theirs", "theirs");
  // Just the file is given away; the folder around it stays ours, which is what makes the entry
  // removable.
  ASSERT_TRUE(give_away(tmp / "ours" / "theirs"));
  ASSERT_EQ(::chmod(at("ours").c_str(), 01777), 0);

  // The refused calls come first and must leave their files in place for the rows that follow.
  // Near the end mine replaces my-target, and my-target is then moved out to mine in the root, so
  // the two rows only work in that order.
  run_rows({
      {"asking to remove their file", [&] { return account.check_entry_removable(at("shared/theirs")); }, EPERM},
      {"asking to remove ours", [&] { return account.check_entry_removable(at("shared/mine")); }, 0},
      {"asking to remove theirs from our folder", [&] { return account.check_entry_removable(at("ours/theirs")); },
       0},
      {"removing their file", [&] { return account.remove_file(at("shared/theirs")); }, EPERM},
      {"removing their folder", [&] { return account.remove_directory(at("shared/their-folder")); }, EPERM},
      {"renaming their file", [&] { return account.rename(at("shared/theirs"), at("shared/renamed")); }, EPERM},
      {"moving their file out", [&] { return account.rename_no_replace(at("shared/theirs"), at("out")); }, EPERM},
      {"replacing their file", [&] { return account.rename(at("shared/mine"), at("shared/their-target")); }, EPERM},
      // The no-replace form meets the existing target before anything else.
      {"no-replace onto their file",
       [&] { return account.rename_no_replace(at("shared/mine"), at("shared/their-target")); }, EEXIST},
      {"changing the mode of their file", [&] { return account.set_mode(tmp.str(), at("shared/theirs"), 0600); },
       EPERM},
      {"changing the mode of their file opened for writing",
       [&] { return mode_of_opened(at("shared/their-open"), platform::WriteMode::Truncate); }, EPERM},
      {"changing the mode of a private file made in their folder",
       [&] { return mode_of_opened(at("shared/made"), platform::WriteMode::CreatePrivate); }, 0},
      {"replacing our file", [&] { return account.rename(at("shared/mine"), at("shared/my-target")); }, 0},
      {"moving our file out", [&] { return account.rename_no_replace(at("shared/my-target"), at("mine")); }, 0},
      {"removing theirs from our folder", [&] { return account.remove_file(at("ours/theirs")); }, 0},
  });
  // Several refused calls aimed at this file; a refusal must come before anything is changed.
  EXPECT_TRUE(fs::exists(tmp / "shared" / "theirs"));
  // The bytes of shared/mine went through my-target to here. Had the replacement not taken place,
  // this would read "my-target".
  EXPECT_EQ(read_file_bytes(tmp / "mine"), "mine");
  give_everything_back(tmp.path());
}

class UnprivilegedObstacles : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void write(const std::string& name, const std::string& bytes) const { write_file_bytes(tmp / name, bytes); }

  // The order of these three members matters: obstacles is built from tmp, and account from
  // obstacles. No obstacles file exists at the start; a test writes one when it wants obstacles.
  TempDir tmp;
  const fs::path obstacles = tmp / "obstacles.json";
  UnprivilegedFileSystem account{obstacles.string()};
};

// An immutable or append-only entry refuses what the system refuses for
// it, reported or not; only what is reported shows in the metadata and in
// the question asked beforehand.
TEST_F(UnprivilegedObstacles, FlagsRefuseTheirCallsAndShowWhereReported) {
  // Each pass works in its own folder, because the rows that go through move or remove files and a
  // second pass would not find them.
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "not reported");
    const std::string base = reported ? "reported/" : "unreported/";
    const auto in = [&](const std::string& name) { return at(base + name); };
    for (const char* name : {"frozen", "frozen-dir/inside", "log", "log-dir/inside", "log-dir/replaced", "other",
                             "other2", "other3", "other4"}) {
      // Setup goes straight to the disk and not through account, so obstacles can't refuse it.
      write(base + name, name);
    }
    write_obstacles(obstacles, ObstacleSet{.immutable = {{.path = in("frozen"), .reported = reported},
                                                         {.path = in("frozen-dir"), .reported = reported}},
                                           .append_only = {{.path = in("log"), .reported = reported},
                                                           {.path = in("log-dir"), .reported = reported}}});
    // Refused whether reported or not, unless said.
    const int if_reported = reported ? EPERM : 0;
    // Refused calls leave their file as it was, so one file can serve many rows; other2 and other4
    // are used up by calls that succeed. An append-only folder takes new entries but gives none
    // up, while an immutable one refuses both. For the same reason, asking whether the append-only
    // folder is writable gets 0 and the immutable one gets EPERM.
    run_rows({
        {"reading the immutable file", [&] { return outcome(account.open_readable(in("frozen"), false)); }, 0},
        {"removing it", [&] { return account.remove_file(in("frozen")); }, EPERM},
        {"renaming it", [&] { return account.rename(in("frozen"), in("thawed")); }, EPERM},
        {"renaming over it", [&] { return account.rename(in("other"), in("frozen")); }, EPERM},
        {"truncating it",
         [&] { return outcome(account.open_writable(in("frozen"), platform::WriteMode::Truncate)); }, EPERM},
        {"appending to it",
         [&] { return outcome(account.open_writable(in("frozen"), platform::WriteMode::Append)); }, EPERM},
        {"changing its mode", [&] { return account.set_mode(tmp.str(), in("frozen"), 0600); }, EPERM},
        {"making it read-only", [&] { return account.set_read_only(in("frozen"), true); }, EPERM},
        {"linking to it", [&] { return account.link(in("frozen"), in("frozen-link")); }, EPERM},
        {"asking to remove it", [&] { return account.check_entry_removable(in("frozen")); }, if_reported},
        {"a file made in the immutable folder",
         [&] { return outcome(account.open_writable(in("frozen-dir/new"), platform::WriteMode::CreateNew)); },
         EPERM},
        {"a folder made in it", [&] { return account.create_directory(in("frozen-dir/sub")); }, EPERM},
        {"a file moved into it", [&] { return account.rename_no_replace(in("other"), in("frozen-dir/other")); },
         EPERM},
        {"its file removed", [&] { return account.remove_file(in("frozen-dir/inside")); }, EPERM},
        {"its file moved out", [&] { return account.rename_no_replace(in("frozen-dir/inside"), in("out")); },
         EPERM},
        // Asked of the folder itself, the system refuses whatever it reports.
        {"asking of the immutable folder", [&] { return account.check_folder_writable(in("frozen-dir")); }, EPERM},
        {"asking to remove its file", [&] { return account.check_entry_removable(in("frozen-dir/inside")); },
         EPERM},
        {"appending to the append-only file",
         [&] { return outcome(account.open_writable(in("log"), platform::WriteMode::Append)); }, 0},
        {"truncating it", [&] { return outcome(account.open_writable(in("log"), platform::WriteMode::Truncate)); },
         EPERM},
        {"removing it", [&] { return account.remove_file(in("log")); }, EPERM},
        {"renaming it", [&] { return account.rename_no_replace(in("log"), in("log.old")); }, EPERM},
        {"changing its mode", [&] { return account.set_mode(tmp.str(), in("log"), 0600); }, EPERM},
        {"changing its mode when open for appending",
         [&]() -> Outcome {
           // Opening for appending is allowed on this file, as an earlier row shows, so the EPERM
           // must come from the change made through the open file.
           auto file = account.open_writable(in("log"), platform::WriteMode::Append);
           if (!file) return std::unexpected(file.error());
           return (*file)->set_mode(0600);
         },
         EPERM},
        {"linking to it", [&] { return account.link(in("log"), in("log-link")); }, EPERM},
        {"linking to it when open",
         [&]() -> Outcome {
           // The link is made from the open file, not from its path, and the flag has to hold on
           // that way too.
           auto file = account.open_readable(in("log"), false);
           if (!file) return std::unexpected(file.error());
           return (*file)->link_to(in("log-link"));
         },
         EPERM},
        {"asking to remove it", [&] { return account.check_entry_removable(in("log")); }, if_reported},
        {"a file made in the append-only folder",
         [&] { return outcome(account.open_writable(in("log-dir/new"), platform::WriteMode::CreateNew)); }, 0},
        {"a folder made in it", [&] { return account.create_directory(in("log-dir/sub")); }, 0},
        {"a file moved into it", [&] { return account.rename_no_replace(in("other2"), in("log-dir/other2")); }, 0},
        {"its file removed", [&] { return account.remove_file(in("log-dir/inside")); }, EPERM},
        {"its file moved out", [&] { return account.rename(in("log-dir/inside"), in("out")); }, EPERM},
        {"its file replaced", [&] { return account.rename(in("other3"), in("log-dir/replaced")); }, EPERM},
        {"asking of the append-only folder", [&] { return account.check_folder_writable(in("log-dir")); }, 0},
        {"asking to remove its file", [&] { return account.check_entry_removable(in("log-dir/inside")); },
         if_reported},
        {"an unflagged file beside them", [&] { return account.remove_file(in("other4")); }, 0},
    });
    // With reported false the flag must not show, although the rows above were refused all the
    // same. A caller then can't foresee the refusal from the metadata.
    EXPECT_EQ(account.lstat(in("frozen"))->immutable, reported);
    EXPECT_EQ(account.stat(in("frozen-dir"))->immutable, reported);
    EXPECT_EQ(account.lstat(in("log"))->append_only, reported);
    // The two flags are told apart: append-only must not read as immutable, and a file with no
    // flag shows neither effect.
    EXPECT_FALSE(account.lstat(in("log"))->immutable);
    EXPECT_FALSE(account.lstat(in("other"))->immutable);
    auto opened = account.open_readable(in("frozen"), false);
    ASSERT_TRUE(opened);
    // The metadata taken from an open file has to agree with that taken by path.
    EXPECT_EQ((*opened)->info()->immutable, reported);
    // Renaming over it and truncating it were both refused, so the first content must have
    // survived.
    EXPECT_EQ(read_file_bytes(tmp / base / "frozen"), "frozen");
  }
}

TEST_F(UnprivilegedObstacles, AMountPointKeepsRenamesAndLinksOnItsSide) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "not reported");
    const std::string base = reported ? "reported/" : "unreported/";
    const auto in = [&](const std::string& name) { return at(base + name); };
    // m is an ordinary folder on the disk; the obstacles file alone makes it a mount point. a lies
    // outside it, while x, z and sub/y lie inside.
    for (const char* name : {"a", "m/x", "m/sub/y", "m/z"}) write(base + name, name);
    write_obstacles(obstacles, ObstacleSet{.mounts = {{.path = in("m"), .reported = reported}}});

    const auto outside = account.lstat(in("a"));
    const auto point = account.lstat(in("m"));
    const auto below = account.stat(in("m/sub/y"));
    ASSERT_TRUE(outside && point && below);
    // Holds in both passes: the mount point and what lies below it carry one mount number.
    EXPECT_EQ(point->mount, below->mount);
    EXPECT_EQ(point->device, outside->device);  // a bind mount: the same volume
    if (reported) {
      EXPECT_NE(point->mount, outside->mount);
      auto opened = account.open_readable(in("m/x"), false);
      ASSERT_TRUE(opened);
      EXPECT_EQ((*opened)->info()->mount, point->mount);
    } else {
      // Unreported, the mount looks like part of its surroundings, yet the rows below still meet
      // EXDEV and EBUSY.
      EXPECT_EQ(point->mount, outside->mount);
    }
    // Crossing the border gives EXDEV even on the same volume, and moving or removing the mount
    // point itself gives EBUSY. The refused rows come first, so m/x and a are still in place for
    // the calls that succeed at the end.
    run_rows({
        {"renaming out of the mount", [&] { return account.rename(in("m/x"), in("x")); }, EXDEV},
        {"renaming into it", [&] { return account.rename_no_replace(in("a"), in("m/a")); }, EXDEV},
        {"linking across", [&] { return account.link(in("m/z"), in("z-link")); }, EXDEV},
        {"linking into it", [&] { return account.link(in("a"), in("m/a-link")); }, EXDEV},
        {"linking an open file across",
         [&]() -> Outcome {
           // Opening is not refused; the border is met when the open file is linked to a name on
           // the other side.
           auto file = account.open_readable(in("m/z"), false);
           if (!file) return std::unexpected(file.error());
           return (*file)->link_to(in("z-link"));
         },
         EXDEV},
        {"renaming the mount point", [&] { return account.rename_no_replace(in("m"), in("m2")); }, EBUSY},
        {"removing the mount point", [&] { return account.remove_directory(in("m")); }, EBUSY},
        {"renaming within the mount", [&] { return account.rename(in("m/x"), in("m/sub/x")); }, 0},
        {"linking within it", [&] { return account.link(in("m/sub/y"), in("m/y-link")); }, 0},
        {"renaming outside it", [&] { return account.rename_no_replace(in("a"), in("b")); }, 0},
    });
    // x moved inside the mount with its content, and the refused move out left no trace.
    EXPECT_EQ(read_file_bytes(tmp / base / "m/sub/x"), "m/x");
  }
}

// The game holds its save open and writes it while a step runs: the
// write lands in the file it opened, wherever the step has moved it.
TEST_F(UnprivilegedObstacles, AHeldRewriteLandsInTheFileItOpenedAtTheNthMatchingCall) {
  write("save", "saved by the user");
  write("other", "other");
  // The trigger counts rename_no_replace calls whose path contains "/save". Moving save to save.1
  // is the first, moving other doesn't count, and moving save.1 to save.2 is the second, which
  // fires the write.
  const Rewrite game_writes{.path = at("save"),
                            .content = "written by the game",
                            .how = RewriteHow::Held,
                            .trigger = {.op = FsOp::RenameNoReplace, .path_contains = "/save", .nth = 2}};
  write_obstacles(obstacles, ObstacleSet{.rewrites = {game_writes}});

  ASSERT_TRUE(account.rename_no_replace(at("save"), at("save.1")));    // the first matching call
  ASSERT_TRUE(account.rename_no_replace(at("other"), at("other.1")));  // not a matching call
  EXPECT_EQ(read_file_bytes(tmp / "save.1"), "saved by the user");
  EXPECT_TRUE(fired_lines(obstacles).empty());
  // A different file now has the old name. If the write looked up its path when it fires, it would
  // land here and not in the file that was moved.
  write("save", "a new save of the user's");

  ASSERT_TRUE(account.rename_no_replace(at("save.1"), at("save.2")));  // the second: it fires before
  EXPECT_EQ(read_file_bytes(tmp / "save.2"), "written by the game");
  EXPECT_EQ(read_file_bytes(tmp / "save"), "a new save of the user's");
  // The line names the path given in the rewrite, save, although the content landed in the file
  // that had become save.2 by the end of the call.
  EXPECT_EQ(fired_lines(obstacles), std::vector<std::string>{"held " + at("save") + ": before rename_no_replace " +
                                                             at("save.1") + " -> " + at("save.2")});

  // It fires once, and stays spent when the file is rewritten with it.
  write("save.2", "the user's again");
  // The added mount changes the obstacles file while the rewrite stays identical. Two more
  // matching renames follow, enough to reach nth = 2 again if the count had started afresh.
  write_obstacles(obstacles, ObstacleSet{.mounts = {{.path = at("elsewhere")}}, .rewrites = {game_writes}});
  ASSERT_TRUE(account.rename_no_replace(at("save.2"), at("save.3")));
  ASSERT_TRUE(account.rename_no_replace(at("save.3"), at("save.4")));
  EXPECT_EQ(read_file_bytes(tmp / "save.4"), "the user's again");
  EXPECT_EQ(fired_lines(obstacles).size(), 1u);
}

// Another program replaces the file with a new one of the same name: a
// file opened before keeps the old content.
TEST_F(UnprivilegedObstacles, AReplacingRewriteComesBeforeOrAfterItsCall) {
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after" : "before");
    // The name doubles as the trigger's filter, so each pass matches its own file alone, and its
    // folder holds nothing else.
    const std::string name = after ? "after/config" : "before/config";
    write(name, "the installed config");
    write_obstacles(
        obstacles,
        ObstacleSet{.rewrites = {{.path = at(name),
                                  .content = "the game's config",
                                  .how = RewriteHow::Replace,
                                  .trigger = {.op = FsOp::OpenReadable, .path_contains = name, .after = after}}}});
    auto opened = account.open_readable(at(name), false);
    ASSERT_TRUE(opened);
    // Before the call, the new file is already in place when it is opened. After the call, the
    // open file is still the old one, while the path leads to the new one in both passes.
    EXPECT_EQ(content_of(**opened), after ? "the installed config" : "the game's config");
    EXPECT_EQ(read_file_bytes(tmp / name), "the game's config");
    // With after false, the inodes must be equal; with after true, the path has a new inode and
    // the open file keeps the old one.
    EXPECT_EQ((*opened)->info()->inode == account.lstat(at(name))->inode, !after);
    // The record goes on across both passes, so the last line is the one that belongs to this
    // pass.
    EXPECT_EQ(fired_lines(obstacles).back(),
              "replace " + at(name) + (after ? ": after" : ": before") + " open_readable " + at(name));
    // Nothing of the writer's is left beside the file.
    EXPECT_EQ(account.list_directory(fs::path(at(name)).parent_path().string())->size(), 1u);
  }
}

TEST_F(UnprivilegedObstacles, TheFileIsReadAgainWhenItChanges) {
  write("f1", "1");
  write("f2", "2");
  // Two versions of one size: only the inode tells them apart.
  const auto frozen = [&](const std::string& name) { return ObstacleSet{.immutable = {{.path = at(name)}}}; };
  // Guards the premise of the test: names of different length would change the file's size, and
  // the inode would no longer be what is put to the proof.
  ASSERT_EQ(to_json(frozen("f1")).dump().size(), to_json(frozen("f2")).dump().size());

  EXPECT_TRUE(account.set_mode(tmp.str(), at("f1"), 0600));  // no file yet: no obstacles
  write_obstacles(obstacles, frozen("f1"));
  EXPECT_EQ(account.set_mode(tmp.str(), at("f1"), 0600).error().code, EPERM);
  EXPECT_TRUE(account.set_mode(tmp.str(), at("f2"), 0600));
  // Both directions are checked after the swap: f1 is free again and f2 is refused, so the new set
  // replaces the old one and isn't added to it.
  write_obstacles(obstacles, frozen("f2"));
  EXPECT_TRUE(account.set_mode(tmp.str(), at("f1"), 0600));
  EXPECT_EQ(account.set_mode(tmp.str(), at("f2"), 0600).error().code, EPERM);
  // Rewritten in place, with another size.
  write_file_bytes(obstacles, to_json(frozen("f1")).dump(4));
  // The indented dump is longer than the compact one, so the size gives the change away even where
  // the inode stays the same.
  EXPECT_EQ(account.set_mode(tmp.str(), at("f1"), 0600).error().code, EPERM);
  EXPECT_TRUE(account.set_mode(tmp.str(), at("f2"), 0600));
  // An empty file is accepted as holding no obstacles, unlike a malformed one, which ends the
  // process.
  write_file_bytes(obstacles, "");  // empty: none
  EXPECT_TRUE(account.set_mode(tmp.str(), at("f1"), 0600));
  // Puts an obstacle back in force, so that removing the file next has something to lift.
  write_obstacles(obstacles, frozen("f1"));
  EXPECT_FALSE(account.set_mode(tmp.str(), at("f1"), 0600));
  fs::remove(obstacles);  // gone: none
  EXPECT_TRUE(account.set_mode(tmp.str(), at("f1"), 0600));
}

TEST_F(UnprivilegedObstacles, AnObstacleMayComeIntoForceInTheMiddleOfAStep) {
  write("first", "first");
  write("later", "later");
  write("itself", "itself");
  // later comes into force after first is removed, so that removal goes through. The trigger of
  // itself has no after, so its obstacle is in force before the call that sets it off, and that
  // very call is refused.
  write_obstacles(
      obstacles,
      ObstacleSet{
          .immutable = {
              {.path = at("later"),
               .activate_on = ObstacleTrigger{.op = FsOp::RemoveFile, .path_contains = "/first", .after = true}},
              {.path = at("itself"),
               .activate_on = ObstacleTrigger{.op = FsOp::RemoveFile, .path_contains = "/itself"}}}});
  // The order is the test: the same set_mode on later succeeds before the removal of first and is
  // refused after it.
  run_rows({
      {"the file before", [&] { return account.set_mode(tmp.str(), at("later"), 0600); }, 0},
      {"the triggering call", [&] { return account.remove_file(at("first")); }, 0},
      {"the file after", [&] { return account.set_mode(tmp.str(), at("later"), 0600); }, EPERM},
      {"a call that brings its own obstacle", [&] { return account.remove_file(at("itself")); }, EPERM},
  });
  // Each obstacle is recorded once, when it comes into force; the refused set_mode on later adds
  // no line.
  EXPECT_EQ(
      fired_lines(obstacles),
      (std::vector<std::string>{"active immutable " + at("later") + ": after remove_file " + at("first"),
                                "active immutable " + at("itself") + ": before remove_file " + at("itself")}));
}

// A sandbox that filters the newer access call: the folder questions, once
// judged as the account, are answered by the disk's fallback, not the base.
TEST_F(UnprivilegedObstacles, AFilteredAccessCallIsAnsweredByTheFallback) {
  // EIO serves as a marker here: a folder question that returns it has reached the base, and one
  // that returns anything else was answered before or beside it.
  FaultInjectingFileSystem base;
  base.fail_on(FsOp::CheckWritable, "", EIO);  // shows when the base is asked
  UnprivilegedFileSystem sandboxed(obstacles.string(), base);
  write("folder/file", "x");
  fs::create_directory(tmp / "read-only");
  set_mode(tmp / "read-only", kReadOnlyFolder);

  // The control case: without the filter the question does reach the base.
  EXPECT_EQ(sandboxed.check_folder_writable(at("folder")).error().code, EIO);
  write_obstacles(obstacles, ObstacleSet{.filter_newer_access = true});
  // The read-only folder gets EACCES and not the fallback's answer, since the account's own
  // judgement comes first. lstat still goes to the base, which was told to fail the writable check
  // alone.
  run_rows({
      {"a folder of ours", [&] { return sandboxed.check_folder_writable(at("folder")); }, 0},
      {"an entry of ours", [&] { return sandboxed.check_entry_removable(at("folder/file")); }, 0},
      {"a read-only folder, judged first", [&] { return sandboxed.check_folder_writable(at("read-only")); },
       EACCES},
      {"the other calls still go to the base", [&] { return outcome(sandboxed.lstat(at("folder/file"))); }, 0},
  });
  // Lifting the filter brings the marker back, so the earlier answers came from the filter and not
  // from some lasting change.
  write_obstacles(obstacles, ObstacleSet{});
  EXPECT_EQ(sandboxed.check_folder_writable(at("folder")).error().code, EIO);
  set_mode(tmp / "read-only", kFolder);
}

// A mistake in the file ends the process loudly, never as no obstacles.
TEST_F(UnprivilegedObstacles, AMalformedFileIsNeverTakenForNoObstacles) {
  write("f", "f");
  // message is matched as a pattern against what the process writes to its error output, so a part
  // of the text is enough.
  const struct {
    std::string what;
    std::string text;
    std::string message;
  } rows[] = {
      {"not JSON", "{\"immutable\": [", "obstacles file"},
      {"a misspelt member", R"({"imutable": []})", "unknown member \"imutable\""},
      {"a relative path", R"({"mounts": [{"path": "data"}]})", "not absolute"},
      {"an unknown call",
       R"({"rewrites": [{"path": "/x", "content": "", "how": "held", "trigger": {"op": "unlink"}}]})",
       "names no operation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file_bytes(obstacles, row.text);
    // The call runs in a child process, so exit code 70 ends the child and the loop goes on to the
    // next row. lstat is as good as any call here: the obstacles file is read before it is
    // answered.
    EXPECT_EXIT((void)account.lstat(at("f")), ::testing::ExitedWithCode(70), row.message);
  }
}

// The unprivileged driver reads the file named in its environment, and
// again when the test rewrites it between two calls.
class UnprivilegedDriver : public DriverFixture {};

// The driver is a separate process, so the test can't look at its file system directly. Instead, a
// rewrite sets the witness file when the driver makes a chosen call, and the witness then shows
// that the obstacles were read and met.
TEST_F(UnprivilegedDriver, MeetsTheObstaclesOfTheFileItIsGiven) {
  const fs::path obstacles = tmp / "obstacles.json";
  const fs::path dest = tmp / "games" / "game";
  fs::create_directories(tmp / "games");
  write_file_bytes(tmp / "witness", "untouched");
  // The content is the name of the operation itself, so the witness tells which call fired. The
  // filter limits the trigger to paths that contain /games/game, where the driver installs.
  const auto witnessed_at = [&](FsOp op) {
    return ObstacleSet{.rewrites = {{.path = (tmp / "witness").string(),
                                     .content = std::string(op_name(op)),
                                     .how = RewriteHow::Replace,
                                     .trigger = {.op = op, .path_contains = "/games/game"}}}};
  };
  write_obstacles(obstacles, witnessed_at(FsOp::CreateDirectory));
  start_store_on({{"game.exe", "the game, 1.0"}}, {{"game.exe", "the game, 1.1"}},
                 {{"game.exe", "the game, deluxe"}}, 53, {"--purchase", "complete"});
  DriverProcess driver = start_unprivileged_driver(obstacles);

  const json installed = call(driver, "downloader_start_download", {{"destination", dest.string()}});
  // The rewrite touches the witness alone, so the download must still complete.
  EXPECT_EQ(installed["ok"]["status"], "COMPLETED") << installed.dump();
  EXPECT_EQ(read_file_bytes(tmp / "witness"), "create_directory");

  // Written while the driver is running. The witness can become "open_readable" only if the driver
  // reads the obstacles file again.
  write_obstacles(obstacles, witnessed_at(FsOp::OpenReadable));
  const json checked = call(driver, "downloader_check_update");
  EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
  EXPECT_EQ(read_file_bytes(tmp / "witness"), "open_readable");
  const auto lines = fired_lines(obstacles);
  // One line for each of the two rewrites, however many of the driver's calls match, because a
  // rewrite fires once.
  ASSERT_EQ(lines.size(), 2u);
  // Just the start is compared, which leaves open the path of the call that fired it.
  EXPECT_TRUE(lines[0].starts_with("replace " + (tmp / "witness").string() + ": before create_directory "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("replace " + (tmp / "witness").string() + ": before open_readable "))
      << lines[1];
}

}  // namespace
}  // namespace kestrune::testing
