// The game writing while a step of the program runs, as the tables of the
// apply and the rollback play it: right after a call that changes a path of
// the installation, the game saves that path (a new file renamed over it)
// or writes it in place (as fopen "w" does).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs_op.h"

namespace kestrune::testing {

enum class GameWrite : std::uint8_t { Save, InPlace };

// A row of such a table: the step the game writes during, how, and whether
// the mutating call after the write fails too.
struct GameWriteRow {
  bool rollback = false;  // else the apply
  GameWrite how = GameWrite::Save;
  bool later_failure = false;
};

// Every row: both steps, both writes, with and without a later failure.
std::vector<GameWriteRow> every_game_write_row();

// A row's name for the test it runs in: "RollbackSavesThenALaterChangeFails".
std::string game_write_row_name(const GameWriteRow& row);

// What the test's hook on the disk does: counts the calls that change a
// path of the installation at `root` and, right after the `n`-th, has the
// game write that path as the row says (and, for a row with a later
// failure, arms `fail_next`); `written` then holds that path below the root
// and the bytes written. Calls reach it from several threads.
class GameWriter {
 public:
  GameWriter(std::string root, std::size_t n, GameWriteRow row) : root_(std::move(root)), n_(n), row_(row) {}
  void on_call(FsOp op, std::string_view path, bool after, const std::function<void()>& fail_next);
  // How many changes the step made so far, and what the game wrote.
  std::size_t changes() const;
  std::map<std::string, std::string> written() const;

 private:
  std::string root_;
  std::size_t n_;
  GameWriteRow row_;
  mutable std::mutex mutex_;
  std::size_t changes_ = 0;
  std::map<std::string, std::string> written_;
};

// The path of the installation at `root` that a call changes, or none: a
// rename or a removal with an end in the installation, outside its metadata
// folder. `path` is the call's path as a file system hook sees it ("from ->
// to" for a rename).
std::optional<std::string> changed_installation_path(FsOp op, std::string_view path, const std::string& root);

// The game's write of `bytes` at `path`: none (false) where its folder is
// missing, a folder stands there, or, in place, a link the write would
// follow out of the path.
bool game_writes_at(const std::string& path, GameWrite how, const std::string& bytes);

}  // namespace kestrune::testing
