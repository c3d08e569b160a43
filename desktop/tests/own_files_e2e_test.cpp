// Paths that share one content are files of their own, through the
// headless driver against the standalone fake store over TLS: the game
// writing one of them in place (as fopen's "w" and "a" do: the same file,
// emptied or added to) changes no other path, after a first installation
// and after an update, and an update whose written files the user put back
// is rolled back.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

// Two default profiles of one content in each release, and in the update
// two empty logs: contents the update downloads, each for two paths.
struct Releases {
  Files base{{"bin/game.exe", "the game, 1.0"},
             {"data/level.pak", "a level in every release"},
             {"profiles/one.ini", "[video]\nwidth=1280\n"},
             {"profiles/two.ini", "[video]\nwidth=1280\n"}};
  Files update{{"bin/game.exe", "the game, 1.1"},
               {"data/level.pak", "a level in every release"},
               {"profiles/one.ini", "[video]\nwidth=1920\n"},
               {"profiles/two.ini", "[video]\nwidth=1920\n"},
               {"logs/a.log", ""},
               {"logs/b.log", ""}};
};

// Writes `bytes` into the file at `path` as the game does in place: the
// same file opened without being replaced, emptied first or added to.
void write_in_place(const fs::path& path, const std::string& bytes, bool append) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC));
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  EXPECT_EQ(::close(fd), 0);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << path;
  EXPECT_EQ(after.st_ino, before.st_ino) << path << " was replaced, not written in place";
}

// The paths below `root` that are names of one file with another path
// there, the session folders of an update aside: the installation's files
// and the backups of an apply each stand alone. (A prepared file or a
// placed one may be a name of a downloaded object of its session, which
// every later read hashes again.)
std::vector<std::string> shared_files(const fs::path& root) {
  return testing::paths_sharing_a_file(root.string(), ".kestrune/update-staging");
}

class OwnFiles : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  void start_store(const std::vector<std::string>& extra = {}) {
    start_store_on(releases.base, releases.update, releases.update, 61, extra);
  }

  void install(DriverProcess& driver) {
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    ASSERT_EQ(files_below(dest.string()), with_log(releases.base));
    first = state(driver);
  }

  // A release's files as installed, with the first installation's log.
  Files with_log(const Files& release) const {
    Files out = release;
    out["kestrune-install.log"] = testing::read_file_bytes(dest / "kestrune-install.log");
    return out;
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  json first;
};

TEST_F(OwnFiles, AWriteInPlaceAfterAFirstInstallationChangesNoOtherPath) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  EXPECT_EQ(shared_files(dest), std::vector<std::string>{});

  write_in_place(dest / "profiles/one.ini", "[video]\nwidth=800\n", /*append=*/false);
  Files expected = with_log(releases.base);
  expected["profiles/one.ini"] = "[video]\nwidth=800\n";
  EXPECT_EQ(files_below(dest.string()), expected);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
}

TEST_F(OwnFiles, AWriteInPlaceAfterAnUpdateChangesNoOtherPath) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);
  const std::string update = prepare(driver, "update");
  const json applied = call(driver, "downloader_apply_update", {{"sessionId", update}});
  ASSERT_EQ(applied["ok"]["status"], "CONFIRMED") << applied.dump();
  EXPECT_EQ(files_below(dest.string()), with_log(releases.update));
  EXPECT_EQ(shared_files(dest), std::vector<std::string>{});

  write_in_place(dest / "profiles/one.ini", "[video]\nwidth=800\n", /*append=*/false);
  write_in_place(dest / "logs/a.log", "the game started\n", /*append=*/true);
  // Every other path holds the release's bytes, as the record and the check say.
  Files expected = with_log(releases.update);
  expected["profiles/one.ini"] = "[video]\nwidth=800\n";
  expected["logs/a.log"] = "the game started\n";
  EXPECT_EQ(files_below(dest.string()), expected);
  EXPECT_EQ(state(driver)["status"], "CONFIRMED");
  EXPECT_EQ(call(driver, "downloader_check_update")["ok"]["status"], "UP_TO_DATE");
  EXPECT_EQ(files_below(dest.string()), expected);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
}

TEST_F(OwnFiles, AnUnconfirmedUpdateWhoseWrittenFilesArePutBackRollsBack) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  const std::string update = prepare(driver, "update");
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", update}})["error"], "DOWNLOAD_API_UNAVAILABLE");
  ASSERT_EQ(state(driver)["status"], "INSTALLED_LOCAL");
  EXPECT_EQ(shared_files(dest), std::vector<std::string>{});

  write_in_place(dest / "profiles/one.ini", "[video]\nwidth=800\n", /*append=*/false);
  write_in_place(dest / "logs/a.log", "the game started\n", /*append=*/true);
  // Written, the rollback is refused: the two files are not the update's.
  EXPECT_EQ(call(driver, "downloader_rollback_update", {{"sessionId", update}})["error"], "UPDATE_ROLLBACK_UNSAFE");
  // The user puts the update's own bytes back in two new files.
  for (const std::string path : {"profiles/one.ini", "logs/a.log"}) {
    fs::remove(dest / path);
    write_file_bytes(dest / path, releases.update.at(path));
  }
  EXPECT_EQ(files_below(dest.string()), with_log(releases.update));

  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", update}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest.string()), with_log(releases.base));
  EXPECT_EQ(shared_files(dest), std::vector<std::string>{});
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
}

}  // namespace
}  // namespace kestrune
