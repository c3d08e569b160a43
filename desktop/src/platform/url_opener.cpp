#include "platform/url_opener.h"

#include <gio/gio.h>

namespace kestrune::platform {

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::string("no program could be started to open the address"));
}

}  // namespace kestrune::platform
