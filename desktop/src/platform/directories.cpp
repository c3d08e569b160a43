#include "platform/directories.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path_components.h"

namespace kestrune::platform {

IoResult<void> create_dir_all(FileSystem& fs, const std::string& path, Durability durability,
                              std::vector<std::string>* created) {
  // Walk up to the deepest ancestor that exists, then create downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    auto info = fs.stat(current);
    if (info) {
      if (info->kind != FileKind::Directory) {
        return std::unexpected(IoError{ENOTDIR, "not a directory: " + current});
      }
      break;
    }
    if (!info.error().not_found()) return std::unexpected(std::move(info.error()));
    missing.push_back(current);
    auto parent = parent_path(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = fs.create_directory(*it); !made) {
      // Made meanwhile by someone else, who also flushes its entry: fine
      // if it is a directory.
      auto info = fs.stat(*it);
      if (!info || info->kind != FileKind::Directory) return made;
      continue;
    }
    if (created != nullptr) created->push_back(*it);
    if (durability == Durability::Durable) {
      if (auto synced = fs.sync_directory(containing_directory(*it)); !synced) return synced;
    }
  }
  return {};
}

IoResult<std::vector<std::string>> list_directory_sorted(FileSystem& fs, const std::string& path) {
  auto names = fs.list_directory(path);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

IoResult<void> remove_tree(FileSystem& fs, const std::string& path) {
  // An explicit stack instead of recursion: a tree may be deep. A directory
  // goes back on the stack under its children and is removed once they are.
  struct Step {
    std::string path;
    bool listed = false;
  };
  std::vector<Step> stack{{path}};
  while (!stack.empty()) {
    Step& top = stack.back();
    if (top.listed) {
      if (auto removed = fs.remove_directory(top.path); !removed && !removed.error().not_found()) {
        return removed;
      }
      stack.pop_back();
      continue;
    }
    auto info = fs.lstat(top.path);
    if (!info) {
      if (info.error().not_found()) {
        stack.pop_back();
        continue;
      }
      return std::unexpected(std::move(info.error()));
    }
    if (info->kind != FileKind::Directory) {
      if (auto removed = fs.remove_file(top.path); !removed && !removed.error().not_found()) return removed;
      stack.pop_back();
      continue;
    }
    // Listing does not follow a link either, should one have taken the
    // directory's place since it was looked at.
    auto names = fs.list_directory(top.path);
    if (!names) return std::unexpected(std::move(names.error()));
    top.listed = true;
    const std::string parent = top.path;  // `top` dangles once the stack grows
    for (const auto& name : *names) stack.push_back({join_path(parent, name)});
  }
  return {};
}

IoResult<void> sync_directories(FileSystem& fs, const std::vector<std::string>& paths) {
  constexpr std::size_t kFlushThreads = 4;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<IoError> first;
  const auto flush = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      auto synced = fs.sync_directory(paths[i]);
      if (synced) continue;
      const std::lock_guard lock(mutex);
      if (!first) first = std::move(synced.error());
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min(paths.size(), kFlushThreads);
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(flush);
    } catch (const std::system_error&) {
      // Fewer helpers: this thread flushes what they leave.
    }
    flush();
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace kestrune::platform
