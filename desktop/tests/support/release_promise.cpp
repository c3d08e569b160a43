/*
 * Checks an installation folder on disk after an update, a rollback, a failure or a kill: the
 * release it carries must be whole and what the user wrote must still be findable. The scene
 * functions gather the known releases, the written files, the saved record and the diagnostic
 * lines. expect_promise_kept then takes one snapshot of the tree, reads the marker files to see
 * which steps stand begun, and picks the release from the installed manifest. Markers and
 * manifests are read from disk after the snapshot, so nothing may change the folder during a
 * check.
 */
#include "support/release_promise.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/sha256.h"
#include "common/unicode_case.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "support/test_env.h"
#include "update/session_files.h"
#include "update/update_plan.h"

namespace kestrune::testing {

// Flattens the record to plain strings, so that it has the same form as one read from JSON in
// driver_scene and compares directly with a manifest's ids.
SavedRecord SavedRecord::of(const local_state::DownloadInstallationState& record) {
  return {record.sessionId.str(), record.releaseId.str(), record.manifestSha256.hex(),
          std::string(local_state::status_text(record.status))};
}
namespace {

namespace fs = std::filesystem;

// For a file, content holds its bytes; for a link, the target text; for folders and other kinds it
// stays empty.
struct Entry {
  char kind = '?';  // 'f' file, 'd' folder, 'l' link, 'o' other
  std::string content;
  unsigned mode = 0;
};

// Every entry below `root` by its path relative to it, links as themselves.
std::map<std::string, Entry> walk(const fs::path& root) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable root from throwing; the walk then ends
  // with what it has gathered so far.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status();
    Entry e;
    // Keeps the nine permission bits and the setuid, setgid and sticky bits, so an ordinary file
    // may show 0644.
    e.mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      e.kind = 'l';
      e.content = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      e.kind = 'd';
    } else if (fs::is_regular_file(status)) {
      e.kind = 'f';
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      e.content = bytes.str();
    } else {
      e.kind = 'o';
    }
    // This works on the path text alone. fs::relative would resolve links and could list a link
    // under the path of its target.
    out.emplace(it->path().lexically_relative(root).generic_string(), std::move(e));
  }
  return out;
}

// When lower-casing gives no result, the path stands for itself and matches in its exact spelling
// only.
std::string key(std::string_view path) {
  auto lower = text::to_unicode_lowercase(path);
  return lower ? *lower : std::string(path);
}

// "data/a.txt" is below "data", but "database" is not, as its fifth character is no slash, and no
// path is below itself. The length test comes first because it guards the index.
bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// The entries of the tree by the lower-case form of their path (a folder
// of this disk may hold names that differ in letter case alone).
std::multimap<std::string, const Entry*> by_key(const std::map<std::string, Entry>& tree) {
  // The values point into tree, which must outlive this map and keep its entries.
  std::multimap<std::string, const Entry*> out;
  for (const auto& [path, entry] : tree) out.emplace(key(path), &entry);
  return out;
}

// The session is the name of the staging folder; the same name finds that step's backups.
struct Begun {
  std::string session;
  bool apply = false;  // else a rollback
};

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The steps under the root that stand begun: an apply that has set files
// aside and neither finished nor been rolled back, a rollback that has not
// ended; and, with `until_recorded`, a rollback that has ended and whose
// command has not yet saved the release before as the record (its staging
// folder, which that command removes, holds its marker).
std::vector<Begun> begun_steps(const fs::path& root, bool until_recorded) {
  std::vector<Begun> out;
  const fs::path staging = root / ".kestrune" / "update-staging";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    const fs::path s = entry.path();
    const auto has = [&](update::Marker m) { return present(s / std::string(update::marker_file_name(m))); };
    // RollingBack is tested first, so a step that was applied and is now being undone counts as a
    // rollback. With RolledBack there as well, it is listed just for until_recorded.
    if (has(update::Marker::RollingBack)) {
      if (until_recorded || !has(update::Marker::RolledBack)) out.push_back({s.filename().string(), false});
    } else if (has(update::Marker::Applying) && !has(update::Marker::Applied) && !has(update::Marker::RolledBack)) {
      out.push_back({s.filename().string(), true});
    }
  }
  return out;
}

// Gives nullopt both for a missing file and for one that cannot be read; a caller that must tell
// them apart asks present() as well.
std::optional<installation::InstalledManifest> manifest_at(const fs::path& path) {
  if (!present(path)) return std::nullopt;
  QuietEnv env;
  auto read = update::read_manifest_file(path.string(), env);
  if (!read) return std::nullopt;
  return *read;
}

const PromisedRelease* release_named(const std::vector<PromisedRelease>& releases, const std::string& session,
                                     const std::string& release, const std::string& sha) {
  // An empty session or hash in the table matches anything, while the release id must be equal.
  // The first match wins, so a loose entry placed early would hide a stricter one after it.
  for (const auto& r : releases) {
    if (r.releaseId == release && (r.sessionId.empty() || r.sessionId == session) &&
        (r.manifestSha256.empty() || r.manifestSha256 == sha)) {
      return &r;
    }
  }
  return nullptr;
}

bool is_temporary(const std::string& relative) {
  const std::string name = fs::path(relative).filename().string();
  // Outside .kestrune/ the name needs both the prefix and the ending: "data/.kestrune-a.tmp" is a
  // temporary, "data/notes.tmp" is not. Inside, ".kestrune/a.tmp" and ".kestrune/a.tmp.1" both
  // are.
  if (!relative.starts_with(".kestrune/")) return name.starts_with(".kestrune-") && name.ends_with(".tmp");
  return name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos;
}

}  // namespace

// The modes stay empty here, which turns the mode check off until a caller fills them in.
PromisedRelease promised(const installation::InstalledManifest& manifest, const FileList& files) {
  PromisedRelease out{manifest.sessionId.str(), manifest.releaseId.str(), manifest.manifestSha256.hex(), {}, {}};
  for (const auto& [path, bytes] : files) out.files[path] = bytes;
  return out;
}

std::vector<PromisedRelease> releases_of(const PreparedSession& session, const SessionSpec& spec) {
  // umask can be read only by setting it, so it is put back at once. It belongs to the whole
  // process, so no other thread may create files between the two calls. A mask of 022 gives 0666 &
  // ~022 = 0644 below.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const unsigned mode = 0666u & ~static_cast<unsigned>(mask);
  std::vector<PromisedRelease> out{promised(session.installed, spec.installed),
                                   promised(session.target_manifest, spec.target)};
  for (auto& release : out) {
    for (const auto& file : release.files) release.modes[file.first] = mode;
  }
  return out;
}

// No record is set, so the checks on the saved record are skipped unless the caller adds one.
PromiseScene scene_of(const PreparedSession& session, const SessionSpec& spec) {
  PromiseScene scene{session.root, releases_of(session, spec), std::nullopt, {}, {}};
  for (const auto& [path, bytes] : spec.user_files) scene.written[path] = bytes;
  return scene;
}

PromiseScene driver_scene(const std::filesystem::path& root, const nlohmann::json& first,
                          const std::map<std::string, std::string>& installed, const std::string& target_release_id,
                          const std::map<std::string, std::string>& target, const nlohmann::json& record,
                          const std::filesystem::path& log) {
  PromiseScene scene{root.string(), {}, std::nullopt, {}, {}};
  // A missing field becomes an empty string, which release_named takes as matching anything for
  // the session and the hash. first must be a JSON object, as value() throws on other types.
  scene.releases.push_back({first.value("sessionId", ""),
                            first.value("releaseId", ""),
                            first.value("manifestSha256", ""),
                            installed,
                            {}});
  // The target is known by its release id alone, so any session and hash are accepted for it.
  scene.releases.push_back({"", target_release_id, "", target, {}});
  if (record.is_object()) {
    scene.record = SavedRecord{record.value("sessionId", ""), record.value("releaseId", ""),
                               record.value("manifestSha256", ""), record.value("status", "")};
  }
  // A log that cannot be opened gives no lines; files kept in unusual places then count as
  // unreported.
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) scene.diagnostics.push_back(line);
  return scene;
}

std::optional<std::string> expect_promise_kept(const PromiseScene& scene, Moment moment) {
  const fs::path root(scene.root);
  const auto tree = walk(root);
  const auto keyed = by_key(tree);
  const auto begun = begun_steps(root, false);
  // Holds everything in begun plus rollbacks that have ended but still have their staging folder,
  // so it can have entries while begun is empty.
  const auto unrecorded = begun_steps(root, true);
  if (moment == Moment::Settled) {
    EXPECT_TRUE(begun.empty()) << "a step stands begun in " << (begun.empty() ? "" : begun.front().session);
    if (scene.record) {
      EXPECT_TRUE(unrecorded.empty()) << "a rollback stands unrecorded in "
                                      << (unrecorded.empty() ? "" : unrecorded.front().session);
    }
  }

  // The release the installation carries.
  const fs::path live_path = root / ".kestrune" / "installed-manifest.json";
  auto live = manifest_at(live_path);
  // A manifest that is present but did not parse is a failure at every moment; a missing one is
  // let through here, as a begun apply may have set it aside.
  if (present(live_path)) {
    EXPECT_TRUE(live) << "a torn installed manifest";
  }
  std::optional<installation::InstalledManifest> carried = live;
  if (!carried) {
    for (const auto& b : begun) {
      if (!b.apply) continue;
      // While an apply is under way, the manifest it moved to its backups still tells which
      // release the installation holds.
      carried = manifest_at(root / ".kestrune" / "update-backups" / b.session / "installed-manifest.previous.json");
    }
  }
  const PromisedRelease* named = nullptr;
  if (carried) {
    named = release_named(scene.releases, carried->sessionId.str(), carried->releaseId.str(),
                          carried->manifestSha256.hex());
    EXPECT_NE(named, nullptr) << "the installed manifest names a release the table does not know: "
                              << carried->releaseId.str();
  }

  // The record names the release the installation carries; a command killed
  // between its last change and its record is found by the next command,
  // which records it.
  if (scene.record && scene.record->status != "TRANSFERRING" && unrecorded.empty() &&
      moment != Moment::AfterAKill) {
    // The comparison uses the live manifest, not a copy found in the backups, so a record that has
    // to match also needs a manifest in its proper place.
    EXPECT_TRUE(live) << "the record names a release, and the installation carries no manifest";
    if (live) {
      EXPECT_EQ(scene.record->sessionId, live->sessionId.str());
      EXPECT_EQ(scene.record->releaseId, live->releaseId.str());
      EXPECT_EQ(scene.record->manifestSha256, live->manifestSha256.hex());
    }
  }

  // A file with those bytes at `path`, whatever the letter case of its name.
  const auto file_with = [&](const std::string& path, const std::string& bytes) {
    // Several names may share one lower-case key, and one of them with the right bytes is enough.
    // The test for kind 'f' keeps out a link whose target text happens to equal the bytes.
    const auto [first, last] = keyed.equal_range(key(path));
    return std::any_of(first, last,
                       [&](const auto& e) { return e.second->kind == 'f' && e.second->content == bytes; });
  };
  const auto written_over = [&](const std::string& path) {
    return std::any_of(scene.written.begin(), scene.written.end(), [&](const auto& w) {
      // Covers a clash in either direction: a user's file "data" stands where the release wants
      // "data/a.bin", or a user's "data/a.bin/x" needs a folder where the release has a file.
      const std::string a = key(path), b = key(w.first);
      return a == b || below(a, b) || below(b, a);
    });
  };
  // Where a begun step keeps a file of the release the installation holds.
  const auto kept_by_a_step = [&](const std::string& path, const std::string& bytes) {
    for (const auto& b : begun) {
      if (file_with(".kestrune/update-backups/" + b.session + "/" + path, bytes)) return true;
      for (const char* folder : {"placed-aside", "superseded"}) {
        // Files set aside here are named by the hash of their path, so the lookup needs the
        // release's exact spelling, unlike the backups, which are searched in any letter case.
        const std::string aside = ".kestrune/update-staging/" + b.session + "/" + folder + "/" + Sha256::hex(path);
        if (const auto it = tree.find(aside); it != tree.end() && it->second.content == bytes) return true;
      }
    }
    return false;
  };

  // Every file of that release at its path.
  if (named != nullptr) {
    for (const auto& [path, bytes] : named->files) {
      // The user's content may rightly stand here; the loop over scene.written checks that it
      // survived.
      if (written_over(path)) continue;
      const bool there = file_with(path, bytes);
      if (!begun.empty()) {
        // In the middle of a step a file may be at its path or in one of the step's folders. Modes
        // are not compared until no step stands begun.
        EXPECT_TRUE(there || kept_by_a_step(path, bytes))
            << path << " of the release the installation holds is lost while a step stands begun";
        continue;
      }
      // Used for the failure text alone, to show what stands at the path instead.
      const auto it = keyed.find(key(path));
      EXPECT_TRUE(there) << path << " does not hold the release's bytes: "
                         << (it == keyed.end() ? std::string("nothing there")
                                               : it->second->kind + std::string(" ") + it->second->content);
      if (!there) continue;
      // Releases from driver_scene list no modes, so their files are checked by content only.
      if (const auto mode = named->modes.find(path); mode != named->modes.end()) {
        const auto [first, last] = keyed.equal_range(key(path));
        // One entry must have both the bytes and the mode; two names that differ in letter case
        // cannot each supply half.
        EXPECT_TRUE(std::any_of(
            first, last,
            [&](const auto& e) { return e.second->content == bytes && e.second->mode == mode->second; }))
            << path << " has another mode";
      }
    }
  }

  // Every byte written by the user or the game is somewhere it can be found.
  for (const auto& [path, bytes] : scene.written) {
    const std::string k = key(path);
    // Its own path in any letter case is the plain case; the search by content below runs when
    // that fails.
    if (file_with(path, bytes)) continue;
    bool found = false;
    for (const auto& [other, entry] : tree) {
      if (entry.kind != 'f' || entry.content != bytes) continue;
      const std::string okey = key(other);
      const bool kept_for_the_user = okey.starts_with(".kestrune/update-backups/") ||
                                     okey.starts_with(".kestrune/customer-collision-backups/");
      // For "data/save.dat", a file at ".kestrune/update-backups/s1/data/save.dat" counts, because
      // the whole path is kept at its end.
      const bool in_its_place = kept_for_the_user && okey.ends_with("/" + k);
      // A file anywhere in the tree is accepted if a diagnostic line contains its full path, as
      // the user can then find it.
      const bool told = std::any_of(
          scene.diagnostics.begin(), scene.diagnostics.end(),
          [&](const std::string& line) { return line.find((root / other).string()) != std::string::npos; });
      // After a kill or during a begun step, any place under .kestrune/ will do; otherwise the
      // bytes must be in a backup under their own path or be named in a diagnostic line.
      const bool anywhere = moment == Moment::AfterAKill || !begun.empty();
      if (in_its_place || told || (anywhere && okey.starts_with(".kestrune/"))) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string seen;
      // Lists the places that hold the same bytes but do not count, which tells content moved to a
      // wrong place from content that is gone.
      for (const auto& [other, entry] : tree) {
        if (entry.kind == 'f' && entry.content == bytes) seen += " " + other;
      }
      std::string lines;
      for (const auto& line : scene.diagnostics) lines += "\n  " + line;
      ADD_FAILURE() << "what was written at " << path << " is lost (the same bytes at:" << seen
                    << "; the diagnostic lines:" << lines << ")";
    }
  }

  // A step begun removes what it left under its temporary names when it
  // runs again; a kill may leave them too.
  if (moment == Moment::Settled || (moment == Moment::AfterAFailure && begun.empty())) {
    for (const auto& [path, entry] : tree) EXPECT_FALSE(is_temporary(path)) << "a temporary is left: " << path;
  }
  // The expectations above do not stop the function, so an id may be returned from a check that
  // failed. nullopt means that no manifest was found or that it matched no known release.
  if (named == nullptr) return std::nullopt;
  return named->releaseId;
}

}  // namespace kestrune::testing
