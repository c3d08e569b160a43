// The command table: every command whose body exists, by exact name.
#include "lib/command_table.h"
#include "lib/first_installation_job.h"
#include "lib/resolve_preflight_commands.h"
#include "lib/saved_installation_commands.h"
#include "lib/transfer_job.h"

namespace kestrune {

std::vector<CommandSpec> downloader_commands() {
  return {
      {"downloader_resolve_download", "",
       [](const CommandContext& c, std::string) { return resolve_download_task(*c.runtime); }},
      {"downloader_start_download", "destination",
       [](const CommandContext& c, std::string destination) {
         auto runtime = c.runtime;
         return run_transfer_job(
             *c.shell, *runtime->env,
             [runtime, destination = std::move(destination)](const ProgressSink& sink) {
               return run_download_transfer(destination, *runtime, sink);
             });
       }},
      {"downloader_installation_state", "",
       [](const CommandContext& c, std::string) { return installation_state_task(*c.runtime); }},
      {"downloader_preflight_installation", "destination",
       [](const CommandContext& c, std::string destination) {
         return preflight_installation_task(destination, *c.runtime);
       }},
      {"downloader_confirm_installation", "",
       [](const CommandContext& c, std::string) { return confirm_installation_task(*c.runtime); }},
  };
}

}  // namespace kestrune
