// The game writing while a step of the program runs, as the tables of the
// apply and the rollback play it: right after a call that changes a path of
// the installation, the game saves that path (a new file renamed over it)
// or writes it in place (as fopen "w" does).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_injecting_file_system.h"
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

// The game as the test plays it on the disk `disk` (whose hook it takes):
// it counts the calls that change a path of the installation at `root`
// and, right after the `n`-th, writes that path as the row says (and, for
// a row with a later failure, has the disk fail its next change); `written`
// then holds that path below the root and the bytes written. Calls reach it
// from several threads.
class GameWriter {
 public:
  GameWriter(FaultInjectingFileSystem& disk, std::string root, std::size_t n, GameWriteRow row);
  // How many changes the step made so far, and what the game wrote.
  std::size_t changes() const;
  std::map<std::string, std::string> written() const;

 private:
  void on_call(FsOp op, std::string_view path, bool after);

  FaultInjectingFileSystem& disk_;
  std::string root_;
  std::size_t n_;
  GameWriteRow row_;
  mutable std::mutex mutex_;
  std::size_t changes_ = 0;
  std::map<std::string, std::string> written_;
};

}  // namespace kestrune::testing
