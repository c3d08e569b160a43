#include "installation/install_journal.h"

#include "common/text.h"
#include "installation/durable_file.h"
#include "installation/strict_document.h"
#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

// The existing staging root of an earlier run of this plan.
std::expected<void, InstallationError> reuse_staging_root(const InstallationLayout& layout,
                                                          const InstallIo& io) {
  if (auto verified = verify_journal(layout, io); !verified) return verified;
  const std::string payload = payload_root(layout);
  if (!io.fs->stat(payload) && !create_directories(*io.fs, payload)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  const auto info = io.fs->stat(payload);
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  return {};
}

}  // namespace

std::string install_journal_path(const InstallationLayout& layout) {
  return platform::join_path(layout.stagingRoot, kJournalName);
}

InstallationJournal expected_install_journal(const InstallationLayout& layout) {
  return InstallationJournal{1, layout.sessionId, text::utf8_lossy(layout.finalRoot),
                             layout.planSha256};
}

std::string serialize_install_journal(const InstallationJournal& journal) {
  return json::write(journal).value_or(std::string());
}

std::expected<void, InstallationError> write_install_journal(const InstallationLayout& layout,
                                                             const InstallIo& io) {
  if (io.fs->stat(layout.stagingRoot)) return reuse_staging_root(layout, io);

  const auto parent = platform::parent_path(layout.stagingRoot);
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  const auto unavailable = std::unexpected(InstallationError::FilesystemUnavailable);
  if (!create_directories(*io.fs, *parent)) return unavailable;
  const auto name = new_temporary_name();
  if (!name) return unavailable;

  // Assembled under a temporary name: a crash leaves only that directory,
  // which no later step looks at, never a staging root without its journal.
  const std::string assembly = platform::join_path(*parent, *name);
  const std::string journal = platform::join_path(assembly, kJournalName);
  const std::string payload = platform::join_path(assembly, kPayloadName);
  if (!io.fs->create_directory(assembly)) return unavailable;
  auto discard = [&] {
    (void)io.fs->remove_file(journal);
    (void)io.fs->remove_directory(payload);
    (void)io.fs->remove_directory(assembly);
  };
  bool created = false;
  if (!write_new_file(*io.fs, journal, serialize_install_journal(expected_install_journal(layout)),
                      created) ||
      !io.fs->create_directory(payload) || !io.fs->sync_directory(assembly)) {
    discard();
    return unavailable;
  }
  if (auto published = rename_no_replace_with_retry(assembly, layout.stagingRoot, io);
      !published) {
    discard();
    // Another run of this session got there first: its journal decides.
    if (published.error().already_exists()) return reuse_staging_root(layout, io);
    return unavailable;
  }
  if (!io.fs->sync_directory(*parent)) return unavailable;
  return {};
}

std::expected<void, InstallationError> verify_journal(const InstallationLayout& layout,
                                                      const InstallIo& io) {
  const auto info = io.fs->stat(layout.stagingRoot);
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  const auto journal =
      read_strict_document<InstallationJournal>(*io.fs, install_journal_path(layout), kJournalLimit);
  if (!journal || !(*journal == expected_install_journal(layout))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

}  // namespace kestrune::installation
