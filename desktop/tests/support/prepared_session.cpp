/*
 * Builds an installation on disk, drives the update code up to a session that is ready to apply,
 * and takes comparable pictures of the resulting trees. prepare_session writes the installation
 * and passes it to prepare_update, which feeds each step's result to the next: diff, plan,
 * journal, objects, local sources, prepared tree, target manifest. The fixed specs go with
 * hand-written maps of the expected tree and backups, so they have to change together. The
 * pictures are maps keyed by path relative to the root; most are snapshot() filtered or extended,
 * while tree_state and settled_state read the inodes.
 */
#include "support/prepared_session.h"
#include "support/typed_values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "common/sha256.h"
#include "support/installation_fixture.h"
#include "update/content_checks.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Unwraps a step's result or throws with the step's name and the error code, so a test stops at
// the step that failed instead of running on with a half-prepared session.
template <typename T>
T expect(std::expected<T, UpdateError> result, const char* step) {
  if (!result)
    throw std::runtime_error(std::string("preparing the session failed at ") + step + ": " +
                             std::string(error_code(result.error())));
  return std::move(*result);
}

// Needed beside the template because a void result has no value to move out; overload resolution
// prefers this exact match.
void expect(std::expected<void, UpdateError> result, const char* step) {
  if (!result)
    throw std::runtime_error(std::string("preparing the session failed at ") + step + ": " +
                             std::string(error_code(result.error())));
}

}  // namespace

void write_installation(const std::string& root, const FileList& installed, const FileList& user_files,
                        const installation::InstalledManifest& manifest) {
  fs::create_directories(root);
  write_tree(root, installed);
  write_tree(root, user_files);
  fs::create_directories(fs::path(root) / ".kestrune");
  const auto text = installation::serialize_installed_manifest(manifest);
  // The trees are already written at this point, so a throw leaves an installation without its
  // manifest.
  if (!text) throw std::runtime_error("installed manifest is not UTF-8");
  write_file(installation::InstallationRoot(root).installed_manifest(), *text);
}

PreparedSession prepare_session(const std::string& root, const SessionSpec& spec, platform::Env& env) {
  // The installed side is always named v1; the target takes spec.release, which is v2 by default.
  const auto installed = installed_manifest(spec.installed, "v1");
  write_installation(root, spec.installed, spec.user_files, installed);
  return prepare_update(root, installed, spec, env);
}

// The order is fixed by the data: the plan needs the diff, the object paths come from the plan,
// and marking the payload ready needs the objects and the local sources. The first step that fails
// throws, leaving on disk whatever earlier steps wrote.
PreparedSession prepare_update(const std::string& root, const installation::InstalledManifest& installed,
                               const SessionSpec& spec, platform::Env& env) {
  PreparedSession s;
  s.root = root;
  s.installed = installed;

  const installation::InstalledManifest target = installed_manifest(spec.target, spec.release);
  s.target_files = manifest_files(spec.target);
  s.identity = target;

  s.diff = expect(update::compute_update_diff(s.installed, s.target_files), "diff");
  // The session id is seeded by the release name alone ("update session:v2" by default), not by
  // the root, so the same spec prepared under two roots uses the same seed.
  const update::PlanRequest request{root, session_id(uuid_from("update session:" + spec.release)),
                                    s.installed.releaseId, target.releaseId, target.manifestSha256};
  s.plan = expect(update::plan_at_root(request, s.diff, env), "plan");
  expect(update::write_update_plan(s.plan, env), "journal");

  // The download: each needed object's bytes under its object path.
  for (const auto& object : s.plan.planObjects) {
    // A plan object is matched to target content by digest and size, not by path. Several target
    // files may share one content, so the first match is enough.
    for (const auto& [path, content] : spec.target) {
      if (digest_of(content) == object.sha256 && content.size() == object.sizeBytes) {
        write_file(object.objectPath, content);
        break;
      }
    }
  }
  // The local source search takes the installed files as plain records, so the manifest's entries
  // are copied field by field.
  std::vector<FileRecord> source_files;
  for (const auto& f : s.installed.files)
    source_files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  const update::ResolutionSource source{s.installed.releaseId, s.installed.manifestSha256, source_files};
  const auto locals = expect(
      update::find_local_object_sources(installation::InstallationRoot(root), source, s.diff, env),
      "local sources");
  // The volume is described from the spec rather than probed, so a test chooses whether hard links
  // are available whatever disk it runs on. Any support other than HardLinks is presented as
  // EXFAT.
  const platform::VolumeInfo volume{spec.support == platform::VolumeSupport::HardLinks ? "NTFS" : "EXFAT",
                                    1ULL << 40, spec.support};
  expect(update::mark_payload_ready(s.plan, s.diff, locals, volume, env), "prepared tree");

  s.target_manifest = expect(update::expected_target_manifest(s.plan, s.target_files, s.identity), "target");
  return s;
}

// Each path stands for one case: Data/Level.pak changes both case and content, "shared" moves from
// src.bin to dst.bin, and x turns from a file into a folder. every_kind_applied_tree and
// every_kind_applied_backups spell out the outcome, so a path or content changed here must be
// changed there too.
SessionSpec every_kind_of_path() {
  SessionSpec spec;
  spec.installed = {{"a/keep.txt", "keep"},         {"a/mod.bin", "old content"}, {"a/gone.txt", "delete me"},
                    {"Data/Level.pak", "level v1"}, {"moved/src.bin", "shared"},  {"x", "x is a file"}};
  spec.target = {{"a/keep.txt", "keep"},
                 {"a/mod.bin", "new content"},
                 {"data/level.pak", "level v2"},
                 {"moved/dst.bin", "shared"},
                 {"x/y", "x is a folder now"},
                 {"new/deep/file.txt", "brand new"},
                 {"collide.txt", "the release's"},
                 {"folder-spot", "a file where the user had a folder"},
                 {"link-spot", "a file where the user had a link"},
                 {"blocked/deep/inner.bin", "a file where the user had a file of its folder's name"}};
  // None of these is in spec.installed. Three stand where the target needs something else: a file
  // at collide.txt, a file at folder-spot and a folder at blocked. user/notes.txt is in nobody's
  // way and must survive.
  spec.user_files = {{"collide.txt", "the user's"},
                     {"folder-spot/inner.txt", "inside"},
                     {"user/notes.txt", "mine"},
                     {"blocked", "the user's file named like a new folder"}};
  return spec;
}

// Here the target has a file at a path that is still a folder on disk. outer/keep.txt is the same
// on both sides, which keeps outer a folder while outer/inner below it becomes a file.
SessionSpec folders_become_files() {
  SessionSpec spec;
  spec.installed = {{"one/a.bin", "alone in its folder"},         {"several/a.bin", "first of several"},
                    {"several/b.bin", "second of several"},       {"outer/keep.txt", "beside the folder"},
                    {"outer/inner/a.bin", "in the inner folder"}, {"outer/inner/deeper/b.bin", "below it"}};
  spec.target = {{"one", "one is a file now"},
                 {"several", "several is a file now"},
                 {"outer/keep.txt", "beside the folder"},
                 {"outer/inner", "inner is a file now"}};
  spec.user_files = {{"several/mine.txt", "the user's, in a folder that becomes a file"}};
  return spec;
}

// The paths and contents are those of every_kind_of_path, cut down to three target files.
SessionSpec every_kind_of_step() {
  SessionSpec spec;
  spec.installed = {{"a/mod.bin", "old content"}, {"x", "x is a file"}};
  spec.target = {{"a/mod.bin", "new content"},
                 {"x/y", "x is a folder now"},
                 {"folder-spot", "a file where the user had a folder"}};
  spec.user_files = {{"folder-spot/inner.txt", "inside"}};
  return spec;
}

PreparedSession every_kind_session(const std::string& root, platform::Env& env, platform::VolumeSupport support) {
  auto spec = every_kind_of_path();
  spec.support = support;
  auto session = prepare_session(root, spec, env);
  // Made after the preparation because a FileList holds only paths and contents. The link's text
  // is relative, and every_kind_applied_backups expects exactly that text.
  fs::create_symlink("a/keep.txt", fs::path(root) / "link-spot");
  return session;
}

namespace {

SessionOverOriginal over_original(PreparedSession session) {
  // Must come before the session is moved from, since it reads session.root. The session is
  // already prepared by now, but its metadata folder is left out of the picture, and the user's
  // link is included.
  std::map<std::string, std::string> original = files_only(installation_snapshot(session.root));
  return SessionOverOriginal{std::move(session), std::move(original)};
}

}  // namespace

SessionOverOriginal every_kind_over_original(const std::string& root, platform::Env& env) {
  return over_original(every_kind_session(root, env));
}

SessionOverOriginal session_over_original(const std::string& root, const SessionSpec& spec, platform::Env& env) {
  return over_original(prepare_session(root, spec, env));
}

// Data/level.pak combines two spellings: the existing folder keeps its installed name Data, while
// the file takes the target's lower-case name. a/gone.txt and moved/src.bin are absent because the
// update removes them.
std::map<std::string, std::string> every_kind_applied_tree() {
  return {{"a", "<dir>"},
          {"a/keep.txt", "keep"},
          {"a/mod.bin", "new content"},
          {"Data", "<dir>"},
          {"Data/level.pak", "level v2"},
          {"moved", "<dir>"},
          {"moved/dst.bin", "shared"},
          {"x", "<dir>"},
          {"x/y", "x is a folder now"},
          {"new", "<dir>"},
          {"new/deep", "<dir>"},
          {"new/deep/file.txt", "brand new"},
          {"collide.txt", "the release's"},
          {"folder-spot", "a file where the user had a folder"},
          {"link-spot", "a file where the user had a link"},
          {"blocked", "<dir>"},
          {"blocked/deep", "<dir>"},
          {"blocked/deep/inner.bin", "a file where the user had a file of its folder's name"},
          {"user", "<dir>"},
          {"user/notes.txt", "mine"}};
}

// Only what the update displaced is here, so the unchanged a/keep.txt and wholly new paths such as
// new/deep/file.txt are missing. In data/Level.pak the folder has the target's spelling and the
// file its old one.
std::map<std::string, std::string> every_kind_applied_backups() {
  return {{"a", "<dir>"},
          {"a/mod.bin", "old content"},
          {"a/gone.txt", "delete me"},
          {"data", "<dir>"},
          {"data/Level.pak", "level v1"},
          {"moved", "<dir>"},
          {"moved/src.bin", "shared"},
          {"x", "x is a file"},
          {"collide.txt", "the user's"},
          {"folder-spot", "<dir>"},
          {"folder-spot/inner.txt", "inside"},
          {"link-spot", "<link>a/keep.txt"},
          {"blocked", "the user's file named like a new folder"}};
}

std::vector<std::string> torn_markers(const PreparedSession& session) { return torn_markers(session.plan); }

std::vector<std::string> torn_markers(const update::UpdatePlan& plan) {
  std::vector<std::string> out;
  for (const auto m : {update::Marker::PayloadReady, update::Marker::Applying, update::Marker::MovedAside,
                       update::Marker::Applied, update::Marker::RollingBack, update::Marker::RolledBack}) {
    const auto content = read_file(plan.marker(m));
    // A marker that does not exist is not torn. One that exists must equal the plan hash byte for
    // byte, so an empty file or an extra newline is reported.
    if (content && *content != plan.planSha256) out.emplace_back(update::marker_file_name(m));
  }
  return out;
}

std::map<std::string, std::string> backups_of(const PreparedSession& session) {
  auto tree = snapshot(session.plan.backupDir);
  // Erasing a missing key does nothing, so this also works before the previous manifest has been
  // backed up.
  tree.erase(std::string(update::kPreviousManifestName));
  return tree;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print the fields when a
// comparison fails.
void PrintTo(const EntryState& e, std::ostream* out) {
  *out << e.kind << " size " << e.size << " inode " << e.inode << " mtime " << e.modified_ns << " ctime "
       << e.changed_ns;
  if (e.kind == 'l') *out << " -> " << e.link;
}

std::map<std::string, EntryState> tree_state(const std::string& root) {
  std::map<std::string, EntryState> out;
  auto record = [&](const fs::path& path, const std::string& relative) {
    struct stat st {};
    // An entry that cannot be examined is left out of the map, so it shows up as a missing path in
    // a comparison. lstat describes a link itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) return;
    EntryState e;
    e.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.inode = static_cast<std::uint64_t>(st.st_ino);
    // Widened to 64 bits before multiplying: 5 s and 20 ns become 5'000'000'020.
    e.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    if (e.kind == 'l') e.link = fs::read_symlink(path).string();
    out[relative] = e;
  };
  // The iterator yields only what lies below the root, so the root is recorded separately under
  // the empty key.
  record(root, "");
  // By default the iterator does not descend through links to folders, so nothing outside the root
  // is recorded.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    record(it->path(), it->path().lexically_relative(root).generic_string());
  }
  return out;
}

void PrintTo(const SettledEntry& e, std::ostream* out) {
  *out << e.kind << " mode " << std::oct << e.mode << std::dec << " size " << e.size << " inode " << e.inode
       << " mtime " << e.modified_ns;
}

// Builds on tree_state and drops the inode change time, which a rename away and back would alter
// even though the entry is as before.
std::map<std::string, SettledEntry> settled_state(const std::string& root) {
  std::map<std::string, SettledEntry> out;
  for (const auto& [path, state] : tree_state(root)) {
    struct stat st {};
    // A second lstat because EntryState carries no mode. The mask keeps the set-id and sticky bits
    // along with the permissions.
    if (::lstat((fs::path(root) / path).c_str(), &st) != 0) continue;
    SettledEntry e{state.kind, static_cast<unsigned>(st.st_mode & 07777), 0, 0, 0};
    // A folder keeps zeros here, so only its kind and mode are compared; moving entries out and
    // back may change the rest.
    if (state.kind != 'd') {
      e.size = state.size;
      e.inode = state.inode;
      e.modified_ns = state.modified_ns;
    }
    out[path] = e;
  }
  return out;
}

std::map<std::string, std::string> snapshot_with_modes(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& [path, value] : snapshot(root)) {
    struct stat st {};
    if (::lstat((fs::path(root) / path).c_str(), &st) != 0) continue;
    char mode[8];
    // Four octal digits, a space and the terminator take 6 of the 8 bytes, and the mask rules out
    // a fifth digit. Mode 0644 gives "0644 " before the value.
    std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
    out[path] = mode + value;
  }
  return out;
}

// Only the values are rewritten; the keys are already relative to the root. With root /tmp/a, a
// value holding /tmp/a/x becomes <root>/x, so runs under different roots compare equal.
std::map<std::string, std::string> run_result(const PreparedSession& session) {
  const auto replace_all = [](std::string& text, const std::string& what, std::string_view with) {
    // The search resumes after the inserted text, so a placeholder is never searched again. `what`
    // must not be empty, as it would match at every position.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  };
  auto out = snapshot_with_modes(session.root);
  for (auto& [path, value] : out) {
    replace_all(value, session.root, "<root>");
    replace_all(value, session.plan.planSha256, "<plan>");
  }
  return out;
}

std::vector<std::string> differences(const std::map<std::string, std::string>& got,
                                     const std::map<std::string, std::string>& expected) {
  const auto shown = [](const std::map<std::string, std::string>& tree, const std::string& path) -> std::string {
    const auto it = tree.find(path);
    if (it == tree.end()) return "none";
    // A value of 61 bytes shows its first 60 and "...". Two long values that differ only later
    // therefore print alike, yet the line still appears because the full values are compared.
    return it->second.size() > 60 ? it->second.substr(0, 60) + "..." : it->second;
  };
  // Collects the paths of both trees, so one missing on either side is still reported, once and in
  // sorted order.
  std::set<std::string> paths;
  for (const auto* tree : {&got, &expected}) {
    for (const auto& entry : *tree) paths.insert(entry.first);
  }
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const auto a = got.find(path), b = expected.find(path);
    if (a != got.end() && b != expected.end() && a->second == b->second) continue;
    out.push_back(path + ": " + shown(got, path) + " instead of " + shown(expected, path));
  }
  return out;
}

std::map<std::string, std::string> installation_snapshot(const std::string& root) {
  auto all = snapshot(root);
  std::map<std::string, std::string> out;
  for (auto& [path, value] : all) {
    // Tests the folder's own name and the prefix with its slash, so a neighbour such as
    // .kestrune-old stays in the picture.
    if (path == ".kestrune" || path.starts_with(".kestrune/")) continue;
    out.emplace(path, std::move(value));
  }
  return out;
}

std::map<std::string, std::string> files_only(const std::map<std::string, std::string>& snapshot) {
  std::map<std::string, std::string> out;
  for (const auto& [path, value] : snapshot) {
    // Folders are recognised by their value alone, so a file whose content is exactly <dir> would
    // be dropped as well.
    if (value != "<dir>") out.emplace(path, value);
  }
  return out;
}

// Holds no folder entries, so it compares with the result of files_only rather than a full
// snapshot. If a path is listed twice, the later content wins.
std::map<std::string, std::string> as_tree(const FileList& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) out[path] = content;
  return out;
}

}  // namespace kestrune::testing
