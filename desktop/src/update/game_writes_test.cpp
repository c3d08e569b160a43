// The game writes while an apply or a rollback runs: right after each change
// the step makes to a path of the installation, the game saves that path (a
// new file renamed over it) or writes it in place (as fopen "w" does), and
// in some rows a later change of the same run fails too. Whatever the step
// answers, the promise holds: the installation carries one release whose
// files all stand but where the game wrote, and what the game wrote is
// kept. Run again, the step ends on one release with no step begun.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/prepared_session.h"
#include "support/release_promise.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "update/apply.h"
#include "update/rollback.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;

enum class Write : std::uint8_t { Save, InPlace };

struct GameWrite {
  bool rollback = false;  // else the apply
  Write how = Write::Save;
  bool later_failure = false;  // the mutating call after the write fails too
};

std::string name_of(const ::testing::TestParamInfo<GameWrite>& info) {
  return std::string(info.param.rollback ? "Rollback" : "Apply") +
         (info.param.how == Write::Save ? "Saves" : "WritesInPlace") +
         (info.param.later_failure ? "ThenALaterChangeFails" : "");
}

// The installation path a call changes, or none: a rename or a removal with
// an end in the installation, outside its metadata folder.
std::optional<std::string> installation_path(testing::FsOp op, std::string_view path, const std::string& root) {
  if (op != testing::FsOp::RenameNoReplace && op != testing::FsOp::Rename && op != testing::FsOp::RemoveFile &&
      op != testing::FsOp::RemoveDirectory) {
    return std::nullopt;
  }
  const auto inside = [&](std::string_view p) {
    return p.starts_with(root + "/") && !p.starts_with(root + "/.kestrune/") && p != root + "/.kestrune";
  };
  const auto arrow = path.find(" -> ");
  if (arrow == std::string_view::npos) return inside(path) ? std::optional<std::string>(path) : std::nullopt;
  const std::string_view from = path.substr(0, arrow), to = path.substr(arrow + 4);
  if (inside(to)) return std::string(to);
  if (inside(from)) return std::string(from);
  return std::nullopt;
}

// The game's write at `path`: a save by a new file renamed over it, or a
// write in place; none where its folder is missing or a folder stands.
bool game_writes(const std::string& path, Write how, const std::string& bytes) {
  std::error_code ec;
  const auto there = fs::symlink_status(path, ec);
  if (!fs::is_directory(fs::path(path).parent_path(), ec) || fs::is_directory(there) ||
      (how == Write::InPlace && fs::is_symlink(there))) {
    return false;
  }
  if (how == Write::Save) {
    testing::write_file(path + ".game-save", bytes);
    fs::rename(path + ".game-save", path);
  } else {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  return true;
}

class GameWrites : public ::testing::TestWithParam<GameWrite> {};

TEST_P(GameWrites, ThePromiseHoldsAndWhatTheGameWroteIsKept) {
  const GameWrite row = GetParam();
  const testing::SessionSpec spec = testing::every_kind_of_path();
  const auto run = [&](const testing::PreparedSession& s, platform::Env& env) {
    return row.rollback ? rollback_update(s.plan, s.installed, s.target_files, s.identity, env)
                        : apply_update(s.plan, s.target_files, s.identity, env);
  };
  std::size_t cases = 0;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("the game writes after change " + std::to_string(n));
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    auto s = testing::every_kind_session(tmp.str(), quiet);
    if (row.rollback) {
      ASSERT_TRUE(apply_update(s.plan, s.target_files, s.identity, quiet));
    }
    testing::PromiseScene scene{tmp.str(), testing::releases_of(s, spec), std::nullopt, {}, {}};
    for (const auto& [path, bytes] : spec.user_files) scene.written[path] = bytes;

    testing::FaultInjectingFileSystem disk;
    std::size_t changes = 0;
    std::optional<std::string> wrote;
    std::mutex mutex;  // some calls are made on a few threads
    disk.on_call([&](testing::FsOp op, std::string_view path, bool after) {
      std::lock_guard lock(mutex);
      if (!after || wrote) return;
      const auto changed = installation_path(op, path, tmp.str());
      if (!changed || ++changes != n) return;
      const std::string bytes = "the game's own bytes at " + *changed;
      if (!game_writes(*changed, row.how, bytes)) return;
      wrote = *changed;
      scene.written[fs::path(*changed).lexically_relative(tmp.path()).generic_string()] = bytes;
      if (row.later_failure) disk.fail_mutation(disk.mutations() + 1);
    });
    testing::TestEnv env(disk);
    const auto first = run(s, env);
    if (changes < n) break;  // past the last change
    if (!wrote) continue;
    ++cases;
    SCOPED_TRACE(
        "at " + *wrote +
        (first ? ", the step went through" : ", the step answered " + std::string(error_code(first.error()))));
    scene.diagnostics = env.lines();
    testing::expect_promise_kept(scene, testing::Moment::AfterAFailure);
    if (::testing::Test::HasFailure()) return;

    testing::TestEnv again_env(platform::posix_file_system());
    (void)run(s, again_env);
    for (const auto& line : again_env.lines()) scene.diagnostics.push_back(line);
    testing::expect_promise_kept(scene, testing::Moment::Settled);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(cases, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GameWrites,
    ::testing::Values(GameWrite{false, Write::Save, false}, GameWrite{false, Write::InPlace, false},
                      GameWrite{false, Write::Save, true}, GameWrite{false, Write::InPlace, true},
                      GameWrite{true, Write::Save, false}, GameWrite{true, Write::InPlace, false},
                      GameWrite{true, Write::Save, true}, GameWrite{true, Write::InPlace, true}),
    name_of);

}  // namespace
}  // namespace kestrune::update
