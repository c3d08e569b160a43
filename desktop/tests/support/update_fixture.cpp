/*
 * Builds small installations from seeds and (path, content) pairs, and reads trees back as maps a
 * test can compare. Ids come from uuid_from, so equal inputs give equal manifests on every run.
 * installed_manifest gathers the entries manifest_file makes, while write_tree puts the same pairs
 * on disk. snapshot walks a tree, and files_below filters its result.
 */
#include "support/update_fixture.h"
#include "support/typed_values.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/sha256.h"
#include "support/installation_fixture.h"

namespace kestrune::testing {

std::string uuid_from(std::string_view seed) {
  std::string hex = Sha256::hex(seed).substr(0, 32);
  // A UUID's groups hold 8-4-4-4-12 digits, so index 12 opens the third group, which carries the
  // version, and index 16 the fourth, whose leading 8 marks the variant. The other 30 digits come
  // from the digest.
  hex[12] = '4';
  hex[16] = '8';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

SessionId session_from(std::string_view seed) { return session_id(uuid_from(seed)); }
ReleaseId release_from(std::string_view seed) { return release_id(uuid_from(seed)); }
ObjectId object_from(std::string_view seed) { return object_id(uuid_from(seed)); }

// The id is seeded by the content alone, so two paths with the same bytes share one object.
FileRecord manifest_file(const std::string& path, std::string_view content) {
  return FileRecord{path, object_id(uuid_from("object:" + std::string(content))), digest_of(content),
                    content.size()};
}

std::vector<FileRecord> manifest_files(const FileList& files) {
  std::vector<FileRecord> out;
  for (const auto& [path, content] : files) out.push_back(manifest_file(path, content));
  return out;
}

installation::InstalledManifest installed_manifest(const FileList& files, std::string_view release) {
  installation::InstalledManifest m;
  m.schemaVersion = 1;
  m.sessionId = session_id(uuid_from("session:" + std::string(release)));
  m.releaseId = release_id(uuid_from("release:" + std::string(release)));
  m.editionId = edition_id(uuid_from("edition"));
  m.version = std::string(release);
  m.manifestSha256 = digest_of("manifest:" + std::string(release));
  for (const auto& f : manifest_files(files)) m.files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  return m;
}

void write_tree(const std::string& root, const FileList& files) {
  for (const auto& [path, content] : files) {
    const std::filesystem::path target = std::filesystem::path(root) / path;
    std::filesystem::create_directories(target.parent_path());
    write_file(target.string(), content);
  }
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: a link is named where it stands, not where it leads.
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Tested first because is_directory follows links: a link to a folder would otherwise be
    // recorded as "<dir>".
    if (it->is_symlink()) {
      out[relative] = "<link>" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "<dir>";
    } else if (!it->is_regular_file()) {
      out[relative] = "<other>";  // a FIFO or a device: never opened, which could wait for a writer
    } else {
      out[relative] = read_file(it->path().string()).value_or("<unreadable>");
    }
  }
  return out;
}

std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& [path, content] : snapshot(root)) {
    // The slash in the prefix keeps a sibling such as .kestrune-old in the result.
    if (content == "<dir>" || path == ".kestrune" || path.starts_with(".kestrune/")) continue;
    out[path] = std::move(content);
  }
  return out;
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  // 0 stands for a path that lstat cannot examine.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::vector<std::string> paths_sharing_a_file(const std::string& root, const std::string& skip) {
  namespace fs = std::filesystem;
  // Inode numbers are unique only within a device, so the key needs both. With a and b hard-linked
  // and c alone, the groups are {a, b} and {c}, and only a and b are returned.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_file;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (!skip.empty() && relative == skip) {
      // Without this, continue would pass over the folder's own entry but still walk what lies
      // below it.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    by_file[{st.st_dev, st.st_ino}].push_back(relative);
  }
  std::vector<std::string> shared;
  for (const auto& [file, paths] : by_file) {
    if (paths.size() > 1) shared.insert(shared.end(), paths.begin(), paths.end());
  }
  return shared;
}

}  // namespace kestrune::testing
