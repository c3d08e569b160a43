// The obstacles file of the unprivileged file system, as a test writes it
// (the shape is described in support/unprivileged_file_system.h), and the
// lines it leaves when a rewrite fires or an obstacle comes into force.
//
//   write_obstacles(file, ObstacleSet{
//       .immutable = {{.path = (dest / "game.exe").string(), .reported = false}},
//       .rewrites = {{.path = (dest / "save.dat").string(), .content = "the game's",
//                     .how = RewriteHow::Held,
//                     .trigger = {.op = FsOp::RenameNoReplace, .path_contains = "save.dat"}}}});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fs_op.h"

namespace kestrune::testing {

struct ObstacleTrigger {
  FsOp op = FsOp::Lstat;
  std::string path_contains{};  // any path when empty
  std::uint64_t nth = 1;        // which matching call, from 1
  bool after = false;           // after the call returned, else before it is judged
};

// An entry flagged immutable or append-only, or a mount point.
struct PathObstacle {
  std::string path{};  // absolute
  bool reported = true;
  std::optional<ObstacleTrigger> activate_on{};  // in force from the start when none
};

enum class RewriteHow : std::uint8_t {
  Held,     // through a descriptor opened when the rule is read
  Replace,  // a new file renamed over the path
  Die,      // nothing written: the process is killed at the trigger
};

struct Rewrite {
  std::string path{};  // absolute
  std::string content{};
  RewriteHow how = RewriteHow::Held;
  ObstacleTrigger trigger{};
};

struct ObstacleSet {
  std::vector<PathObstacle> immutable{};
  std::vector<PathObstacle> append_only{};
  std::vector<PathObstacle> mounts{};
  bool filter_newer_access = false;
  std::vector<Rewrite> rewrites{};
};

nlohmann::json to_json(const ObstacleSet& obstacles);

// Writes the obstacles file whole under another name and renames it into
// place, so a reader sees the old or the new file, and always a new inode.
void write_obstacles(const std::filesystem::path& file, const ObstacleSet& obstacles);
void write_obstacles(const std::filesystem::path& file, const nlohmann::json& obstacles);

// The log of what fired, beside the obstacles file, and its lines so far
// (none while there is no log).
std::filesystem::path fired_log(const std::filesystem::path& file);
std::vector<std::string> fired_lines(const std::filesystem::path& file);

}  // namespace kestrune::testing
