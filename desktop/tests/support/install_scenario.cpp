/*
 * Turns a list of paths, object numbers and sizes into a release plan with repeatable content, and
 * works out the tree that installing it must give. The constructor makes the object bytes before
 * the manifest, whose digests are computed from them, and then builds the layout the other methods
 * read. download() writes those bytes into the payload, and expected_tree() lists the same bytes
 * under their final paths. tree_of() reads a real directory into a map of the same shape, so the
 * two can be compared directly.
 */
#include "support/install_scenario.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/sha256.h"
#include "download_api/records.h"
#include "download_engine/engine_files.h"
#include "installation/commit.h"
#include "installation/durable_file.h"
#include "platform/directories.h"
#include "support/installation_fixture.h"
#include "support/typed_values.h"

namespace kestrune::testing {

std::vector<ScenarioFile> default_scenario_files() {
  return {
      {"bin/app", 1, 3000},        {"data/level1.pak", 2, 5000}, {"data/shared/level1.pak", 2, 5000},
      {"docs/readme.txt", 3, 100}, {"empty.cfg", 4, 0},          {"config/empty-copy.cfg", 4, 0},
      {"Data2/x.bin", 5, 1},
  };
}

InstallScenario::InstallScenario(std::string parent, std::vector<ScenarioFile> files) : parent_(std::move(parent)) {
  std::vector<FileRecord> manifest;
  for (const ScenarioFile& f : files) {
    const std::string id = object_id(f.object);
    // Bytes are made for the first file that names an object and reused for later ones, so files
    // sharing a number must also give the same size, or their records would disagree with the
    // digest.
    auto [it, inserted] = objects_.try_emplace(id);
    if (inserted) it->second = testing::object_bytes(f.size, static_cast<std::uint32_t>(f.object));
    manifest.push_back(FileRecord{f.path, testing::object_id(id), digest_of(it->second), f.size});
  }
  layout_ = *installation::build_installation_layout(installation::InstallationRoot(parent_ + "/Title"),
                                                     "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b", manifest);
  identity_ = {"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80", "11111111-2222-4333-8444-555555555555", "1.4.2",
               digest(std::string(64, 'e'))};
}

std::string InstallScenario::object_id(int object) const {
  char buffer[40];
  // Zero padding keeps the id at 36 characters: object 2 becomes
  // 00000000-0000-4000-8000-000000000002.
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", object);
  return buffer;
}

const std::string& InstallScenario::object_bytes(const std::string& object_id) const {
  return objects_.at(object_id);
}

bool InstallScenario::download(platform::FileSystem& fs) const {
  for (const auto& [id, target] : installation::distinct_entry_keys(layout_)) {
    if (fs.lstat(target)) continue;
    const auto parent = std::filesystem::path(target).parent_path().string();
    if (!platform::create_dir_all(fs, parent, platform::Durability::Lazy)) return false;
    // The target gets its final name only after the part file is written, synced and closed. A
    // target that exists is therefore complete, which is what lets a repeated download skip it
    // above; a part left by a run cut short is truncated and written afresh.
    const std::string part = download_engine::part_file_of(target);
    auto file = fs.open_writable(part, platform::WriteMode::Truncate);
    if (!file || !(*file)->append(objects_.at(id.str())) || !(*file)->sync() || !(*file)->close()) {
      return false;
    }
    if (!fs.rename(part, target)) return false;
  }
  return true;
}

std::map<std::string, std::string> InstallScenario::expected_tree() const {
  std::map<std::string, std::string> tree;
  for (const auto& e : layout_.entries) tree[e.path] = objects_.at(e.storageObjectId.str());
  tree[".kestrune/installed-manifest.json"] = *installation::serialize_installed_manifest(
      installation::expected_installed_manifest(layout_, identity_));
  return tree;
}

std::map<std::string, std::string> tree_of(const std::string& root,
                                           const std::vector<std::string>& skip_top_level) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::is_directory(root)) return tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    // Skipped names count at the top level only; the same name deeper down is still listed. A
    // skipped directory is not entered either.
    if (it.depth() == 0 &&
        std::find(skip_top_level.begin(), skip_top_level.end(), relative) != skip_top_level.end()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[relative] = "<link>";
    } else if (fs::is_regular_file(status)) {
      tree[relative] = *read_file(it->path().string());
    } else if (!fs::is_directory(status)) {
      tree[relative] = "<other>";
    }
  }
  return tree;
}

}  // namespace kestrune::testing
