#include "installation/layout.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <optional>
#include <unordered_map>

#include "common/json.h"
#include "common/large_blocks.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/unicode_case.h"
#include "installation/manifest_path.h"
#include "platform/part_path.h"
#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

constexpr std::size_t kMaxVersionBytes = 128;
// Each thread that checks a release's paths is given at least this many.
constexpr std::size_t kFilesPerThread = 2048;

// A valid manifest path cut before its last component: the folders with
// their trailing '/' (none for a file at the top), and the file's name.
struct FolderAndName {
  std::string_view folder;
  std::string_view name;
};

FolderAndName folder_and_name(std::string_view path) {
  const std::size_t name_start = path.rfind('/') + 1;  // 0 when there is no '/'
  return {path.substr(0, name_start), path.substr(name_start)};
}

// Keys under which two paths name the same file on a case-insensitive
// volume. A path's part file (where its bytes arrive) is keyed too, so a
// release cannot hold both a file and the name its sibling downloads into;
// and so are its folders, since a name cannot be a file and a folder at once
// (x and x/y) and writing the second would fail half-way. A folder's key is
// a prefix of its file's key: the map holds views into the keys kept here.
class CollisionKeys {
 public:
  explicit CollisionKeys(std::size_t count)
      : memory_(std::max(kLargeBlockBytes, count * kBytesPerPath)), keys_(&memory_), roles_(&memory_) {
    roles_.reserve(2 * count);
  }

  // False when the path collides with an earlier one, its part file or its
  // folders. Each key is looked up once, with what it stands for so far: a
  // path may be nothing else, a part file no path or folder, a folder no
  // path or part file. (A path's own part file and folders are never the
  // path, nor each other.)
  bool add(std::string_view path) {
    const FolderAndName place = folder_and_name(path);
    auto key = text::to_unicode_lowercase_owned(std::string(path));
    auto part_key = text::to_unicode_lowercase_owned(platform::part_path(place.folder, place.name));
    if (!key || !part_key) return false;
    // A deque never moves what it holds: the views stay valid.
    const std::string_view k = keys_.emplace_back(std::string_view(*key));
    const std::string_view part = keys_.emplace_back(std::string_view(*part_key));
    if (!roles_.try_emplace(k, kPath).second) return false;
    if (!take(part, kPartFile, kPath | kFolder)) return false;
    for (const std::string_view folder : manifest_path_folders(k)) {
      if (!take(folder, kFolder, kPath | kPartFile)) return false;
    }
    return true;
  }

 private:
  // The keys and the sets' nodes are taken from blocks of their own, large
  // enough for the system to map apart, and let go whole with them: a
  // release's tens of thousands of small pieces never scatter through the
  // heap, where the room they leave would stay resident for the rest of the
  // command.
  static constexpr std::size_t kBytesPerPath = 256;
  static constexpr std::uint8_t kPath = 1;
  static constexpr std::uint8_t kPartFile = 2;
  static constexpr std::uint8_t kFolder = 4;

  // Gives `key` the role `role`; false when it already has one of `excluded`.
  bool take(std::string_view key, std::uint8_t role, std::uint8_t excluded) {
    std::uint8_t& roles = roles_.try_emplace(key, 0).first->second;
    if ((roles & excluded) != 0) return false;
    roles |= role;
    return true;
  }

  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::deque<std::pmr::string> keys_;
  std::pmr::unordered_map<std::string_view, std::uint8_t> roles_;
};

// What every laid-out release must be: a root and session that give a
// staging root of their own, and files with valid paths that name distinct
// files on any volume, their sizes summed without overflow.
struct CheckedFiles {
  std::string stagingRoot;
  std::uint64_t totalBytes = 0;
};

std::expected<CheckedFiles, InstallationError> check_files(const InstallationRoot& root, const SessionId& sessionId,
                                                           std::span<const FileRecord> files) {
  if (sessionId.empty()) return std::unexpected(InstallationError::RootInvalid);
  if (!root.names_a_folder()) return std::unexpected(InstallationError::RootInvalid);
  auto staging_root = root.first_install_staging(sessionId.text());
  if (!staging_root || platform::same_components(*staging_root, root.path())) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  // Each path's own rules are checked on a few threads for a large release
  // (they need nothing but the path, and are most of the work); then, in
  // the files' order, the first fault decides.
  std::vector<std::optional<InstallationError>> invalid(files.size());
  const std::size_t pieces = std::min(work_threads(), files.size() / kFilesPerThread);
  split_across_threads(files.size(), pieces, [&](std::size_t i) {
    if (auto valid = validate_manifest_path(files[i].path); !valid) invalid[i] = valid.error();
  });
  CollisionKeys keys(files.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (invalid[i]) return std::unexpected(*invalid[i]);
    if (!keys.add(files[i].path)) return std::unexpected(InstallationError::ManifestPathCollision);
    if (__builtin_add_overflow(total, files[i].sizeBytes, &total)) {
      return std::unexpected(InstallationError::SizeOverflow);
    }
  }
  if (files.empty()) return std::unexpected(InstallationError::ManifestPathInvalid);
  return CheckedFiles{std::move(*staging_root), total};
}

}  // namespace

std::string payload_root(const InstallationLayout& layout) {
  return platform::join_path(layout.stagingRoot, kPayloadName);
}

std::expected<void, InstallationError> check_installation_layout(const InstallationRoot& root,
                                                                 const SessionId& sessionId,
                                                                 std::span<const FileRecord> files) {
  auto checked = check_files(root, sessionId, files);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<InstallationLayout, InstallationError> build_installation_layout(const InstallationRoot& root,
                                                                               const SessionId& sessionId,
                                                                               std::span<const FileRecord> files) {
  auto checked = check_files(root, sessionId, files);
  if (!checked) return std::unexpected(checked.error());
  const std::string payload = platform::join_path(checked->stagingRoot, kPayloadName);
  std::vector<PlanEntry> entries;
  entries.reserve(files.size());
  for (const FileRecord& file : files) {
    // A valid path is its components joined by single '/' separators.
    const FolderAndName cut = folder_and_name(file.path);
    entries.push_back(PlanEntry{{file.storageObjectId, file.sha256, file.sizeBytes},
                                std::string(file.path),
                                platform::join_path(payload, file.path),
                                platform::part_path(platform::join_path(payload, cut.folder), cut.name)});
  }

  InstallationLayout layout;
  layout.planSha256 = plan_install_manifest(sessionId, root.path(), entries);
  layout.sessionId = sessionId;
  layout.root = root;
  layout.stagingRoot = std::move(checked->stagingRoot);
  layout.entries = std::move(entries);
  layout.totalBytes = checked->totalBytes;
  return layout;
}

namespace {

// Writes the plan value; `written` is handed the writer after every few
// hundred entries.
template <typename Written>
void write_plan_value(json::Writer& w, const SessionId& sessionId, std::string_view finalRoot,
                      std::span<const PlanEntry> entries, Written written) {
  constexpr std::size_t kEntriesPerPiece = 256;
  // Texts that are not UTF-8 are written lossily, the same way the final
  // root is, so the plan value always has a written form.
  w.begin_object();
  w.key("sessionId").string(sessionId.text());
  w.key("finalRoot").string(text::utf8_lossy(finalRoot));
  w.key("files").begin_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlanEntry& e = entries[i];
    w.begin_object();
    w.key("path").string(text::utf8_lossy(e.path));
    w.key("storageObjectId").string(e.storageObjectId.text());
    w.key("sha256").string(e.sha256.hex());
    w.key("sizeBytes").u64(e.sizeBytes);
    w.end_object();
    if ((i + 1) % kEntriesPerPiece == 0) written(w);
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string plan_value_json(const SessionId& sessionId, std::string_view finalRoot,
                            std::span<const PlanEntry> entries) {
  json::Writer w;
  write_plan_value(w, sessionId, finalRoot, entries, [](json::Writer&) {});
  return w.take();
}

// The value is hashed piece by piece as it is written: at many files its
// text would be tens of megabytes, held only to be hashed.
Sha256Digest plan_install_manifest(const SessionId& sessionId, std::string_view finalRoot,
                                   std::span<const PlanEntry> entries) {
  Sha256 hash;
  const auto hash_written = [&hash](json::Writer& w) {
    w.hand_over([&hash](std::string_view t) { hash.update(t); });
  };
  json::Writer w;
  write_plan_value(w, sessionId, finalRoot, entries, hash_written);
  hash_written(w);
  return Sha256Digest(hash.finish());
}

std::expected<void, InstallationError> validate_install_identity(const ReleaseIdentity& identity) {
  const auto invalid = std::unexpected(InstallationError::IdentityInvalid);
  if (identity.releaseId.empty() || identity.editionId.empty()) return invalid;
  if (!text::is_valid_utf8(identity.version) || text::is_blank(identity.version) ||
      identity.version.size() > kMaxVersionBytes) {
    return invalid;
  }
  return {};
}

std::map<ObjectId, std::string> distinct_entry_keys(const InstallationLayout& layout) {
  std::map<ObjectId, std::string> targets;
  for (const PlanEntry& e : layout.entries) targets.try_emplace(e.storageObjectId, e.target);
  return targets;
}

}  // namespace kestrune::installation
