// The application context the window is built from: the program's identity,
// its one window, the page's content security policy, the build settings,
// the icons and the embedded page. Fixed at build time; nothing at run time
// changes it.
//
// The page is given exactly what it uses and no more: the command table,
// the one event stream and a folder chooser (see window_bridge.h). It gets
// no way to open URLs, reveal files or show other dialogs.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "window/asset_table.h"

namespace kestrune::window {

// The scheme and origin the page is served from, and its address.
inline constexpr std::string_view kAppScheme = "kestrune";
inline constexpr std::string_view kAppOrigin = "kestrune://app";
inline constexpr std::string_view kAppPageUrl = "kestrune://app/index.html";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Kestrune Downloader";
  int width = 1080;
  int height = 720;
  int min_width = 860;
  int min_height = 620;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool developer_tools = false;
  bool file_drop_handled = true;
};

struct BuildSettings {
  std::string dev_url = "http://127.0.0.1:1421";
  std::string frontend_dist = "../dist";
};

struct PackageInfo {
  std::string name = "Kestrune Downloader";
  std::string version = "1.0.0-rc.1";
  std::string authors;
  std::string description = "Kestrune Downloader desktop backend";
  std::string package_name = "kestrune-downloader";
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Directive name -> source list; the order of directives carries no meaning.
  std::map<std::string, std::vector<std::string>> security_policy;
  BuildSettings build;
  std::string bundle_icon;
  PackageInfo package;
  std::span<const unsigned char> window_icon_rgba;  // 48 x 48
  const AssetTable* assets = nullptr;
};

// Assembles the context; runs once, on the start-up thread.
AppContext build_app_context(const AssetTable& assets, std::span<const unsigned char> window_icon_rgba);

// The policy text for one page of the table: every directive, with the
// table's script hashes for that page added to "script-src".
std::string content_security_policy(const AppContext& context, std::string_view page);

}  // namespace kestrune::window
