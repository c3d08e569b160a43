#include "installation/layout.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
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
// volume: a path's own, lower-cased. A path's part file (where its bytes
// arrive) is keyed too, so a release cannot hold both a file and the name its
// sibling downloads into; and so are its folders (prefixes of its key), since
// a name cannot be a file and a folder at once (x and x/y) and writing the
// second would fail half-way.
struct PathKeys {
  std::string_view key;
  std::string_view part;
  bool ok = false;  // false when the path has no lower-case form
};

// The keys' texts and the sets' nodes are taken from blocks of their own,
// large enough for the system to map apart, and let go whole with them: a
// release's tens of thousands of small pieces never scatter through the heap,
// where the room they leave would stay resident for the rest of the command.
constexpr std::size_t kBytesPerPath = 256;

// The keys of a run of paths, their texts kept here.
class KeyTexts {
 public:
  explicit KeyTexts(std::size_t count)
      : memory_(std::max(kLargeBlockBytes, count * kBytesPerPath)), texts_(&memory_) {}

  PathKeys keys_of(std::string_view path) {
    const FolderAndName place = folder_and_name(path);
    auto key = text::to_unicode_lowercase_owned(std::string(path));
    auto part = text::to_unicode_lowercase_owned(platform::part_path(place.folder, place.name));
    if (!key || !part) return {};
    // A deque never moves what it holds: the views stay valid.
    return {texts_.emplace_back(std::string_view(*key)), texts_.emplace_back(std::string_view(*part)), true};
  }

 private:
  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::deque<std::pmr::string> texts_;
};

// The roles the keys of one shard (those whose hash falls to it) have taken
// so far. Whether a key clashes depends only on the keys equal to it, so the
// first path that clashes in any shard is the first that clashes at all.
class ShardRoles {
 public:
  // Room for the set's nodes alone: half of what a path is allowed for its
  // keys and nodes together.
  ShardRoles(std::size_t count, std::size_t shard, std::size_t shards)
      : memory_(std::max(kLargeBlockBytes, count / shards * kBytesPerPath / 2)),
        roles_(&memory_),
        shard_(shard),
        shards_(shards) {
    roles_.reserve(2 * count / shards);
  }

  // False when the path collides with an earlier one, its part file or its
  // folders. Each key is looked up once, with what it stands for so far: a
  // path may be nothing else, a part file no path or folder, a folder no
  // path or part file. (A path's own part file and folders are never the
  // path, nor each other.)
  bool add(const PathKeys& keys) {
    if (!keys.ok) return false;
    if (!take(keys.key, kPath, kPath | kPartFile | kFolder)) return false;
    if (!take(keys.part, kPartFile, kPath | kFolder)) return false;
    for (const std::string_view folder : manifest_path_folders(keys.key)) {
      if (!take(folder, kFolder, kPath | kPartFile)) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint8_t kPath = 1;
  static constexpr std::uint8_t kPartFile = 2;
  static constexpr std::uint8_t kFolder = 4;

  // Gives `key` the role `role`; false when it already has one of
  // `excluded`. A key of another shard passes.
  bool take(std::string_view key, std::uint8_t role, std::uint8_t excluded) {
    if (shards_ > 1 && std::hash<std::string_view>{}(key) % shards_ != shard_) return true;
    std::uint8_t& roles = roles_.try_emplace(key, 0).first->second;
    if ((roles & excluded) != 0) return false;
    roles |= role;
    return true;
  }

  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::unordered_map<std::string_view, std::uint8_t> roles_;
  std::size_t shard_;
  std::size_t shards_;
};

// The keys of `files` made, then looked up by shard, on `pieces` threads; the
// position of the first that collides (their number when none does), or
// nothing when a piece could not finish (out of memory).
std::optional<std::size_t> first_collision_on_threads(std::span<const FileRecord> files, std::size_t pieces) {
  const std::size_t count = files.size();
  std::vector<PathKeys> keys(count);
  std::vector<std::unique_ptr<KeyTexts>> texts(pieces);
  std::vector<std::size_t> first(pieces, count);
  std::vector<std::uint8_t> failed(pieces, 0);
  const auto guarded = [&](std::size_t piece, auto&& work) {
    try {
      work();
    } catch (...) {
      failed[piece] = 1;
    }
  };
  split_across_threads(pieces, pieces, [&](std::size_t piece) {
    guarded(piece, [&] {
      const std::size_t begin = count * piece / pieces, end = count * (piece + 1) / pieces;
      texts[piece] = std::make_unique<KeyTexts>(end - begin);
      for (std::size_t i = begin; i < end; ++i) keys[i] = texts[piece]->keys_of(files[i].path);
    });
  });
  if (std::ranges::find(failed, 1) != failed.end()) return std::nullopt;
  split_across_threads(pieces, pieces, [&](std::size_t shard) {
    guarded(shard, [&] {
      ShardRoles roles(count, shard, pieces);
      for (std::size_t i = 0; i < count; ++i) {
        if (!roles.add(keys[i])) {
          first[shard] = i;
          return;
        }
      }
    });
  });
  if (std::ranges::find(failed, 1) != failed.end()) return std::nullopt;
  return std::ranges::min(first);
}

// The position of the first of `files` whose path collides with an earlier
// one, or their number when none does. A large release is checked on a few
// threads; when that cannot finish, on this one, whose failure the caller
// meets.
std::size_t first_collision(std::span<const FileRecord> files) {
  const std::size_t pieces = std::min(work_threads(), files.size() / kFilesPerThread);
  if (pieces > 1) {
    if (const auto found = first_collision_on_threads(files, pieces)) return *found;
  }
  KeyTexts texts(files.size());
  ShardRoles roles(files.size(), 0, 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!roles.add(texts.keys_of(files[i].path))) return i;
  }
  return files.size();
}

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
  // Paths from the first invalid one on are not looked at for collisions:
  // the invalid path is the answer unless an earlier path collides.
  const auto valid_end = std::ranges::find_if(invalid, [](const auto& fault) { return fault.has_value(); });
  const std::size_t collision = first_collision(files.first(static_cast<std::size_t>(valid_end - invalid.begin())));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (invalid[i]) return std::unexpected(*invalid[i]);
    if (i == collision) return std::unexpected(InstallationError::ManifestPathCollision);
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

std::string entry_target(const InstallationLayout& layout, const PlanEntry& entry) {
  return platform::join_path(payload_root(layout), entry.path);
}

std::string entry_part(const InstallationLayout& layout, const PlanEntry& entry) {
  // A valid path is its components joined by single '/' separators.
  const FolderAndName cut = folder_and_name(entry.path);
  return platform::part_path(platform::join_path(payload_root(layout), cut.folder), cut.name);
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
  std::vector<PlanEntry> entries;
  entries.reserve(files.size());
  for (const FileRecord& file : files) {
    entries.push_back(PlanEntry{{file.storageObjectId, file.sha256, file.sizeBytes}, file.path});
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
  for (const PlanEntry& e : layout.entries) {
    const auto [at, first] = targets.try_emplace(e.storageObjectId);
    if (first) at->second = entry_target(layout, e);
  }
  return targets;
}

}  // namespace kestrune::installation
