#include "support/game_writes.h"

#include <filesystem>
#include <fstream>

#include "support/installation_fixture.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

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

void GameWriter::on_call(FsOp op, std::string_view path, bool after, const std::function<void()>& fail_next) {
  std::lock_guard lock(mutex_);
  if (!after || !written_.empty()) return;
  const auto changed = changed_installation_path(op, path, root_);
  if (!changed || ++changes_ != n_) return;
  const std::string bytes = "the game's own bytes at " + *changed;
  if (!game_writes_at(*changed, row_.how, bytes)) return;
  written_[fs::path(*changed).lexically_relative(root_).generic_string()] = bytes;
  if (row_.later_failure) fail_next();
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
