/*
 * Pins the context that build_app_context assembles and the policy text that
 * content_security_policy derives from it. Each test builds its own context from the embedded page
 * and icon, so the generated table is exercised along with the literals. A change to the identity,
 * the window defaults or a policy source has to be made here too.
 */
#include "window/app_context.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune::window {
namespace {

TEST(AppContext, HoldsTheProgramsFixedValues) {
  const AppContext context = build_app_context(embedded_assets(), embedded_window_icon());
  EXPECT_EQ(context.product_name, "Kestrune Downloader");
  EXPECT_EQ(context.version, "1.0.0-rc.1");
  EXPECT_EQ(context.identifier, "com.kestrune.downloader");
  EXPECT_EQ(context.bundle_icon, "icons/icon.ico");
  // The build, package and window values are their structs' member defaults; build_app_context
  // assigns none of them.
  EXPECT_EQ(context.build.dev_url, "http://127.0.0.1:1421");
  EXPECT_EQ(context.build.frontend_dist, "../dist");
  EXPECT_EQ(context.package.name, "Kestrune Downloader");
  EXPECT_EQ(context.package.version, "1.0.0-rc.1");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Kestrune Downloader desktop backend");
  EXPECT_EQ(context.package.package_name, "kestrune-downloader");
  // Four bytes a pixel: 48 * 48 * 4 = 9216.
  EXPECT_EQ(context.window_icon_rgba.size(), 48u * 48u * 4u);
  EXPECT_EQ(context.assets, &embedded_assets());

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& w = context.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Kestrune Downloader");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1080, 720));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(860, 620));
  EXPECT_FALSE(w.developer_tools);
  EXPECT_FALSE(w.centered);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible &&
              w.focused && w.file_drop_handled);
}

TEST(AppContext, ThePolicyLetsThePageLoadOnlyItselfAndTheWebFonts) {
  const AppContext context = build_app_context(embedded_assets(), embedded_window_icon());
  // at(0) throws when the page has no hash, which fails the test; a second hash would break the
  // exact match below.
  const std::string hash(embedded_assets().hashes_for("/index.html").at(0));
  const std::string fonts = KESTRUNE_WEB_FONT_FILE_ORIGIN;
  const std::string styles = KESTRUNE_WEB_FONT_STYLESHEET_ORIGIN;
  // Directives come out sorted by name, since the policy is a std::map.
  EXPECT_EQ(content_security_policy(context, "/index.html"),
            "base-uri 'none'; connect-src 'self'; default-src 'self'; font-src 'self' data: " + fonts +
                "; form-action 'none'; frame-src 'none'; img-src 'self' data: blob:; object-src 'none'; "
                "script-src 'self' " +
                hash + "; style-src 'self' 'unsafe-inline' " + styles);
  // Nothing in the policy admits another script, frame, object or form.
  for (const auto& directive : {"script-src", "frame-src", "object-src", "form-action", "base-uri"}) {
    // This reads the map, not the text: the script hash is added only to the text, so it does not
    // turn up here.
    for (const auto& source : context.security_policy.at(directive)) {
      EXPECT_TRUE(source == "'self'" || source == "'none'") << directive << " " << source;
    }
  }
}

}  // namespace
}  // namespace kestrune::window
