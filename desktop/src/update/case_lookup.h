// Manifest paths on a disk that tells letter case apart, found the way a
// volume that ignores it would find them: each component by its exact name
// when an entry has it, else by the one entry of its folder with the same
// path key. Two such entries make the path ambiguous, and the caller refuses
// it with its own code. What is missing keeps the manifest's spelling, so it
// is created the way the manifest writes it.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/env.h"

namespace kestrune::update {

struct LocatedPath {
  std::string path;      // the entries found, then the manifest's spelling
  bool present = false;  // every component was found
};

enum class LookupFailure : std::uint8_t {
  Ambiguous,   // two entries of one folder with the component's key
  Unreadable,  // a folder could not be listed, or an entry looked at
};

// One lookup session: the folders it lists, and the folders it finds on the
// way to a path, are remembered, so a tree of many files is listed and
// walked once per folder. Tell it about every entry made meanwhile under a
// folder it may have listed, and about every folder removed or moved away.
class CaseLookup {
 public:
  explicit CaseLookup(platform::Env& env) : env_(env) {}

  // `root` (a directory path as it stands) and the manifest path `relative`
  // ('/'-separated, already checked by the manifest path rules).
  std::expected<LocatedPath, LookupFailure> locate(const std::string& root, std::string_view relative);

  // An entry now stands at `path`.
  void created(std::string_view path);
  // The entry at `path` is gone (moved or removed).
  void removed(std::string_view path);

 private:
  using Listing = std::unordered_map<std::string, std::vector<std::string>>;  // key -> names
  std::expected<const Listing*, LookupFailure> listing(const std::string& folder);
  // The listing of the folder that holds `path`, when it was listed, and
  // the entry's name.
  std::pair<Listing*, std::string_view> listed_entry(std::string_view path);

  platform::Env& env_;
  std::unordered_map<std::string, Listing> listings_;  // by the folder's one spelling
  // Folders already found on the way to a path, as they are spelt on disk:
  // the paths of a tree share a few folders, each looked at once.
  std::set<std::string, std::less<>> folders_;
};

}  // namespace kestrune::update
