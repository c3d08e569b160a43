/*
 * Ties a staging root to one plan through a journal that must match as a whole. A first write
 * builds the journal and payload directory under a temporary name, then renames the result into
 * place. When the staging root is already there, or appears before the rename, control passes to
 * the check instead. That check rebuilds the expected journal from the layout and compares it with
 * the one on disk, leaving the file as it was.
 */
#include "installation/install_journal.h"

#include "common/text.h"
#include "installation/durable_file.h"
#include "installation/strict_document.h"
#include "platform/directories.h"
#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

// The existing staging root of an earlier run of this plan.
std::expected<void, InstallationError> reuse_staging_root(const InstallationLayout& layout, platform::Env& env) {
  // Checked before anything is made, so the staging root of another plan gains no payload
  // directory.
  if (auto verified = verify_journal(layout, env); !verified) return verified;
  const std::string payload = payload_root(layout);
  if (!env.files().stat(payload) && !platform::create_dir_all(env.files(), payload, platform::Durability::Lazy)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  // Asked again because the first stat only tells that something is there: a plain file at the
  // payload's name is refused here.
  const auto info = env.files().stat(payload);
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
  return InstallationJournal{1, layout.sessionId, text::utf8_lossy(layout.root.path()), layout.planSha256};
}

std::string serialize_install_journal(const InstallationJournal& journal) {
  return json::write(journal).value_or(std::string());
}

std::expected<void, InstallationError> write_install_journal(const InstallationLayout& layout, platform::Env& env) {
  // Anything at this path counts as existing, a plain file too; verify_journal then refuses it
  // with RootInvalid.
  if (env.files().stat(layout.stagingRoot)) return reuse_staging_root(layout, env);

  // The staging root lies beside the installation root, in its parent.
  const auto parent = layout.root.parent();
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  const auto unavailable = std::unexpected(InstallationError::FilesystemUnavailable);
  if (!platform::create_dir_all(env.files(), *parent, platform::Durability::Lazy)) {
    return unavailable;
  }
  const auto name = new_temporary_name();
  if (!name) return unavailable;

  // Assembled under a temporary name: a crash leaves only that directory,
  // which no later step looks at, never a staging root without its journal.
  const std::string assembly = platform::join_path(*parent, *name);
  const std::string journal = platform::join_path(assembly, kJournalName);
  const std::string payload = platform::join_path(assembly, kPayloadName);
  if (!env.files().create_directory(assembly)) return unavailable;
  // Contents go before the assembly directory, which must be empty to be removed. Results are
  // ignored, since the journal or payload may not have been made yet.
  auto discard = [&] {
    (void)env.files().remove_file(journal);
    (void)env.files().remove_directory(payload);
    (void)env.files().remove_directory(assembly);
  };
  bool created = false;
  if (!write_new_file(env.files(), journal, serialize_install_journal(expected_install_journal(layout)), created) ||
      !env.files().create_directory(payload) || !env.files().sync_directory(assembly)) {
    discard();
    return unavailable;
  }
  // Refusing an existing target keeps the staging root of a concurrent run from being replaced.
  if (auto published = rename_no_replace_with_retry(assembly, layout.stagingRoot, env); !published) {
    discard();
    // Another run of this session got there first: its journal decides.
    if (published.error().already_exists()) return reuse_staging_root(layout, env);
    return unavailable;
  }
  // The rename changes an entry of the parent, so the parent is flushed for it to survive a crash.
  // A failure here still leaves a complete staging root, and the next call takes the reuse path.
  if (!env.files().sync_directory(*parent)) return unavailable;
  return {};
}

std::expected<void, InstallationError> verify_journal(const InstallationLayout& layout, platform::Env& env) {
  const auto info = env.files().stat(layout.stagingRoot);
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  const auto journal = read_strict_document<InstallationJournal>(env.files(), install_journal_path(layout),
                                                                 kJournalLimit, /*follow_links=*/false);
  if (!journal || !(*journal == expected_install_journal(layout))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

}  // namespace kestrune::installation
