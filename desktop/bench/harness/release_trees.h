// The two releases of the fake store's update as plain folders, for the
// reference tools: old/ holds the first release's files and new/ its
// update's, made by the store's own generator from the same seed and
// options the benchmark starts the store with. Unchanged files carry the
// same modification time in both trees and changed or new ones another, so
// that rsync's quick check finds exactly the changes.
//
// Both run in a helper process (the benchmark started again), since they
// hold a release in memory or read every file: the benchmark's main hands
// its command line to run_release_tree_helper first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::bench {

struct ReleaseShape {
  std::size_t files = 0;
  std::uint64_t store_bytes = 0;  // of the distinct objects
};

// The fake store's options for the release and its update.
std::vector<std::string> release_store_arguments(const ReleaseShape& shape);
// A release of `files` files holding `installed_bytes` in all.
ReleaseShape release_shape(std::size_t files, std::uint64_t installed_bytes);

// Writes old/ and new/ under `dir`.
int write_release_trees(const ReleaseShape& shape, const std::filesystem::path& dir);

// 0 when the installation at `root` holds exactly the files of `tree`, byte
// for byte: paths compared regardless of letter case, as the program
// compares them (a path the update renames in case only keeps its installed
// spelling), the program's own folder and log skipped, empty folders aside.
int compare_with_tree(const std::filesystem::path& root, const std::filesystem::path& tree);

// The two above, run in a helper process; the second throws, saying
// `when`, unless the installation holds the tree's files.
void write_trees_in_helper(const ReleaseShape& shape, const std::filesystem::path& dir, const std::string& log);
void expect_same_tree(const std::filesystem::path& root, const std::filesystem::path& tree, const std::string& log,
                      const char* when);

// The helper's entry: true when the command line asks for one of the two
// (the benchmark's main then returns `exit_code`).
bool run_release_tree_helper(int argc, char** argv, int& exit_code);

}  // namespace kestrune::bench
