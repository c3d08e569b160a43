/*
 * Writes the reference trees and compares an installation with one, both from a second run of the
 * same program. write_trees_in_helper and expect_same_tree start it and turn an unsuccessful exit
 * into an exception; run_release_tree_helper takes the arguments in the order they pass them and
 * makes the result of write_release_trees or compare_with_tree the exit code.
 * release_store_arguments and write_release_trees use the same seed and share ratio, and both need
 * the same ReleaseShape for the store and the trees to agree.
 */
#include "harness/release_trees.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "harness/bench_programs.h"
#include "harness/measured_process.h"
#include "support/release_builder.h"

namespace kestrune::bench {

namespace fs = std::filesystem;

namespace {

// The fake store's own defaults, passed to it explicitly: the trees are
// made by the same generator from the same seed (its update from seed + 1).
constexpr std::uint64_t kSeed = 1;
constexpr double kShareRatio = 0.25;
// Modification times of unchanged and of changed files.
constexpr time_t kOldTime = 1'600'000'000;
constexpr time_t kNewTime = 1'700'000'000;

void write_tree_file(const fs::path& path, const std::string& bytes, time_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Set after the write, whose temporary stream has closed the file by now; a later write would
  // replace the modification time. The two entries are access and modification time.
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path.string());
}

// The regular files below `root` by their letter-case-folded relative path,
// skipping the program's own folder and log.
std::map<std::string, fs::path> files_below(const fs::path& root) {
  // Sorted by key, which lets compare_with_tree walk two of these maps side by side.
  std::map<std::string, fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name == ".kestrune" || name == "kestrune-install.log") {
      // Keeps the iterator out of the skipped folder; `continue` alone would still descend into
      // it.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key = fs::relative(it->path(), root).generic_string();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    files.emplace(std::move(key), it->path());
  }
  return files;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  // Equal sizes are settled first, so the loop compares blocks of equal length: for 100000 bytes
  // one of 65536 and one of 34464, which reaches the end and stops it.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 16), block_b(1 << 16);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin())) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> release_store_arguments(const ReleaseShape& shape) {
  // std::to_string writes six decimals, so 0.25 arrives exactly, as 0.250000; a ratio with more
  // decimals would reach the store rounded.
  return {"--files", std::to_string(shape.files), "--total-size",  std::to_string(shape.store_bytes),
          "--seed",  std::to_string(kSeed),       "--share-ratio", std::to_string(kShareRatio),
          "--update"};
}

ReleaseShape release_shape(std::size_t files, std::uint64_t installed_bytes) {
  // Each distinct content is as large as an installed file; a share of the
  // files repeat the content of another.
  const std::size_t distinct = files - static_cast<std::size_t>(static_cast<double>(files) * kShareRatio);
  // 1000 files of 10000000 bytes in all are 10000 bytes each; 250 repeat another, so 750 distinct
  // contents make 7500000 bytes. The division comes first and drops any remainder, and `files`
  // must not be 0.
  return ReleaseShape{files, installed_bytes / files * distinct};
}

int write_release_trees(const ReleaseShape& shape, const fs::path& dir) {
  const auto base = testing::generate_release_files(shape.files, shape.store_bytes, kSeed, kShareRatio);
  // Points into `base`, which has to stay alive and unchanged through the second loop.
  std::unordered_map<std::string, const std::string*> before;
  for (const auto& [path, bytes] : base) {
    write_tree_file(dir / "old" / path, bytes, kOldTime);
    before[path] = &bytes;
  }
  for (const auto& [path, bytes] : testing::derive_release_files(base, kSeed + 1)) {
    const auto it = before.find(path);
    const bool kept = it != before.end() && *it->second == bytes;
    write_tree_file(dir / "new" / path, bytes, kept ? kOldTime : kNewTime);
  }
  return 0;
}

int compare_with_tree(const fs::path& root, const fs::path& tree) {
  const auto installed = files_below(root), expected = files_below(tree);
  // The size test also keeps `b` from running past its end, as the loop checks the end of `a`
  // alone.
  bool same = installed.size() == expected.size();
  for (auto a = installed.begin(), b = expected.begin(); same && a != installed.end(); ++a, ++b) {
    same = a->first == b->first && same_bytes(a->second, b->second);
  }
  return same ? 0 : 1;
}

void write_trees_in_helper(const ReleaseShape& shape, const fs::path& dir, const std::string& log) {
  if (!run_quietly({self_path(), "--write-trees", std::to_string(shape.files), std::to_string(shape.store_bytes),
                    dir.string()},
                   log)
           .ok()) {
    throw std::runtime_error("the release trees could not be written (see " + log + ")");
  }
}

void expect_same_tree(const fs::path& root, const fs::path& tree, const std::string& log, const char* when) {
  if (!run_quietly({self_path(), "--same-tree", root.string(), tree.string()}, log).ok()) {
    throw std::runtime_error("the installation differs from " + tree.string() + " " + when);
  }
}

bool run_release_tree_helper(int argc, char** argv, int& exit_code) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A known option with the wrong number of arguments falls through to false as well, with
  // `exit_code` untouched.
  if (mode == "--write-trees" && argc == 5) {
    exit_code = write_release_trees(ReleaseShape{std::stoul(argv[2]), std::stoull(argv[3])}, argv[4]);
  } else if (mode == "--same-tree" && argc == 4) {
    exit_code = compare_with_tree(argv[2], argv[3]);
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrune::bench
