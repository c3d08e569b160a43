#include "platform/url_opener.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <optional>

namespace kestrune::platform {
namespace {

// GIO is loaded the first time an address is opened, not with the program:
// the commands that never open one (all but the page's links) do not map
// GLib and the libraries under it, nor run their start-up code. Its ABI
// name is the one its 2.x series has always had.
constexpr const char* kGioLibrary = "libgio-2.0.so.0";

struct Gio {
  decltype(&g_app_info_launch_default_for_uri) launch_default_for_uri = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

template <typename Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

// Loaded once and kept for the life of the process.
const Gio* gio() {
  static const std::optional<Gio> loaded = []() -> std::optional<Gio> {
    void* library = dlopen(kGioLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Gio g{symbol<decltype(Gio::launch_default_for_uri)>(library, "g_app_info_launch_default_for_uri"),
          symbol<decltype(Gio::error_free)>(library, "g_error_free")};
    if (g.launch_default_for_uri == nullptr || g.error_free == nullptr) return std::nullopt;
    return g;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  if (const Gio* g = gio()) {
    GError* error = nullptr;
    if (g->launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    if (error != nullptr) g->error_free(error);
  }
  return std::unexpected(std::string("no program could be started to open the address"));
}

}  // namespace kestrune::platform
