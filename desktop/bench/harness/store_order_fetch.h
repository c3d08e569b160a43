// A second reference for a first installation's transfer: libcurl fetching
// the session's objects in the order the store imposes on a download, groups
// of four in the objects' order, each group authorised in one call before
// its four fetches (side by side, on kept connections) and reported in one
// call after them, the next group's authorisation waiting for that report's
// answer. Like curl alone it neither hashes nor flushes what it writes, so
// beside curl alone it shows what the order of the store's calls costs any
// client, and the engine beside it what the engine itself adds.
//
// It runs in a helper process (the benchmark started again with
// `--store-order`), which resolves the first download as the driver would,
// fetches into dir/objects/ and prints the seconds from the first
// authorisation sent to the last report answered, then the median group's
// authorisation, fetches and report.
#pragma once

#include <string>

namespace kestrune::bench {

class BenchStore;

struct StoreOrderRun {
  double seconds = 0;  // the groups' calls and fetches, without the resolution
  // Medians over the groups, in milliseconds: the authorisation from its
  // request to its answer parsed, the four fetches side by side, the report.
  double authorisation_ms = 0;
  double fetches_ms = 0;
  double report_ms = 0;
};

// Runs the helper; throws when a call or a fetch failed.
StoreOrderRun fetch_in_store_order(const BenchStore& store, const std::string& dir);

// The helper's entry: true when the command line asks for it (the
// benchmark's main then returns `exit_code`).
bool run_store_order_helper(int argc, char** argv, int& exit_code);

}  // namespace kestrune::bench
