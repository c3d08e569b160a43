// A prepared update session on the real disk, made by the update code
// itself: an installation (its files, the user's own files and its installed
// manifest), the session's journal, its downloaded objects, its prepared
// tree and its payload-ready marker; and a detailed picture of a tree to
// show that nothing in it was touched.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "download_api/records.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "platform/volume_probe.h"
#include "support/update_fixture.h"
#include "update/base_evidence.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::testing {

struct SessionSpec {
  FileList installed;          // the installed release: path, content
  FileList target;             // the target release
  FileList user_files;         // written into the installation, listed by no manifest
  std::string release = "v2";  // names the target's ids
  platform::VolumeSupport support = platform::VolumeSupport::HardLinks;
};

struct PreparedSession {
  std::string root;
  installation::InstalledManifest installed;  // as it was before the session
  std::vector<FileRecord> target_files;
  ReleaseIdentity identity;
  update::UpdateDiff diff;
  update::UpdatePlan plan;
  installation::InstalledManifest target_manifest;  // what the apply writes
};

// Writes the installation at `root` and prepares the session with the
// update code over `env` (throws when a step fails).
PreparedSession prepare_session(const std::string& root, const SessionSpec& spec, platform::Env& env);

// Prepares a session over the installation already at `root`, which
// carries `installed` (its files, the user's files and its manifest are left
// as they are); `spec.installed` and `spec.user_files` are not used.
PreparedSession prepare_update(const std::string& root, const installation::InstalledManifest& installed,
                               const SessionSpec& spec, platform::Env& env);

// An update that touches every kind of path: unchanged, modified, deleted,
// a content moved to another path, a path whose letter case changes, a file
// that becomes a folder, new paths where the user keeps a file, a folder
// and a link of their own (the link is made by every_kind_session), and a
// new path whose folder's name the user gave to a file.
SessionSpec every_kind_of_path();
PreparedSession every_kind_session(const std::string& root, platform::Env& env,
                                   platform::VolumeSupport support = platform::VolumeSupport::HardLinks);
// An update that turns folders of the installed release into files of
// their names: one that held a file, one that held several (and a file of
// the user's), and one inside a folder that stays, holding a folder itself.
SessionSpec folders_become_files();
// An update small enough for a table of every pair of cuts that still
// takes every kind of step that an apply and a rollback put back: a file
// that changes, a file that becomes a folder, and a new file where the user
// keeps a folder (every placed file set aside by a rollback; files set
// aside by the apply, copied back by the rollback, a folder made by the
// apply and taken away again; the user's folder moved whole both ways).
SessionSpec every_kind_of_step();

// What the installation holds after that update is applied (the metadata
// aside), and what the session's backups hold: whatever stood at each path,
// under the name it had (the previous manifest aside).
std::map<std::string, std::string> every_kind_applied_tree();
std::map<std::string, std::string> every_kind_applied_backups();
std::map<std::string, std::string> backups_of(const PreparedSession& session);

// A session of every kind of path with the installation as it was before
// it: files and links (the folders an apply makes stay after a rollback).
struct SessionOverOriginal {
  PreparedSession session;
  std::map<std::string, std::string> original;
};
SessionOverOriginal every_kind_over_original(const std::string& root, platform::Env& env);
// The same for the session of `spec`.
SessionOverOriginal session_over_original(const std::string& root, const SessionSpec& spec, platform::Env& env);

// The session's markers that exist but do not hold exactly the plan hash
// (torn or foreign), by file name.
std::vector<std::string> torn_markers(const PreparedSession& session);
std::vector<std::string> torn_markers(const update::UpdatePlan& plan);

// Writes the installation alone: its files, the user's files and the
// installed manifest of `installed`.
void write_installation(const std::string& root, const FileList& installed, const FileList& user_files,
                        const installation::InstalledManifest& manifest);

// What a test can see of one entry without reading it.
struct EntryState {
  char kind = '?';  // 'f' file, 'd' folder, 'l' link, 'o' other
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // the inode's last change: renames and links too
  std::string link;             // a link's text
  friend bool operator==(const EntryState&, const EntryState&) = default;
};

void PrintTo(const EntryState& e, std::ostream* out);

// Every entry below `root` (and `root` itself as ""), links not followed.
std::map<std::string, EntryState> tree_state(const std::string& root);

// What a step that was put back must leave as it was, entry by entry, the
// metadata folder included: each entry's kind and mode; a file's or a
// link's size, inode and last content change. A folder's own times are not
// kept: putting entries back in it changes them.
struct SettledEntry {
  char kind = '?';
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const SettledEntry&, const SettledEntry&) = default;
};

void PrintTo(const SettledEntry& e, std::ostream* out);

std::map<std::string, SettledEntry> settled_state(const std::string& root);

// Every entry below `root` as snapshot() gives it, after its permission
// bits ("0644 " and the content).
std::map<std::string, std::string> snapshot_with_modes(const std::string& root);

// Everything an operation on the session left below its root, to compare
// with what another run of the same session left below another root: the
// snapshot with modes, with the root and the plan hash (which differ from
// one root to another) in a file's content replaced by placeholders.
std::map<std::string, std::string> run_result(const PreparedSession& session);

// What differs between two such pictures, one line a path: what `got`
// holds there and what `expected` holds ("none" where one holds nothing),
// each cut short after a few dozen bytes.
std::vector<std::string> differences(const std::map<std::string, std::string>& got,
                                     const std::map<std::string, std::string>& expected);

// The installation's own view: every entry below `root` but the metadata
// folder, a file as its content, a folder as "<dir>", a link as "<link>"
// and its text.
std::map<std::string, std::string> installation_snapshot(const std::string& root);

// The same picture without the folders.
std::map<std::string, std::string> files_only(const std::map<std::string, std::string>& snapshot);

// A list of files as such a picture.
std::map<std::string, std::string> as_tree(const FileList& files);

}  // namespace kestrune::testing
