// Small installations on the real disk for the update tests: files written
// from (path, content) pairs, the manifest that lists them, and a snapshot
// of a tree to compare before and after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download_api/records.h"
#include "installation/installed_manifest.h"

namespace kestrune::testing {

using FileList = std::vector<std::pair<std::string, std::string>>;  // path, content

// A version-4 UUID text made from `seed` (the same seed, the same id).
std::string uuid_from(std::string_view seed);
// The same, as the id of a session, a release or a storage object.
SessionId session_from(std::string_view seed);
ReleaseId release_from(std::string_view seed);
ObjectId object_from(std::string_view seed);

// The manifest entry of a file: an object id made from the content, its
// digest and size.
FileRecord manifest_file(const std::string& path, std::string_view content);
std::vector<FileRecord> manifest_files(const FileList& files);

// An installed manifest of schemaVersion 1 listing `files`, with ids made
// from `release`.
installation::InstalledManifest installed_manifest(const FileList& files, std::string_view release = "v1");

// Writes each file below `root`, making folders as needed.
void write_tree(const std::string& root, const FileList& files);

// Every entry below `root` by relative path: a file's content, "<dir>" for
// a folder, "<link>" and the target for a symbolic link, "<other>" for a
// FIFO or a device.
std::map<std::string, std::string> snapshot(const std::string& root);

// The regular files and links below an installation root by relative path
// (as snapshot() gives them), its metadata folder ".kestrune" aside.
std::map<std::string, std::string> files_below(const std::string& root);

// The inode number of a path (links not followed).
std::uint64_t inode_of(const std::string& path);

// The regular files below `root` (the folder `skip` below it aside, when
// given) that are one file with another path there, by relative path:
// none when every path is a file of its own.
std::vector<std::string> paths_sharing_a_file(const std::string& root, const std::string& skip = {});

}  // namespace kestrune::testing
