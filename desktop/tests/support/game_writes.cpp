#include "support/game_writes.h"

#include <filesystem>
#include <fstream>

#include "support/installation_fixture.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

namespace {

// The path of the installation at `root` that a call changes, or none: a
// rename or a removal with an end in the installation, outside its metadata
// folder. `path` is the call's path as a file system hook sees it ("from ->
// to" for a rename).
std::optional<std::string> changed_installation_path(FsOp op, std::string_view path, const std::string& root) {
  if (op != FsOp::RenameNoReplace && op != FsOp::Rename && op != FsOp::RemoveFile && op != FsOp::RemoveDirectory) {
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

// The game's write of `bytes` at `path`: none (false) where its folder is
// missing, a folder stands there, or, in place, a link the write would
// follow out of the path.
bool game_writes_at(const std::string& path, GameWrite how, const std::string& bytes) {
  std::error_code ec;
  const auto there = fs::symlink_status(path, ec);
  if (!fs::is_directory(fs::path(path).parent_path(), ec) || fs::is_directory(there) ||
      (how == GameWrite::InPlace && fs::is_symlink(there))) {
    return false;
  }
  if (how == GameWrite::Save) {
    write_file(path + ".game-save", bytes);
    fs::rename(path + ".game-save", path);
  } else {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  return true;
}

}  // namespace

std::vector<GameWriteRow> every_game_write_row() {
  std::vector<GameWriteRow> out;
  for (const bool rollback : {false, true}) {
    for (const bool later_failure : {false, true}) {
      for (const GameWrite how : {GameWrite::Save, GameWrite::InPlace})
        out.push_back({rollback, how, later_failure});
    }
  }
  return out;
}

std::string game_write_row_name(const GameWriteRow& row) {
  return std::string(row.rollback ? "Rollback" : "Apply") +
         (row.how == GameWrite::Save ? "Saves" : "WritesInPlace") +
         (row.later_failure ? "ThenALaterChangeFails" : "");
}

GameWriter::GameWriter(FaultInjectingFileSystem& disk, std::string root, std::size_t n, GameWriteRow row)
    : disk_(disk), root_(std::move(root)), n_(n), row_(row) {
  disk_.on_call([this](FsOp op, std::string_view path, bool after) { on_call(op, path, after); });
}

void GameWriter::on_call(FsOp op, std::string_view path, bool after) {
  std::lock_guard lock(mutex_);
  if (!after || !written_.empty()) return;
  const auto changed = changed_installation_path(op, path, root_);
  if (!changed || ++changes_ != n_) return;
  const std::string bytes = "the game's own bytes at " + *changed;
  if (!game_writes_at(*changed, row_.how, bytes)) return;
  written_[fs::path(*changed).lexically_relative(root_).generic_string()] = bytes;
  if (row_.later_failure) disk_.fail_mutation(disk_.mutations() + 1);
}

std::size_t GameWriter::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::map<std::string, std::string> GameWriter::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace kestrune::testing
