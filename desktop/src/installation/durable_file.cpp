/*
 * Replaces files by writing or copying to a temporary name and renaming, and repeats renames and
 * directory removals that may succeed a moment later. write_json_once serializes and calls
 * write_file_once, which goes through write_new_file, rename_with_retry and a directory flush. A
 * copy runs as begin_copy_beside, finish_copy, rename and directory flush, with a PendingCopy
 * carrying the open file, its name and the expected size between steps. The order is what makes
 * this hold after a crash: bytes are flushed before the rename, the directory after it.
 */
#include "installation/durable_file.h"

#include <cerrno>

#include "common/text.h"
#include "common/uuid.h"
#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

constexpr int kAttempts = 11;
constexpr std::chrono::milliseconds kPauseBetweenAttempts{150};
constexpr std::string_view kTemporaryPrefix = ".kestrune-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// new_temporary_name reports failure without an error of its own, so begin_copy_beside takes this
// one to return.
platform::IoError no_random_name() { return platform::IoError{EAGAIN, "no random name for a temporary file"}; }

// Runs `attempt` until it succeeds, `stop` says a failure is final, or the
// attempts are used up, pausing between attempts; returns the last result.
template <typename Attempt, typename Stop>
platform::IoResult<void> with_retries(platform::Env& env, Attempt attempt, Stop stop) {
  platform::IoResult<void> result;
  for (int i = 1; i <= kAttempts; ++i) {
    result = attempt();
    if (result || stop(result.error())) return result;
    // No pause follows the last attempt, since nothing would be tried after it.
    if (i < kAttempts) env.pause(kPauseBetweenAttempts);
  }
  return result;
}

}  // namespace

void log_rename_failure(const std::string& from, const std::string& to, const platform::IoError& error,
                        platform::Env& env) {
  // Quoting escapes line breaks and quotes inside a path, so an odd file name cannot split or blur
  // the line.
  env.diagnostic("rename_with_retry failed: from=" + text::quote_for_diagnostic(from) +
                 " to=" + text::quote_for_diagnostic(to) + " error=" + platform::describe(error));
}

platform::IoResult<void> write_new_file(platform::FileSystem& fs, const std::string& path, std::string_view bytes,
                                        bool& created) {
  created = false;
  auto file = fs.open_writable(path, platform::WriteMode::CreateNew);
  if (!file) return std::unexpected(std::move(file.error()));
  // Set only after the open succeeded. If the name was already taken, `created` stays false and
  // the caller does not remove somebody else's file.
  created = true;
  platform::IoResult<void> result = (*file)->append(bytes);
  if (result) result = (*file)->sync();
  // The file is closed even after a failed append or sync, but a close error is reported only if
  // nothing failed earlier, so the first cause reaches the caller.
  auto closed = (*file)->close();
  if (result && !closed) result = std::unexpected(std::move(closed.error()));
  return result;
}

std::optional<std::string> new_temporary_name() {
  auto id = uuid::new_v4();
  if (!id) return std::nullopt;
  return std::string(kTemporaryPrefix) + *id + std::string(kTemporarySuffix);
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  // The lengths cannot underflow: the prefix ends in '-', which does not occur in the suffix, so a
  // name that passes both checks holds them without overlap. ".kestrune-.tmp" gives an empty id,
  // rejected by the length check below.
  const std::string_view id = name.substr(kTemporaryPrefix.size(),
                                          name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  if (id.size() != 36 || !uuid::is_v4_text(id)) return false;
  // new_temporary_name produces lower-case ids, so an upper-case spelling was not made here and
  // must not be taken for one of ours.
  for (const char c : id) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

std::expected<void, InstallationError> write_file_once(const std::string& target, std::string_view bytes,
                                                       platform::Env& env) {
  const auto parent = platform::parent_path(target);
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  const auto name = new_temporary_name();
  if (!name) return std::unexpected(InstallationError::FilesystemUnavailable);
  // The temporary file shares the target's directory so that the rename stays within one directory
  // and needs a single directory flush.
  const std::string temporary = platform::join_path(*parent, *name);

  bool created = false;
  if (!write_new_file(env.files(), temporary, bytes, created)) {
    if (created) (void)env.files().remove_file(temporary);
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  if (auto renamed = rename_with_retry(temporary, target, env); !renamed) {
    (void)env.files().remove_file(temporary);
    return std::unexpected(renamed.error());
  }
  // The rename is durable only once the directory entry is on disk.
  if (!env.files().sync_directory(parent->empty() ? "." : *parent)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  return {};
}

std::expected<void, InstallationError> write_json_once(const std::string& target, const InstalledManifest& manifest,
                                                       platform::Env& env) {
  const auto json = serialize_installed_manifest(manifest);
  // A manifest that cannot be serialized fails before any file is touched.
  if (!json) return std::unexpected(InstallationError::FilesystemUnavailable);
  return write_file_once(target, *json, env);
}

platform::IoResult<void> rename_with_retry_quietly(const std::string& from, const std::string& to,
                                                   platform::Env& env) {
  return with_retries(
      env, [&] { return env.files().rename(from, to); }, [](const platform::IoError& e) { return !e.transient(); });
}

std::expected<void, InstallationError> rename_with_retry(const std::string& from, const std::string& to,
                                                         platform::Env& env) {
  auto result = rename_with_retry_quietly(from, to, env);
  if (!result) {
    log_rename_failure(from, to, result.error(), env);
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  return {};
}

platform::IoResult<void> rename_no_replace_with_retry(const std::string& from, const std::string& to,
                                                      platform::Env& env) {
  auto result = with_retries(
      env, [&] { return env.files().rename_no_replace(from, to); },
      [](const platform::IoError& e) { return !e.transient(); });
  if (!result && !result.error().already_exists()) {
    log_rename_failure(from, to, result.error(), env);
  }
  return result;
}

void remove_dir_with_retry(const std::string& path, platform::Env& env) {
  // The stop test never ends the loop, so a directory that is not empty is also tried eleven times
  // before the line is written.
  auto result = with_retries(
      env, [&] { return env.files().remove_directory(path); }, [](const platform::IoError&) { return false; });
  if (!result) {
    env.diagnostic("remove_dir_with_retry failed: path=" + text::quote_for_diagnostic(path) +
                   " error=" + platform::describe(result.error()));
  }
}

platform::IoResult<void> begin_copy_beside(platform::FileSystem& fs, const std::string& from, const std::string& to,
                                           PendingCopy& copy) {
  copy.from = from;
  const auto parent = platform::parent_path(to);
  if (!parent) return std::unexpected(platform::IoError{EINVAL, "no parent directory: " + to});
  const auto name = new_temporary_name();
  if (!name) return std::unexpected(no_random_name());

  auto source = fs.open_readable(from, /*follow_links=*/false);
  if (!source) return std::unexpected(std::move(source.error()));
  // Kind and size are asked of the opened file, not of the path, so they describe the very file
  // that is copied even if the path is replaced meanwhile.
  auto source_info = (*source)->info();
  if (!source_info) return std::unexpected(std::move(source_info.error()));
  if (source_info->kind != platform::FileKind::Regular) {
    return std::unexpected(platform::IoError{EINVAL, "not a regular file: " + from});
  }
  copy.size = source_info->size;

  const std::string temporary = platform::join_path(*parent, *name);
  auto out = fs.open_writable(temporary, platform::WriteMode::CreateNew);
  if (!out) return std::unexpected(std::move(out.error()));
  // Recorded only once the file exists: an empty `temporary` tells the caller that there is
  // nothing to remove.
  copy.temporary = temporary;
  copy.file = std::move(*out);
  return (*source)->copy_to(*copy.file);
}

platform::IoResult<void> finish_copy(platform::FileSystem& fs, PendingCopy& copy) {
  auto synced = copy.file->sync();
  // Sync and close both run and the handle is dropped before either result is looked at, so no
  // failure leaves the file open. A sync error takes precedence over a close error.
  auto closed = copy.file->close();
  copy.file.reset();
  if (!synced) return synced;
  if (!closed) return closed;
  const auto written = fs.lstat(copy.temporary);
  if (!written) return std::unexpected(std::move(written.error()));
  // Catches a source that grew or shrank during the copy: opened at 100 bytes and cut to 60 before
  // being read, it leaves a 60-byte file and gives EIO instead of being renamed into place.
  if (written->size != copy.size) {
    return std::unexpected(platform::IoError{EIO, "file changed while copied: " + copy.from});
  }
  return {};
}

platform::IoResult<void> copy_file_atomically(platform::FileSystem& fs, const std::string& from,
                                              const std::string& to) {
  PendingCopy copy;
  auto result = begin_copy_beside(fs, from, to, copy);
  if (result) result = finish_copy(fs, copy);
  // This is a single rename without retries, unlike the one in write_file_once.
  if (result) result = fs.rename(copy.temporary, to);
  if (!result) {
    // When begin_copy_beside fails during the copy, the file is still open; it is released before
    // its name is removed.
    copy.file.reset();
    if (!copy.temporary.empty()) (void)fs.remove_file(copy.temporary);
    return result;
  }
  const auto parent = platform::parent_path(to);  // there: the copy was made beside `to`
  return fs.sync_directory(parent->empty() ? "." : *parent);
}

}  // namespace kestrune::installation
