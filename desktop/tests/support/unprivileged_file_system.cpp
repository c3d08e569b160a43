/*
 * Wraps a base file system and refuses what owner, group and mode bits would deny an ordinary
 * account, even when the process itself runs with more rights. A public operation first makes a
 * Call, which tells the obstacles that it begins; then a judging method looks at the real disk and
 * returns a refusal, or nothing to let the base carry on. Opened files come back wrapped, so that
 * later work on them is seen as well, and the wrappers refer to this file system and must not
 * outlive it. An optional obstacles file adds immutable and append-only entries, mount points and
 * rewrites, each either standing from the start or set off by a chosen call. The rules from that
 * file are shared by all threads behind one mutex.
 */
#include "support/unprivileged_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/path_components.h"
#include "platform/posix_access.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using platform::IoError;
using platform::IoResult;

// The code stays an ordinary errno value, so callers branch on it as on a real failure, while the
// suffix tells a refusal made here from one by the disk. EACCES with "search" and "/a" gives
// "search /a: Permission denied (as an ordinary account)".
IoError refused(int code, std::string_view what, const std::string& path) {
  return IoError{code, std::string(what) + " " + path + ": " + std::strerror(code) + " (as an ordinary account)"};
}

// The one spelling of a path, so that an obstacle's path and a call's meet
// however either is written.
std::string normal(std::string_view path) {
  // A path that cannot be normalized is compared exactly as written.
  if (auto normalized = platform::normalized_path(path)) return *normalized;
  return std::string(path);
}

// `path` is `root` or lies below it.
bool at_or_below(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The root already ends in the slash that the last test looks for behind the prefix, so it needs
  // its own case: "/a" has 'a' at index 1.
  if (root == "/") return path.starts_with('/');
  // The slash check keeps siblings apart. With root "/mnt/a", "/mnt/a/b" has a slash at index 6
  // and matches, while "/mnt/ab" has 'b' there and does not.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The mount id shown for the bind mount at `mount_point`: the same in every
// process, and far from the small numbers the system gives its mounts.
std::uint64_t mount_id_of(const std::string& mount_point) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : mount_point) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, flip the
    // upper bits of the hash and give another id there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // Setting the top bit puts every id made here at 2^63 or above.
  return hash | (1ull << 63);
}

// The newer access call as a filter of system calls answers it.
int filtered_access(const char*, int) {
  // The arguments are ignored, so this answer says nothing about the path that was asked about.
  errno = EPERM;
  return -1;
}

// A descriptor held open until this goes.
class HeldDescriptor {
 public:
  HeldDescriptor() = default;
  // Takes ownership. The negative result of a failed open may be passed straight in: get() then
  // shows the failure and nothing is closed.
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor. Rules live in a vector
  // and move when it grows or is replaced.
  HeldDescriptor(HeldDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldDescriptor& operator=(HeldDescriptor&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor and lose it.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~HeldDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a second reset from closing a descriptor that the system has
    // since handed out again.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes at a fixed place when offset is zero or more, and at the descriptor's own position when
// it is negative, as for a new file or one opened with O_APPEND. Returns false on the first real
// error.
bool write_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data.data(), data.size(), offset)
                                  : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero counts as a failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    // A short write goes on where it stopped: of 10 bytes at offset 0, if 4 are taken, the next
    // round writes the other 6 at offset 4.
    data.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return true;
}

// Picks out one moment: the nth call of one operation, counted from 1 among the calls whose
// subject contains the given text, either just before it runs or just after it returns.
struct Trigger {
  FsOp op = FsOp::Lstat;
  std::string path_contains;
  std::uint64_t nth = 1;
  bool after = false;

  bool matches(FsOp call, std::string_view subject) const {
    // An empty path_contains is found in every subject, so the operation alone decides then. A
    // rename's subject is "from -> to", so the text can match either side.
    return call == op && subject.find(path_contains) != std::string_view::npos;
  }
};

enum class Kind : std::uint8_t { Immutable, AppendOnly, Mount, Rewrite };

// These names are the member names looked up in the obstacles file, and they also go into the rule
// keys and the fired log. Changing one changes the file format.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Immutable: return "immutable";
    case Kind::AppendOnly: return "appendOnly";
    case Kind::Mount: return "mounts";
    case Kind::Rewrite: return "rewrites";
  }
  return "?";
}

// One obstacle or rewrite of the file, and where it stands.
struct Rule {
  Kind kind = Kind::Immutable;
  std::string path;  // normal
  // False hides a flag or mount id from lstat and stat, while the calls that it stands against are
  // still refused.
  bool reported = true;
  std::optional<Trigger> trigger;  // activateOn, or the rewrite's trigger
  std::string content;             // a rewrite's
  bool held = false;               // a rewrite by the held descriptor, else by a replacing rename
  bool dies = false;               // no rewrite: the process is killed there
  // Lets load() carry a rule's progress over when the file is edited.
  std::string key;                 // the same for the same rule in two readings of the file

  std::uint64_t seen = 0;  // matching calls so far
  bool done = false;       // the obstacle in force, the rewrite made
  HeldDescriptor file;     // a held rewrite's file

  // An obstacle without a trigger stands from the moment it is loaded; one with a trigger stands
  // once that has fired. A rewrite is an event and never stands.
  bool in_force() const { return kind != Kind::Rewrite && (!trigger || done); }
};

}  // namespace

// The obstacles file, read again whenever it changed, and the state of its
// rules. Every member takes the lock: calls come from any thread.
class UnprivilegedFileSystem::Obstacles {
 public:
  // The log's name is built from the member because the parameter has been moved from by then, so
  // file_ must stay declared before fired_file_.
  explicit Obstacles(std::string file) : file_(std::move(file)), fired_file_(file_ + ".fired") {}

  struct Flags {
    bool immutable = false;
    bool append_only = false;
  };
  struct MountPoint {
    std::string path;
    bool reported = true;
  };

  // A call begins: the file read again if it changed, then the triggers
  // that come before it.
  void enter(FsOp op, std::string_view subject) {
    // One lock covers both steps, so no other thread can replace the rules between the reading and
    // the counting.
    std::lock_guard lock(mutex_);
    refresh();
    advance(op, subject, /*after=*/false);
  }
  // A call returned: the triggers that come after it.
  void leave(FsOp op, std::string_view subject) {
    // The file is not read again here: a change made during the call takes effect when the next
    // call begins.
    std::lock_guard lock(mutex_);
    advance(op, subject, /*after=*/true);
  }

  // The flags in force at the normal path `path`; with `shown_only`, only
  // those lstat and stat show.
  Flags flags(const std::string& path, bool shown_only) const {
    std::lock_guard lock(mutex_);
    Flags out;
    for (const Rule& rule : rules_) {
      // The path must be equal, so a flag covers the entry itself and nothing below it. Several
      // rules for one path add up.
      if (!rule.in_force() || rule.path != path || (shown_only && !rule.reported)) continue;
      if (rule.kind == Kind::Immutable) out.immutable = true;
      if (rule.kind == Kind::AppendOnly) out.append_only = true;
    }
    return out;
  }

  // The innermost mount point in force at or above the normal path `path`.
  std::optional<MountPoint> mount_holding(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::optional<MountPoint> out;
    for (const Rule& rule : rules_) {
      if (rule.kind != Kind::Mount || !rule.in_force() || !at_or_below(path, rule.path)) continue;
      // All candidates lie on the way down to the same path, so the longest is the innermost: for
      // "/mnt/a/f", a mount at "/mnt/a" wins over one at "/mnt". The result is a copy and stays
      // usable after the lock is released.
      if (!out || rule.path.size() > out->path.size()) out = MountPoint{rule.path, rule.reported};
    }
    return out;
  }

  // Unlike mount_holding, this is true only for the mount point itself, which may not be renamed
  // or removed, while the entries below it may.
  bool is_mount_point(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::any_of(rules_.begin(), rules_.end(),
                       [&](const Rule& r) { return r.kind == Kind::Mount && r.in_force() && r.path == path; });
  }

  // The disk the folder questions go to while the newer access call is
  // filtered; none otherwise.
  platform::FileSystem* filtered() {
    std::lock_guard lock(mutex_);
    if (!filter_newer_access_) return nullptr;
    // Made once, on first need, and kept even if the filter is later switched off, so the pointer
    // handed out stays valid after the lock is released.
    if (!filtered_) {
      filtered_ = platform::posix_file_system_with(
          platform::AccessCalls{&filtered_access, platform::system_access_calls().real});
    }
    return filtered_.get();
  }

 private:
  // Tells whether the obstacles file is still the one last read. The default value stands for no
  // file at all and equals no real file's identity, since found is false.
  struct Identity {
    bool found = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  static Identity identity_of(const struct stat& st) {
    // Times are compared in nanoseconds, so two edits within one second still differ. The change
    // time also catches an edit that keeps the size and puts the modification time back.
    return Identity{true,
                    st.st_dev,
                    st.st_ino,
                    st.st_size,
                    st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec};
  }

  // Ends the whole process, so that a mistake in the file cannot pass for a test without
  // obstacles. The parsing code relies on this not returning: it uses values right after a failed
  // check.
  [[noreturn]] void malformed(const std::string& why) const {
    std::fprintf(stderr, "obstacles file %s: %s\n", file_.c_str(), why.c_str());
    std::fflush(stderr);
    std::_Exit(70);
  }

  // Runs at the start of every call, so the usual case costs a single stat. The caller holds the
  // lock.
  void refresh() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
      // A file that vanished drops all rules and the filter once; the empty identity then keeps
      // later calls from loading again.
      if (identity_.found) load("", Identity{});
      return;
    }
    if (identity_of(st) == identity_) return;
    // The identity of what is read, not of what the path named a moment
    // before: a file renamed into place in between is read at the next call.
    HeldDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    // The file went away between the stat and the open. The old rules stay, and the next call
    // tries again.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) malformed(std::string("cannot be read: ") + std::strerror(errno));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // The identity was taken before the first read, so an edit made during the reading shows up as
    // a difference and is read at the next call.
    load(text, identity_of(st));
  }

  // Refuses members it does not know, because a misspelt name would otherwise be ignored and its
  // obstacle silently left out. The fail function must not return.
  static void only_members(const json& object, std::initializer_list<std::string_view> names,
                           const std::function<void(const std::string&)>& fail) {
    if (!object.is_object()) fail("expected an object, got " + object.dump());
    for (const auto& [name, value] : object.items()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) fail("unknown member \"" + name + "\"");
    }
  }

  Trigger parse_trigger(const json& object) const {
    const auto fail = [&](const std::string& why) { malformed("trigger " + object.dump() + ": " + why); };
    only_members(object, {"op", "pathContains", "nth", "when"}, fail);
    Trigger trigger;
    const auto op = op_named(object.value("op", std::string()));
    if (!op) fail("\"op\" names no operation");
    // Dereferencing is sound only because fail ends the process when there is no operation.
    trigger.op = *op;
    trigger.path_contains = object.value("pathContains", std::string());
    trigger.nth = object.value("nth", std::uint64_t{1});
    // The count is raised before it is compared, so a trigger with 0 would never fire.
    if (trigger.nth == 0) fail("\"nth\" counts from 1");
    const std::string when = object.value("when", std::string("before"));
    if (when != "before" && when != "after") fail("\"when\" is \"before\" or \"after\"");
    trigger.after = when == "after";
    return trigger;
  }

  struct Reading {
    std::vector<Rule> rules;
    bool filter_newer_access = false;
  };

  // Turns the text into fresh rules without touching the current ones. Text with nothing but white
  // space, or none, gives no rules and no filter.
  Reading parse(const std::string& text) const {
    Reading reading;
    std::vector<Rule>& rules = reading.rules;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return reading;
    try {
      const json document = json::parse(text);
      const auto fail = [&](const std::string& why) { malformed(why); };
      only_members(document, {"immutable", "appendOnly", "mounts", "filterNewerAccess", "rewrites"}, fail);
      reading.filter_newer_access = document.value("filterNewerAccess", false);
      // The rules end up in this order, and advance() walks them in it, so when one call sets off
      // both an obstacle and a rewrite, the obstacle comes into force first.
      for (const Kind kind : {Kind::Immutable, Kind::AppendOnly, Kind::Mount, Kind::Rewrite}) {
        const json list = document.value(std::string(kind_name(kind)), json::array());
        if (!list.is_array()) malformed(std::string(kind_name(kind)) + " is not a list");
        for (const json& entry : list) {
          const auto entry_fail = [&](const std::string& why) {
            malformed(std::string(kind_name(kind)) + " " + entry.dump() + ": " + why);
          };
          Rule rule;
          rule.kind = kind;
          if (kind == Kind::Rewrite) {
            only_members(entry, {"path", "content", "how", "trigger"}, entry_fail);
            // A rewrite must have content, how, trigger and path: at() throws when one is missing,
            // and the handler below ends the process.
            rule.content = entry.at("content").get<std::string>();
            const std::string how = entry.at("how").get<std::string>();
            if (how != "held" && how != "replace" && how != "die") {
              entry_fail("\"how\" is \"held\", \"replace\" or \"die\"");
            }
            rule.held = how == "held";
            rule.dies = how == "die";
            rule.trigger = parse_trigger(entry.at("trigger"));
          } else {
            only_members(entry, {"path", "reported", "activateOn"}, entry_fail);
            rule.reported = entry.value("reported", true);
            if (entry.contains("activateOn")) rule.trigger = parse_trigger(entry.at("activateOn"));
          }
          const std::string path = entry.at("path").get<std::string>();
          // Rules are matched by comparing path text from the root down, so a relative path could
          // not be placed.
          if (!platform::is_absolute_path(path)) entry_fail("\"path\" is not absolute");
          rule.path = normal(path);
          // The key is the parsed entry written out again, with its members in sorted order.
          // Spacing or member order in the file therefore makes no difference, while any changed
          // value makes a new rule that starts counting afresh.
          rule.key = std::string(kind_name(kind)) + entry.dump();
          rules.push_back(std::move(rule));
        }
      }
    } catch (const json::exception& error) {
      // Covers broken syntax, missing members and values of the wrong type alike.
      malformed(error.what());
    }
    return reading;
  }

  // Swaps in a new reading while rules that are still there keep their progress. Parsing comes
  // first, and a malformed file ends the process before anything changes.
  void load(const std::string& text, const Identity& identity) {
    auto [rules, filter] = parse(text);
    for (Rule& rule : rules) {
      const auto kept = std::find_if(rules_.begin(), rules_.end(),
                                     [&](const Rule& r) { return r.key == rule.key; });
      if (kept != rules_.end()) {
        // With nth 3 and two matching calls seen before an edit elsewhere in the file, the next
        // matching call still fires the rule.
        rule.seen = kept->seen;
        rule.done = kept->done;
        rule.file = std::move(kept->file);
        continue;
      }
      if (rule.kind == Kind::Rewrite && rule.held) {
        // Opened when the rule is loaded, not when it fires, so the descriptor stays on the file
        // that had the path then, even if another is renamed over it later. This acts as a program
        // that already had the file open.
        rule.file = HeldDescriptor(::open(rule.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (rule.file.get() < 0) {
          log("unopened " + rule.path + ": " + std::strerror(errno));
          // Without a descriptor the rewrite cannot happen, so it is marked as done and only the
          // log tells of it.
          rule.done = true;
        }
      }
    }
    rules_ = std::move(rules);  // the rules that went let go of their files
    filter_newer_access_ = filter;
    identity_ = identity;
  }

  // Counts this call for the rules waiting on it and carries out those whose turn has come. The
  // caller holds the lock, so other threads' calls wait while a rewrite is made.
  void advance(FsOp op, std::string_view subject, bool after) {
    for (Rule& rule : rules_) {
      if (rule.done || !rule.trigger || rule.trigger->after != after || !rule.trigger->matches(op, subject))
        continue;
      // Only matching calls are counted, and only the exact number fires: with nth 2 the first
      // leaves seen at 1, and the second makes it 2 and goes on.
      if (++rule.seen != rule.trigger->nth) continue;
      // Set before the attempt, so a rewrite that fails is logged once and not tried again.
      rule.done = true;
      std::string call = std::string(after ? "after " : "before ") + std::string(op_name(op)) + " " +
                         std::string(subject);
      // Each outcome leaves one line in the log. For a kill the line must come before the exit,
      // since nothing runs after it; the status 137 is 128 plus 9, the number of SIGKILL.
      if (rule.kind != Kind::Rewrite) {
        log("active " + std::string(kind_name(rule.kind)) + " " + rule.path + ": " + call);
      } else if (rule.dies) {
        // Killed there, as SIGKILL would: nothing more is done or flushed.
        log("died " + rule.path + ": " + call);
        ::_exit(137);
      } else if (auto failure = rewrite(rule)) {
        log("failed " + rule.path + ": " + *failure);
      } else {
        log(std::string(rule.held ? "held " : "replace ") + rule.path + ": " + call);
      }
    }
  }

  // Writes the rewrite's content as another program would; what went wrong.
  static std::optional<std::string> rewrite(const Rule& rule) {
    if (rule.held) {
      // The file is changed in place and keeps its inode. Writing at offset 0 leaves the result
      // independent of the descriptor's position.
      if (::ftruncate(rule.file.get(), 0) != 0 || !write_all(rule.file.get(), rule.content, 0)) {
        return std::strerror(errno);
      }
      return std::nullopt;
    }
    // The temporary file lies in the same folder, because a rename works only within one file
    // system, and the process id keeps two processes from sharing a name.
    const std::string temporary = platform::sibling_path(rule.path,
                                                         ".obstacle-rewrite-" + std::to_string(::getpid()));
    HeldDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !write_all(fd.get(), rule.content, -1)) return std::strerror(errno);
    fd.reset();
    if (::rename(temporary.c_str(), rule.path.c_str()) != 0) {
      // The unlink may change errno, so the rename's reason is kept first.
      const int saved = errno;
      ::unlink(temporary.c_str());
      return std::strerror(saved);
    }
    return std::nullopt;
  }

  // Opened anew for each line in append mode, so several processes can add to one log without
  // overwriting each other. A log that cannot be opened is passed over, and the rules work on.
  void log(const std::string& line) const {
    HeldDescriptor fd(::open(fired_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() >= 0) write_all(fd.get(), line + "\n", -1);
  }

  const std::string file_;
  const std::string fired_file_;
  // Mutable so that the const questions can lock it too.
  mutable std::mutex mutex_;
  Identity identity_;
  std::vector<Rule> rules_;
  bool filter_newer_access_ = false;
  std::unique_ptr<platform::FileSystem> filtered_;
};

// One call, told to the obstacles as it begins and as it returns.
class UnprivilegedFileSystem::Call {
 public:
  // Must be the first thing an operation does: a trigger that comes before the call may rewrite a
  // file or raise an obstacle, and the judging has to see the result. Without an obstacles file it
  // does nothing.
  Call(const UnprivilegedFileSystem& fs, FsOp op, std::string subject)
      : obstacles_(fs.obstacles_.get()), op_(op), subject_(std::move(subject)) {
    if (obstacles_ != nullptr) obstacles_->enter(op_, subject_);
  }
  // Runs once the result is made, on every way out of the operation, so a refused call also counts
  // for triggers that come after it.
  ~Call() {
    if (obstacles_ != nullptr) obstacles_->leave(op_, subject_);
  }
  // A copy would report the return of one call twice.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Obstacles* obstacles_;
  FsOp op_;
  std::string subject_;
};

// Writes go on as they would; only the triggers see them. A change of
// the file's mode is judged as one of the file that was opened: its owner
// then (this account, for a file it made).
class UnprivilegedFileSystem::JudgedWritableFile final : public platform::WritableFile {
 public:
  // The path is the one given at opening and does not follow later renames, so triggers and flags
  // keep matching that name.
  JudgedWritableFile(const UnprivilegedFileSystem& fs, std::unique_ptr<platform::WritableFile> file,
                     std::string path, uid_t owner)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)), owner_(owner) {}

  IoResult<void> append(std::string_view data) override {
    const Call call(fs_, FsOp::Append, path_);
    return file_->append(data);
  }
  IoResult<void> sync() override {
    const Call call(fs_, FsOp::Sync, path_);
    return file_->sync();
  }
  // Not announced to the obstacles, so no trigger can stand on it.
  IoResult<void> start_writeback() override { return file_->start_writeback(); }
  IoResult<void> set_mode(std::uint32_t mode) override {
    // Counted as SetReadOnly, as are both mode changes by path, so one trigger counts all three.
    const Call call(fs_, FsOp::SetReadOnly, path_);
    if (auto error = fs_.may_change_mode_of(owner_, path_)) return std::unexpected(std::move(*error));
    return file_->set_mode(mode);
  }
  IoResult<void> close() override {
    const Call call(fs_, FsOp::Close, path_);
    return file_->close();
  }

  // For copy_to, which hands the wrapped file itself to the base.
  platform::WritableFile& inner() { return *file_; }
  const std::string& path() const { return path_; }

 private:
  const UnprivilegedFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string path_;
  uid_t owner_;
};

// A new name for an open file is judged like any entry made in its folder,
// and like a link to the file at the path it was opened at.
class UnprivilegedFileSystem::JudgedReadableFile final : public platform::ReadableFile {
 public:
  JudgedReadableFile(const UnprivilegedFileSystem& fs, std::unique_ptr<platform::ReadableFile> file,
                     std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    const Call call(fs_, FsOp::Read, path_);
    return file_->read(buffer, size);
  }
  // Counts as a Read, so asking for the info also moves a trigger that waits for the nth read.
  IoResult<platform::FileInfo> info() override {
    const Call call(fs_, FsOp::Read, path_);
    return fs_.reported(path_, file_->info());
  }
  IoResult<void> link_to(const std::string& new_path) override {
    // The subject here is the new path alone, whereas a link by path has "existing -> new"; a
    // trigger that names the old path does not match this one.
    const Call call(fs_, FsOp::Link, new_path);
    if (auto error = fs_.may_link(path_, new_path)) return std::unexpected(std::move(*error));
    return file_->link_to(new_path);
  }
  // The real files meet below, so the copy takes the disk's shortcuts.
  IoResult<void> copy_to(platform::WritableFile& to) override {
    auto* judged = dynamic_cast<JudgedWritableFile*>(&to);
    // The trigger sees the destination's path when the destination is one of these wrappers, and
    // the source's path otherwise.
    const Call call(fs_, FsOp::Copy, judged != nullptr ? judged->path() : path_);
    return file_->copy_to(judged != nullptr ? judged->inner() : to);
  }

 private:
  const UnprivilegedFileSystem& fs_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::string path_;
};

// Identity is taken once, from the effective ids, and later changes of account are not noticed.
// The base is held by reference and must outlive this object.
UnprivilegedFileSystem::UnprivilegedFileSystem(platform::FileSystem& base) : base_(base), uid_(::geteuid()) {
  groups_.push_back(::getegid());
  // Asked with size 0, getgroups only tells how many groups there are; the second call fetches
  // them. If that one fails, the effective group alone remains.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, more.data());
    if (got > 0) groups_.insert(groups_.end(), more.begin(), more.begin() + got);
  }
}

UnprivilegedFileSystem::UnprivilegedFileSystem(std::string obstacles_file, platform::FileSystem& base)
    : UnprivilegedFileSystem(base) {
  // Set in the body because a delegating constructor cannot initialize members as well.
  obstacles_ = std::make_unique<Obstacles>(std::move(obstacles_file));
}

// Defined here, where Obstacles is a complete type that its owning pointer can destroy.
UnprivilegedFileSystem::~UnprivilegedFileSystem() = default;

// Exactly one class of bits decides, the first that fits: owner, then group, then others. An owner
// with mode 0470 may not write, though the group may. User id 0 gets no exception. The wanted
// rights use the bit layout of one octal digit, and all must be present: a group member under mode
// 0750 has 5, and wanting 3 leaves only 1, so it is refused.
bool UnprivilegedFileSystem::allowed(uid_t owner, gid_t group, unsigned mode, int want) const {
  unsigned bits = mode & 07;
  if (owner == uid_) {
    bits = (mode >> 6) & 07;
  } else if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) {
    bits = (mode >> 3) & 07;
  }
  return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

platform::FileSystem& UnprivilegedFileSystem::asked() const {
  // Looked up at each call, so switching the filter in the obstacles file takes effect during a
  // run.
  if (obstacles_ != nullptr) {
    if (platform::FileSystem* filtered = obstacles_->filtered()) return *filtered;
  }
  return base_;
}

// Adds what the obstacles show to what the disk tells. Real flags are kept, errors pass through
// unchanged, and the mount id is replaced for everything at or below a reported mount point.
IoResult<platform::FileInfo> UnprivilegedFileSystem::reported(const std::string& path,
                                                              IoResult<platform::FileInfo> info) const {
  if (!info || obstacles_ == nullptr) return info;
  const std::string at = normal(path);
  const auto shown = obstacles_->flags(at, /*shown_only=*/true);
  info->immutable = info->immutable || shown.immutable;
  info->append_only = info->append_only || shown.append_only;
  if (const auto mount = obstacles_->mount_holding(at); mount && mount->reported)
    info->mount = mount_id_of(mount->path);
  return info;
}

// Asks for search permission on each folder above the path, from the root down, but not on the
// path itself: for "/a/b/c" these are "/", "/a" and "/a/b". A relative path is not judged.
std::optional<IoError> UnprivilegedFileSystem::search_to(const std::string& path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const auto below = platform::components_below("/", path);
  if (!below || below->empty()) return std::nullopt;
  std::string folder = "/";
  for (std::size_t i = 0; i < below->size(); ++i) {
    struct stat st {};
    // Where a folder is missing or is something else, the walk ends without a refusal, so that the
    // real call gives its own error.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (!allowed(st.st_uid, st.st_gid, st.st_mode, Search)) return refused(EACCES, "search", folder);
    folder = platform::join_path(folder, (*below)[i]);
  }
  return std::nullopt;
}

// No result means that nothing here stands against the call, not that it will succeed: a missing
// entry is left for the real call to report.
std::optional<IoError> UnprivilegedFileSystem::may(const std::string& path, int want, bool follow) const {
  if (auto error = search_to(path)) return error;
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // A link itself can only turn up when links are not followed, and its mode bits say nothing
  // about access.
  if (rc != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  // Nothing writes to an immutable entry, whatever its mode says.
  if ((want & Write) != 0 && obstacles_ != nullptr && obstacles_->flags(normal(path), false).immutable) {
    return refused(EPERM, "write", path);
  }
  if (!allowed(st.st_uid, st.st_gid, st.st_mode, want)) return refused(EACCES, "access", path);
  return std::nullopt;
}

// For making, replacing or removing a name: the folder must grant write and search, while the
// entry itself need not exist.
std::optional<IoError> UnprivilegedFileSystem::may_change_in_folder(const std::string& path) const {
  if (auto error = search_to(path)) return error;
  // What stands where the folder must be and is none: the call itself says
  // so (ENOTDIR), whoever asks.
  struct stat st {};
  if (::stat(platform::containing_directory(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
  return may(platform::containing_directory(path), Write | Search, /*follow=*/true);
}

// The conditions for removing a name or renaming it away. They lie mostly in the folder; the
// entry's own mode bits are not asked, only its owner, its flags and whether something is mounted
// on it.
std::optional<IoError> UnprivilegedFileSystem::may_take_out(const std::string& path) const {
  if (auto error = may_change_in_folder(path)) return error;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return std::nullopt;  // the real call says what is missing
  const std::string folder = platform::containing_directory(path);
  // An append-only folder still takes new entries, so this is tested here and not in
  // may_change_in_folder.
  if (obstacles_ != nullptr && obstacles_->flags(normal(folder), false).append_only) {
    return refused(EPERM, "take out of an append-only folder", path);
  }
  struct stat holder {};
  // In a sticky folder, such as /tmp usually is, write permission is not enough: the account must
  // own the entry or the folder.
  if (::stat(folder.c_str(), &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 && entry.st_uid != uid_ &&
      holder.st_uid != uid_) {
    return refused(EPERM, "take out of a sticky folder", path);
  }
  if (obstacles_ == nullptr) return std::nullopt;
  const std::string at = normal(path);
  if (const auto flags = obstacles_->flags(at, false); flags.immutable || flags.append_only) {
    return refused(EPERM, "take out", path);
  }
  if (obstacles_->is_mount_point(at)) return refused(EBUSY, "take out a mount point", path);
  return std::nullopt;
}

// Judges both ends of a rename, with the mount test ahead of permissions on the two folders.
std::optional<IoError> UnprivilegedFileSystem::may_rename(const std::string& from, const std::string& to,
                                                          bool replacing) const {
  if (auto error = search_to(from)) return error;
  if (auto error = search_to(to)) return error;
  if (obstacles_ != nullptr) {
    // The folders are compared, not the entries. With a mount at "/m", moving "/m/a" to "/b" sets
    // "/m" against no mount and gives EXDEV, while moving "/m" itself stays within "/" and is
    // refused later with EBUSY.
    const auto from_mount = obstacles_->mount_holding(normal(platform::containing_directory(from)));
    const auto to_mount = obstacles_->mount_holding(normal(platform::containing_directory(to)));
    if ((from_mount ? from_mount->path : "") != (to_mount ? to_mount->path : "")) {
      return refused(EXDEV, "rename across a mount point", from);
    }
  }
  struct stat target {};
  const bool target_exists = ::lstat(to.c_str(), &target) == 0;
  // An existing target fails the no-replace form before anything else is
  // asked: the real call says so.
  if (!replacing && target_exists) return std::nullopt;
  if (auto error = may_take_out(from)) return error;
  if (auto error = may_change_in_folder(to)) return error;
  // Replacing a target takes its old entry out of the folder, so it must pass the same conditions
  // as a removal. When both names are the same path, that has been judged already.
  if (target_exists && normal(from) != normal(to)) {
    if (auto error = may_take_out(to)) return error;
  }
  // A folder moved into another folder must be writable itself: its ".."
  // entry changes.
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      platform::containing_directory(from) != platform::containing_directory(to)) {
    return may(from, Write, /*follow=*/false);
  }
  return std::nullopt;
}

std::optional<IoError> UnprivilegedFileSystem::may_link(const std::string& existing,
                                                        const std::string& new_path) const {
  if (auto error = search_to(existing)) return error;
  if (obstacles_ != nullptr) {
    // Here the file itself is looked up, not its folder, because a single file can be a mount
    // point of its own.
    const auto from_mount = obstacles_->mount_holding(normal(existing));
    const auto to_mount = obstacles_->mount_holding(normal(platform::containing_directory(new_path)));
    if ((from_mount ? from_mount->path : "") != (to_mount ? to_mount->path : "")) {
      return refused(EXDEV, "link across a mount point", existing);
    }
  }
  if (auto error = may_change_in_folder(new_path)) return error;
  struct stat st {};
  if (::lstat(existing.c_str(), &st) != 0) return std::nullopt;
  // Another account's file is linked only by one who may read and write it.
  if (st.st_uid != uid_ && (!S_ISREG(st.st_mode) || !allowed(st.st_uid, st.st_gid, st.st_mode, Read | Write))) {
    return refused(EPERM, "link", existing);
  }
  if (obstacles_ != nullptr) {
    // Neither kind of file may gain another name, even from its owner.
    if (const auto flags = obstacles_->flags(normal(existing), false); flags.immutable || flags.append_only) {
      return refused(EPERM, "link", existing);
    }
  }
  return std::nullopt;
}

std::optional<IoError> UnprivilegedFileSystem::may_change_mode(const std::string& path) const {
  if (auto error = search_to(path)) return error;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (obstacles_ != nullptr) {
    // Flags come before ownership, so the owner is refused as well. Mode bits play no part:
    // changing them takes ownership, not write permission.
    if (const auto flags = obstacles_->flags(normal(path), false); flags.immutable || flags.append_only) {
      return refused(EPERM, "chmod", path);
    }
  }
  if (st.st_uid != uid_) return refused(EPERM, "chmod", path);
  return std::nullopt;
}

// For a file already open: no folder is searched again, and the owner comes from the opening,
// since the path may name another file by now. The flags still go by the path it was opened at.
std::optional<IoError> UnprivilegedFileSystem::may_change_mode_of(uid_t owner, const std::string& path) const {
  if (obstacles_ != nullptr) {
    if (const auto flags = obstacles_->flags(normal(path), false); flags.immutable || flags.append_only) {
      return refused(EPERM, "fchmod", path);
    }
  }
  if (owner != uid_) return refused(EPERM, "fchmod", path);
  return std::nullopt;
}

IoResult<platform::FileInfo> UnprivilegedFileSystem::lstat(const std::string& path) {
  const Call call(*this, FsOp::Lstat, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  // The obstacles' flags are added for the path as it was asked, after the disk has answered.
  return reported(path, base_.lstat(path));
}

IoResult<platform::FileInfo> UnprivilegedFileSystem::stat(const std::string& path) {
  const Call call(*this, FsOp::Stat, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return reported(path, base_.stat(path));
}

IoResult<std::unique_ptr<platform::WritableFile>> UnprivilegedFileSystem::open_writable(const std::string& path,
                                                                                        platform::WriteMode mode) {
  const Call call(*this, FsOp::OpenWritable, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  // Both of these modes demand a new file, so an entry that already exists is left for the base to
  // refuse.
  const bool creating = mode == platform::WriteMode::CreateNew || mode == platform::WriteMode::CreatePrivate;
  // Whose the file opened is: the existing file's owner, or this account's
  // for a file it makes.
  uid_t owner = uid_;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A new file over an existing entry fails as it stands; an existing
    // regular file is written in place.
    if (!creating && S_ISREG(st.st_mode)) {
      // Kept for the wrapper, whose set_mode judges by this owner.
      owner = st.st_uid;
      const auto flags = obstacles_ != nullptr ? obstacles_->flags(normal(path), false) : Obstacles::Flags{};
      if (flags.immutable) return std::unexpected(refused(EPERM, "open", path));
      // Writing to an existing file asks the file's own mode, not write permission on its folder;
      // only a missing file needs that.
      if (!allowed(st.st_uid, st.st_gid, st.st_mode, Write)) return std::unexpected(refused(EACCES, "open", path));
      // An append-only file is only ever appended to.
      if (flags.append_only && mode != platform::WriteMode::Append) {
        return std::unexpected(refused(EPERM, "open", path));
      }
    }
  } else if (auto error = may_change_in_folder(path)) {
    return std::unexpected(std::move(*error));
  }
  auto file = base_.open_writable(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<JudgedWritableFile>(*this, std::move(*file), path, owner);
}

IoResult<std::unique_ptr<platform::ReadableFile>> UnprivilegedFileSystem::open_readable(const std::string& path,
                                                                                        bool follow_links) {
  const Call call(*this, FsOp::OpenReadable, path);
  // When links are not followed, a link at the end of the path is not judged, and the base decides
  // what to do with it.
  if (auto error = may(path, Read, follow_links)) return std::unexpected(std::move(*error));
  auto file = base_.open_readable(path, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<JudgedReadableFile>(*this, std::move(*file), path);
}

IoResult<void> UnprivilegedFileSystem::rename(const std::string& from, const std::string& to) {
  // Both paths go into the subject, so a trigger can name the source, the target or, with the
  // arrow, the pair.
  const Call call(*this, FsOp::Rename, from + " -> " + to);
  if (auto error = may_rename(from, to, /*replacing=*/true)) return std::unexpected(std::move(*error));
  return base_.rename(from, to);
}

IoResult<void> UnprivilegedFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  const Call call(*this, FsOp::RenameNoReplace, from + " -> " + to);
  if (auto error = may_rename(from, to, /*replacing=*/false)) return std::unexpected(std::move(*error));
  return base_.rename_no_replace(from, to);
}

IoResult<void> UnprivilegedFileSystem::link(const std::string& existing, const std::string& new_path) {
  const Call call(*this, FsOp::Link, existing + " -> " + new_path);
  if (auto error = may_link(existing, new_path)) return std::unexpected(std::move(*error));
  return base_.link(existing, new_path);
}

IoResult<void> UnprivilegedFileSystem::remove_file(const std::string& path) {
  const Call call(*this, FsOp::RemoveFile, path);
  // The file's own mode is not asked: a read-only file can be removed from a folder that the
  // account may write to.
  if (auto error = may_take_out(path)) return std::unexpected(std::move(*error));
  return base_.remove_file(path);
}

IoResult<std::string> UnprivilegedFileSystem::read_link(const std::string& path) {
  const Call call(*this, FsOp::ReadLink, path);
  // Reading a link needs only the way to it, as links have no read permission of their own.
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return base_.read_link(path);
}

IoResult<void> UnprivilegedFileSystem::create_symlink(const std::string& target, const std::string& path) {
  const Call call(*this, FsOp::CreateSymlink, path);
  // Only the place of the new link is judged. The target is passed on as text and need not exist.
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.create_symlink(target, path);
}

IoResult<void> UnprivilegedFileSystem::create_directory(const std::string& path) {
  const Call call(*this, FsOp::CreateDirectory, path);
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.create_directory(path);
}

IoResult<void> UnprivilegedFileSystem::remove_directory(const std::string& path) {
  const Call call(*this, FsOp::RemoveDirectory, path);
  // Whether the folder is empty is left to the base.
  if (auto error = may_take_out(path)) return std::unexpected(std::move(*error));
  return base_.remove_directory(path);
}

IoResult<std::vector<std::string>> UnprivilegedFileSystem::list_directory(const std::string& path) {
  const Call call(*this, FsOp::ListDirectory, path);
  // Listing names asks for read permission on the folder but not for search, which only reaching
  // its entries requires.
  if (auto error = may(path, Read, /*follow=*/false)) return std::unexpected(std::move(*error));
  return base_.list_directory(path);
}

IoResult<void> UnprivilegedFileSystem::sync_directory(const std::string& path) {
  const Call call(*this, FsOp::SyncDirectory, path);
  if (auto error = may(path, Read, /*follow=*/true)) return std::unexpected(std::move(*error));
  return base_.sync_directory(path);
}

IoResult<void> UnprivilegedFileSystem::set_read_only(const std::string& path, bool read_only) {
  const Call call(*this, FsOp::SetReadOnly, path);
  if (auto error = may_change_mode(path)) return std::unexpected(std::move(*error));
  return base_.set_read_only(path, read_only);
}

IoResult<void> UnprivilegedFileSystem::set_mode(const std::string& base, const std::string& path,
                                                std::uint32_t mode) {
  const Call call(*this, FsOp::SetReadOnly, path);
  if (auto error = may_change_mode(path)) return std::unexpected(std::move(*error));
  return base_.set_mode(base, path, mode);
}

IoResult<void> UnprivilegedFileSystem::check_entry_removable(const std::string& path) {
  const Call call(*this, FsOp::CheckWritable, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  // Judged from what this file system reports, as the disk judges from
  // what it reports: a flag the disk does not tell is met by the call alone.
  auto entry = reported(path, base_.lstat(path));
  // A missing entry is an error here, unlike in may_take_out, which leaves it to the real call.
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string holder = platform::containing_directory(path);
  if (auto error = may(holder, Write | Search, /*follow=*/true)) return std::unexpected(std::move(*error));
  auto folder = reported(holder, base_.stat(holder));
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (folder->immutable || folder->append_only) return std::unexpected(refused(EPERM, "remove from", holder));
  // The same sticky rule as in may_take_out, taken from the reported info.
  if ((folder->mode & S_ISVTX) != 0 && entry->owner != uid_ && folder->owner != uid_) {
    return std::unexpected(refused(EPERM, "remove from a sticky folder", path));
  }
  // An entry whose flag is set but not reported gets past this line, and remove_file refuses it
  // later.
  if (entry->immutable || entry->append_only) return std::unexpected(refused(EPERM, "remove", path));
  // Goes to the disk with the filtered access call when the obstacles ask for it, so the check's
  // handling of that answer is exercised.
  return asked().check_entry_removable(path);
}

IoResult<void> UnprivilegedFileSystem::check_folder_writable(const std::string& path) {
  const Call call(*this, FsOp::CheckWritable, path);
  // An immutable folder is refused here, reported or not, because write permission is wanted.
  if (auto error = may(path, Write | Search, /*follow=*/true)) return std::unexpected(std::move(*error));
  return asked().check_folder_writable(path);
}

IoResult<void> UnprivilegedFileSystem::check_folder_renamable(const std::string& path) {
  const Call call(*this, FsOp::CheckRenamable, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  // Only the way to the folder is judged here; the rest is the base's own answer, and the access
  // filter does not apply.
  return base_.check_folder_renamable(path);
}

IoResult<bool> UnprivilegedFileSystem::mount_spans_devices(const std::string& path) {
  const Call call(*this, FsOp::CheckSpans, path);
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return base_.mount_spans_devices(path);
}

IoResult<std::unique_ptr<platform::HeldLock>> UnprivilegedFileSystem::lock(const std::string& path,
                                                                           platform::LockTarget target,
                                                                           platform::LockWait wait) {
  const Call call(*this, FsOp::Lock, path);
  struct stat st {};
  // A lock file that does not exist yet has to be made, so its folder must allow a new entry. An
  // existing one needs only read permission. A link is followed for a folder but not for a file.
  if (target == platform::LockTarget::File && ::lstat(path.c_str(), &st) != 0) {
    if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  } else if (auto error = may(path, Read, /*follow=*/target == platform::LockTarget::Directory)) {
    return std::unexpected(std::move(*error));
  }
  return base_.lock(path, target, wait);
}

}  // namespace kestrune::testing
