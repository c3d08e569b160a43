// The reference for fetching a session's objects: curl downloading the same
// URLs the store grants the engine, four at a time over keep-alive
// connections, then sha256sum checking every file against the store's
// digest. Debian's sha256sum hashes on one core at a few hundred MB/s, so
// curl's own time is given apart too.
//
// The grants are asked for by a helper process (the benchmark started again
// with `--object-list`), a plain HTTPS client of the store's API, so that
// the measuring process stays small. The helper resolves the first download
// or the update as the driver would, authorises the session's objects 25 at
// a time and writes curl's configuration (one section per object: its URL,
// its signed headers, its output file) and the list of digests.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::bench {

class BenchStore;

struct ObjectList {
  std::string config;   // curl's configuration
  std::string digests;  // "<sha256>  <file>" lines, for sha256sum --check
  std::size_t objects = 0;
  std::uint64_t bytes = 0;
};

// Runs the helper: the objects of the first download ("initial") or of the
// update ("update", from the store's first release), written below `dir`
// (the objects themselves go to dir/objects/).
ObjectList list_session_objects(const std::string& kind, const BenchStore& store, const std::string& dir);

struct FetchRun {
  double seconds = 0;       // curl, then sha256sum
  double curl_seconds = 0;  // curl alone
  double peak_mib = 0;
  bool ok = false;  // both ended well: every object fetched and its digest right
};

FetchRun fetch_with_curl(const ObjectList& list);

// The helper's entry: true when the command line asks for it (the
// benchmark's main then returns `exit_code`).
bool run_object_list_helper(int argc, char** argv, int& exit_code);

}  // namespace kestrune::bench
