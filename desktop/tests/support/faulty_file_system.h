// The real disk with failures injected by the test: a hook sees every
// operation (its name and path) and may fail it with an errno value, or
// hold it until something else has happened. Never needs a permission
// change, so it works when the tests run as root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kestrune::testing {

class FaultyFileSystem final : public platform::FileSystem {
 public:
  // op: "lstat", "stat", "open_writable", "open_readable", "append", "sync",
  // "close", "read", "rename", "rename_no_replace", "link", "remove_file",
  // "create_directory", "remove_directory", "list_directory",
  // "sync_directory", "set_read_only". Returns an errno to fail the call.
  using Hook = std::function<std::optional<int>(std::string_view op, const std::string& path)>;

  explicit FaultyFileSystem(platform::FileSystem& inner = platform::posix_file_system())
      : inner_(inner) {}
  void set_hook(Hook hook) { hook_ = std::move(hook); }

  platform::IoResult<platform::FileInfo> lstat(const std::string& path) override;
  platform::IoResult<platform::FileInfo> stat(const std::string& path) override;
  platform::IoResult<std::unique_ptr<platform::WritableFile>> open_writable(
      const std::string& path, platform::WriteMode mode) override;
  platform::IoResult<std::unique_ptr<platform::ReadableFile>> open_readable(const std::string& path,
                                                                            bool follow_links) override;
  platform::IoResult<void> rename(const std::string& from, const std::string& to) override;
  platform::IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override;
  platform::IoResult<void> link(const std::string& existing, const std::string& new_path) override;
  platform::IoResult<void> remove_file(const std::string& path) override;
  platform::IoResult<void> create_directory(const std::string& path) override;
  platform::IoResult<void> remove_directory(const std::string& path) override;
  platform::IoResult<std::vector<std::string>> list_directory(const std::string& path) override;
  platform::IoResult<void> sync_directory(const std::string& path) override;
  platform::IoResult<void> set_read_only(const std::string& path, bool read_only) override;

  // The hook's verdict for one call (public for the wrapped files).
  std::optional<platform::IoError> check(std::string_view op, const std::string& path) const;

 private:
  platform::FileSystem& inner_;
  Hook hook_;
};

}  // namespace kestrune::testing
