/*
 * Turns inotify's queue into folder, name and change events and hands them to a test's predicate
 * until one is accepted or time runs out. Folders must be watched before the awaited change
 * happens, since wait_for sees only what was queued after watch registered them.
 */
#include "support/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace kestrune::testing {

FileWatch::FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::watch(const std::filesystem::path& folder, bool below) {
  if (fd_ < 0) return false;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_MOVED_FROM | IN_DELETE);
  if (wd < 0) return false;
  // Events carry only the watch descriptor; this map gives wait_for the folder back.
  folders_[wd] = folder;
  if (!below) return true;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, hence the separate symlink test. The inner call leaves `below`
    // false because this iterator already descends.
    if (it->is_directory() && !it->is_symlink() && !watch(it->path())) return false;
  }
  return !ec;
}

bool FileWatch::wait_for(const std::function<bool(const Event&)>& wanted, Deadline deadline) {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const auto folder = folders_.find(event->wd);
        // Skips events without an entry name, which concern the watched folder or the queue
        // itself; `at` has already moved on.
        if (folder == folders_.end() || event->len == 0) continue;
        const Change change = (event->mask & (IN_MOVED_TO | IN_CREATE)) != 0 ? Change::Arrived
                              : (event->mask & IN_MOVED_FROM) != 0           ? Change::Left
                                                                             : Change::Removed;
        if (wanted(Event{folder->second, event->name, change})) return true;
      }
      // Reads again before looking at the deadline, so events already queued are still examined
      // after it has passed.
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // The cast rounds down: with 0.4 ms left it gives 0, and the added 1 keeps poll from spinning.
    // With 2500 ms left, poll waits 1000 and the loop checks again.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms + 1, 1000)));
  }
}

}  // namespace kestrune::testing
