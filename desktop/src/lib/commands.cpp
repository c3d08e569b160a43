// The command table: every command whose body exists, by exact name.
#include "lib/command_table.h"
#include "lib/saved_installation_commands.h"

namespace kestrune {

std::vector<CommandSpec> downloader_commands() {
  return {
      {"downloader_installation_state", "",
       [](const CommandContext& c, std::string) { return installation_state_task(*c.runtime); }},
  };
}

}  // namespace kestrune
