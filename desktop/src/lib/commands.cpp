// The command table: every command whose body exists, by exact name.
#include "lib/change_commands.h"
#include "lib/command_table.h"
#include "lib/first_installation_job.h"
#include "lib/resolve_preflight_commands.h"
#include "lib/saved_installation_commands.h"
#include "lib/transfer_job.h"
#include "lib/update_check_commands.h"
#include "lib/update_preparation_job.h"

namespace kestrune::lib {
namespace {

// A preparation job of one flavour, on a thread of its own.
CommandResult prepare(const CommandContext& c, update::ChangeKind kind) {
  // The job's closure holds its own reference to the runtime, so the runtime lives at least as
  // long as the closure does, whatever becomes of the context.
  auto runtime = c.runtime;
  return run_transfer_job(*c.host, *runtime->env, [runtime, kind](const download_engine::ProgressSink& sink) {
    return run_change_preparation(kind, *runtime, sink);
  });
}

}  // namespace

// Each entry pairs a name with the one key its argument is taken by; where the key is empty the
// body ignores its string. Most bodies call their task directly and return its result, while the
// start and the two preparations go through run_transfer_job, which hands them a progress sink.
// Names and keys are matched by exact, case-sensitive text, so renaming either breaks callers that
// send the old one.
std::vector<CommandSpec> downloader_commands() {
  return {
      {"downloader_resolve_download", "",
       [](const CommandContext& c, std::string) { return resolve_download_task(*c.runtime); }},
      {"downloader_start_download", "destination",
       [](const CommandContext& c, std::string destination) {
         auto runtime = c.runtime;
         // The closure owns both the runtime reference and the destination text, since
         // run_download_transfer takes the two by reference.
         return run_transfer_job(
             *c.host, *runtime->env,
             [runtime, destination = std::move(destination)](const download_engine::ProgressSink& sink) {
               // Objects left unverified, or a store that cannot confirm the completion, give a
               // progress result with its status and not an error, so an "ok" answer does not by
               // itself mean a finished installation.
               return run_download_transfer(destination, *runtime, sink);
             });
       }},
      {"downloader_installation_state", "",
       [](const CommandContext& c, std::string) { return installation_state_task(*c.runtime); }},
      {"downloader_preflight_installation", "destination",
       [](const CommandContext& c, std::string destination) {
         // An empty destination is still a text to the argument check, so the task receives it as
         // it is.
         return preflight_installation_task(destination, *c.runtime);
       }},
      {"downloader_confirm_installation", "",
       [](const CommandContext& c, std::string) { return confirm_installation_task(*c.runtime); }},
      {"downloader_rebind_installation", "destination",
       [](const CommandContext& c, std::string destination) {
         return rebind_installation_task(destination, *c.runtime);
       }},
      {"downloader_check_update", "",
       [](const CommandContext& c, std::string) { return check_update_task(*c.runtime); }},
      {"downloader_check_upgrade", "",
       [](const CommandContext& c, std::string) { return check_upgrade_task(*c.runtime); }},
      {"downloader_prepare_update", "",
       [](const CommandContext& c, std::string) { return prepare(c, update::ChangeKind::Update); }},
      {"downloader_prepare_upgrade", "",
       [](const CommandContext& c, std::string) { return prepare(c, update::ChangeKind::Upgrade); }},
      {"downloader_list_upgrade_offers", "",
       [](const CommandContext& c, std::string) { return list_upgrade_offers_task(*c.runtime); }},
      {"downloader_open_upgrade_checkout", "offerId",
       [](const CommandContext& c, std::string offerId) {
         // The one direct task that is given the host as well as the runtime.
         return open_upgrade_checkout_task(offerId, *c.runtime, *c.host);
       }},
      {"downloader_apply_update", "sessionId",
       [](const CommandContext& c, std::string sessionId) { return apply_update_task(sessionId, *c.runtime); }},
      {"downloader_apply_upgrade", "sessionId",
       [](const CommandContext& c, std::string sessionId) { return apply_upgrade_task(sessionId, *c.runtime); }},
      {"downloader_rollback_update", "sessionId",
       [](const CommandContext& c, std::string sessionId) { return rollback_update_task(sessionId, *c.runtime); }},
      {"downloader_rollback_upgrade", "sessionId",
       [](const CommandContext& c, std::string sessionId) { return rollback_upgrade_task(sessionId, *c.runtime); }},
  };
}

}  // namespace kestrune::lib
