#include "window/app_context.h"

#ifndef KESTRUNE_WEB_FONT_STYLESHEET_ORIGIN
#error "the web-font origins come from web-fonts.json through the build"
#endif

namespace kestrune::window {

AppContext build_app_context(const AssetTable& assets, std::span<const unsigned char> window_icon_rgba) {
  AppContext context;
  context.product_name = "Kestrune Downloader";
  context.version = "1.0.0-rc.1";
  context.identifier = "com.kestrune.downloader";
  context.windows.emplace_back();
  // The page talks to the program through the window's message handler, not
  // over the network, and its own files are 'self': the policy needs no
  // origin of the program besides 'self'.
  context.security_policy = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:", KESTRUNE_WEB_FONT_FILE_ORIGIN}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", KESTRUNE_WEB_FONT_STYLESHEET_ORIGIN}},
  };
  context.bundle_icon = "icons/icon.ico";
  context.window_icon_rgba = window_icon_rgba;
  context.assets = &assets;
  return context;
}

std::string content_security_policy(const AppContext& context, std::string_view page) {
  std::string policy;
  for (const auto& [directive, sources] : context.security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    for (const auto& source : sources) policy += " " + source;
    if (directive == "script-src" && context.assets != nullptr) {
      for (const auto hash : context.assets->hashes_for(page)) {
        policy += ' ';
        policy += hash;
      }
    }
  }
  return policy;
}

}  // namespace kestrune::window
