/*
 * Each call of this file system and of the files it opens first puts its operation name and path
 * to the test's hook, through check. An answered errno ends the call there, before the wrapped
 * file system is touched; otherwise the call goes through unchanged. Opened files are wrapped so
 * that their later reads, appends, syncs and closes come back to the same hook, under the path
 * they were opened with.
 */
#include "support/faulty_file_system.h"

namespace kestrune::testing {
namespace {

using platform::IoError;
using platform::IoResult;

// Keeps the opening path because append, sync and close receive none; after a rename the hook
// still sees the old path.
class FaultyWritable final : public platform::WritableFile {
 public:
  FaultyWritable(const FaultyFileSystem& fs, std::unique_ptr<platform::WritableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
  IoResult<void> append(std::string_view data) override {
    if (auto e = fs_.check("append", path_)) return std::unexpected(*e);
    return inner_->append(data);
  }
  IoResult<void> sync() override {
    if (auto e = fs_.check("sync", path_)) return std::unexpected(*e);
    return inner_->sync();
  }
  IoResult<void> close() override {
    // An injected failure returns before the inner close, so the inner file stays open until
    // another close or the end of this wrapper.
    if (auto e = fs_.check("close", path_)) return std::unexpected(*e);
    return inner_->close();
  }

 private:
  // Held by reference, so the file system must outlive its open files. A hook set later also
  // applies to files already open.
  const FaultyFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> inner_;
  std::string path_;
};

class FaultyReadable final : public platform::ReadableFile {
 public:
  FaultyReadable(const FaultyFileSystem& fs, std::unique_ptr<platform::ReadableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    if (auto e = fs_.check("read", path_)) return std::unexpected(*e);
    return inner_->read(buffer, size);
  }
  // Passed on without asking the hook, so no rule can fail it.
  IoResult<platform::FileInfo> info() override { return inner_->info(); }

 private:
  const FaultyFileSystem& fs_;
  std::unique_ptr<platform::ReadableFile> inner_;
  std::string path_;
};

}  // namespace

// Runs the hook on the calling thread, so a hook that blocks holds the operation back before it
// reaches the disk.
std::optional<IoError> FaultyFileSystem::check(std::string_view op, const std::string& path) const {
  if (!hook_) return std::nullopt;
  // Tests whether a code was given, not its value: even 0 fails the call. EIO for "sync" on /a/b
  // gives the message "injected sync /a/b".
  if (auto code = hook_(op, path)) return IoError{*code, "injected " + std::string(op) + " " + path};
  return std::nullopt;
}

// Returns from the enclosing method, so it must stand before the inner call: a failed operation
// then leaves the disk as it was.
#define KESTRUNE_FAULT(op, path) \
  if (auto e = check(op, path)) return std::unexpected(*e)

IoResult<platform::FileInfo> FaultyFileSystem::lstat(const std::string& path) {
  KESTRUNE_FAULT("lstat", path);
  return inner_.lstat(path);
}
IoResult<platform::FileInfo> FaultyFileSystem::stat(const std::string& path) {
  KESTRUNE_FAULT("stat", path);
  return inner_.stat(path);
}
IoResult<std::unique_ptr<platform::WritableFile>> FaultyFileSystem::open_writable(
    const std::string& path, platform::WriteMode mode) {
  KESTRUNE_FAULT("open_writable", path);
  auto file = inner_.open_writable(path, mode);
  // A real failure to open is handed on as it came; only an opened file gets a wrapper.
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyWritable>(*this, std::move(*file), path);
}
IoResult<std::unique_ptr<platform::ReadableFile>> FaultyFileSystem::open_readable(
    const std::string& path, bool follow_links) {
  KESTRUNE_FAULT("open_readable", path);
  auto file = inner_.open_readable(path, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyReadable>(*this, std::move(*file), path);
}
IoResult<void> FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  // The hook is shown the source alone; a rule matching the destination never fires here.
  KESTRUNE_FAULT("rename", from);
  return inner_.rename(from, to);
}
IoResult<void> FaultyFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  KESTRUNE_FAULT("rename_no_replace", from);
  return inner_.rename_no_replace(from, to);
}
IoResult<void> FaultyFileSystem::link(const std::string& existing, const std::string& new_path) {
  // Unlike a rename, a link is judged by the name it creates, not by the existing file.
  KESTRUNE_FAULT("link", new_path);
  return inner_.link(existing, new_path);
}
IoResult<void> FaultyFileSystem::remove_file(const std::string& path) {
  KESTRUNE_FAULT("remove_file", path);
  return inner_.remove_file(path);
}
IoResult<void> FaultyFileSystem::create_directory(const std::string& path) {
  KESTRUNE_FAULT("create_directory", path);
  return inner_.create_directory(path);
}
IoResult<void> FaultyFileSystem::remove_directory(const std::string& path) {
  KESTRUNE_FAULT("remove_directory", path);
  return inner_.remove_directory(path);
}
IoResult<std::vector<std::string>> FaultyFileSystem::list_directory(const std::string& path) {
  KESTRUNE_FAULT("list_directory", path);
  return inner_.list_directory(path);
}
IoResult<void> FaultyFileSystem::sync_directory(const std::string& path) {
  KESTRUNE_FAULT("sync_directory", path);
  return inner_.sync_directory(path);
}
IoResult<void> FaultyFileSystem::set_read_only(const std::string& path, bool read_only) {
  KESTRUNE_FAULT("set_read_only", path);
  return inner_.set_read_only(path, read_only);
}

#undef KESTRUNE_FAULT

}  // namespace kestrune::testing
