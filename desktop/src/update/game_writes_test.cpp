// The game writes while an apply or a rollback runs: right after each change
// the step makes to a path of the installation, the game saves that path (a
// new file renamed over it) or writes it in place (as fopen "w" does), and
// in some rows a later change of the same run fails too. Whatever the step
// answers, the promise holds: the installation carries one release whose
// files all stand but where the game wrote, and what the game wrote is
// kept. Run again, the step ends on one release with no step begun.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fault_injecting_file_system.h"
#include "support/game_writes.h"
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

class GameWrites : public ::testing::TestWithParam<testing::GameWriteRow> {};

TEST_P(GameWrites, ThePromiseHoldsAndWhatTheGameWroteIsKept) {
  const testing::GameWriteRow row = GetParam();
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
    testing::FaultInjectingFileSystem disk;
    testing::GameWriter game(disk, tmp.str(), n, row);
    testing::TestEnv env(disk);
    const auto first = run(s, env);
    if (game.changes() < n) break;  // past the last change
    const auto written = game.written();
    if (written.empty()) continue;
    ++cases;
    SCOPED_TRACE(
        "at " + written.begin()->first +
        (first ? ", the step went through" : ", the step answered " + std::string(error_code(first.error()))));
    auto scene = testing::scene_of(s, spec);
    scene.written.insert(written.begin(), written.end());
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

INSTANTIATE_TEST_SUITE_P(Rows, GameWrites, ::testing::ValuesIn(testing::every_game_write_row()),
                         [](const auto& row) { return testing::game_write_row_name(row.param); });

}  // namespace
}  // namespace kestrune::update
