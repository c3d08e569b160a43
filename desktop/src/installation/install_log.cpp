/*
 * Sends a message to the diagnostic sink with a prefix, then appends it, without the prefix but
 * with a newline, to a log in up to three directories. Each copy is opened, written and closed
 * separately with its result dropped, so one failure does not stop the next.
 */
#include "installation/install_log.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/path_components.h"

namespace kestrune::installation {
namespace {

void append_line(platform::FileSystem& fs, const std::string& directory, std::string_view line) {
  auto file = fs.open_writable(platform::join_path(directory, kInstallLogName), platform::WriteMode::Append);
  if (!file) return;
  (void)(*file)->append(line);
  (void)(*file)->close();
}

}  // namespace

void install_log(const InstallationLayout& layout, std::string_view message, platform::Env& env) {
  std::string diagnostic_line = "[KESTRUNE_DEBUG] ";
  diagnostic_line += message;
  env.diagnostic(diagnostic_line);

  std::string line(message);
  line += '\n';
  std::vector<std::string> directories;
  if (auto dir = env.user_temp_directory()) directories.push_back(std::move(*dir));
  // Left out while the final root does not exist.
  if (env.files().stat(layout.root.path())) directories.push_back(layout.root.path());
  if (auto parent = layout.root.parent()) directories.push_back(*parent);
  for (const std::string& dir : directories) append_line(env.files(), dir, line);
}

}  // namespace kestrune::installation
