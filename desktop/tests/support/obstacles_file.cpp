/*
 * Turns a test's ObstacleSet into JSON, puts that on disk, and reads back the log kept beside it.
 * The overload taking a set only converts and hands on to the one taking JSON, so both go through
 * the same write under a temporary name and rename. The log's path is derived from the obstacles
 * file's path, so a caller needs to keep just that one path.
 */
#include "support/obstacles_file.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrune::testing {
namespace {

using nlohmann::json;

json trigger_json(const ObstacleTrigger& trigger) {
  json out{
      {"op", std::string(op_name(trigger.op))}, {"nth", trigger.nth}, {"when", trigger.after ? "after" : "before"}};
  // An empty filter is expressed by leaving the key out.
  if (!trigger.path_contains.empty()) out["pathContains"] = trigger.path_contains;
  return out;
}

json path_obstacles_json(const std::vector<PathObstacle>& obstacles) {
  json out = json::array();
  for (const PathObstacle& obstacle : obstacles) {
    json entry{{"path", obstacle.path}, {"reported", obstacle.reported}};
    if (obstacle.activate_on) entry["activateOn"] = trigger_json(*obstacle.activate_on);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

json to_json(const ObstacleSet& obstacles) {
  // Starts as an object because a default json is null: a set with nothing in it must come out as
  // {}, not null.
  json out = json::object();
  if (!obstacles.immutable.empty()) out["immutable"] = path_obstacles_json(obstacles.immutable);
  if (!obstacles.append_only.empty()) out["appendOnly"] = path_obstacles_json(obstacles.append_only);
  if (!obstacles.mounts.empty()) out["mounts"] = path_obstacles_json(obstacles.mounts);
  if (obstacles.filter_newer_access) out["filterNewerAccess"] = true;
  if (!obstacles.rewrites.empty()) {
    json rewrites = json::array();
    for (const Rewrite& rewrite : obstacles.rewrites) {
      rewrites.push_back({{"path", rewrite.path},
                          {"content", rewrite.content},
                          {"how", rewrite.how == RewriteHow::Held      ? "held"
                                  : rewrite.how == RewriteHow::Replace ? "replace"
                                                                       : "die"},
                          {"trigger", trigger_json(rewrite.trigger)}});
    }
    out["rewrites"] = std::move(rewrites);
  }
  return out;
}

void write_obstacles(const std::filesystem::path& file, const ObstacleSet& obstacles) {
  write_obstacles(file, to_json(obstacles));
}

void write_obstacles(const std::filesystem::path& file, const json& obstacles) {
  std::filesystem::path next = file;
  // Appends to the file name, so obstacles.json becomes obstacles.json.next in the same folder and
  // the rename stays within one file system.
  next += ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << obstacles.dump(2) << '\n';
    // The stream's state also carries a failed open or an earlier failed write. Throwing here
    // leaves the previous obstacles file in place.
    if (!out.flush()) throw std::runtime_error("cannot write " + next.string());
  }
  std::filesystem::rename(next, file);
}

std::filesystem::path fired_log(const std::filesystem::path& file) {
  std::filesystem::path log = file;
  log += ".fired";
  return log;
}

std::vector<std::string> fired_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(fired_log(file), std::ios::binary);
  // With no log the stream never opens, so the loop ends at once and the list is empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrune::testing
