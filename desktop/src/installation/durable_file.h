// File operations that survive a crash or a power cut at any point and put up
// with files that other programs hold open for a moment: a document or copy
// is written under a temporary name, flushed and only then renamed into
// place; renames and directory removals are retried after short pauses.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "platform/file_system.h"

namespace kestrune::installation {

// ".kestrune-" + a fresh random version-4 UUID (lower case) + ".tmp"; none
// when the system's random generator fails.
std::optional<std::string> new_temporary_name();
// A name of that form.
bool is_temporary_name(std::string_view name);

// Creates `path` (never over an existing file), writes all bytes and flushes
// them to the disk. `created` tells whether a file was made that a caller
// should remove after a failure.
platform::IoResult<void> write_new_file(platform::FileSystem& fs, const std::string& path, std::string_view bytes,
                                        bool& created);

// Writes `bytes` to `target` atomically: a temporary file beside the target,
// created new, written in full and flushed, then renamed onto the target with
// rename_with_retry and the directory flushed. The target either keeps its
// old content or holds the new bytes whole. A target without a parent is
// RootInvalid; every other failure FilesystemUnavailable, with the temporary
// file removed.
std::expected<void, InstallationError> write_file_once(const std::string& target, std::string_view bytes,
                                                       platform::Env& env);

// write_file_once with the document's compact JSON.
std::expected<void, InstallationError> write_json_once(const std::string& target, const InstalledManifest& manifest,
                                                       platform::Env& env);

// A replacing rename. A failure that a moment can cure (a busy or locked
// file) is tried again after 150 ms, up to 11 attempts in all; any other
// failure (a missing source, another volume, a refusal) ends it at once.
// Returns the last error and writes no line: the caller decides whether the
// failure is one.
platform::IoResult<void> rename_with_retry_quietly(const std::string& from, const std::string& to,
                                                   platform::Env& env);

// rename_with_retry_quietly; its failure writes "rename_with_retry failed:
// ..." and gives FilesystemUnavailable.
std::expected<void, InstallationError> rename_with_retry(const std::string& from, const std::string& to,
                                                         platform::Env& env);

// The line rename_with_retry writes for a failed rename.
void log_rename_failure(const std::string& from, const std::string& to, const platform::IoError& error,
                        platform::Env& env);

// The same retries for a rename that never replaces its target: an existing
// target ends the attempts at once with that error (already_exists()), and
// no line is written for it.
platform::IoResult<void> rename_no_replace_with_retry(const std::string& from, const std::string& to,
                                                      platform::Env& env);

// Removes an empty directory, tried up to 11 times with 150 ms between
// attempts; the last failure only writes "remove_dir_with_retry failed: ...".
void remove_dir_with_retry(const std::string& path, platform::Env& env);

// Copies a regular file (a link at `from` is not followed) to a temporary
// file beside `to`, flushes it and renames it onto `to`, so `to` never holds
// a partial copy. The copy is a file of its own, sharing the original's
// blocks where the file system clones files. The temporary file is removed
// on failure.
platform::IoResult<void> copy_file_atomically(platform::FileSystem& fs, const std::string& from,
                                              const std::string& to);

// The two halves of that copy, for callers that flush many copies side by
// side before they rename them: the bytes of `from` written under a fresh
// temporary name beside `to`, still open, and then that file flushed,
// closed and found of the original's length. Either half that fails leaves
// `temporary` (once set) for the caller to remove.
struct PendingCopy {
  std::string from;
  std::string temporary{};  // once created
  std::unique_ptr<platform::WritableFile> file{};
  std::uint64_t size = 0;  // of `from`, as opened
};
platform::IoResult<void> begin_copy_beside(platform::FileSystem& fs, const std::string& from, const std::string& to,
                                           PendingCopy& copy);
platform::IoResult<void> finish_copy(platform::FileSystem& fs, PendingCopy& copy);

}  // namespace kestrune::installation
