// The real desktop program in a real X server (Xvfb), driven from inside by
// the probe module (window_probe.cpp): the page as rendered, the window's
// geometry, the page's policy refusing an injected inline script, requests
// answered through the bridge, the focus a Tab press shows and, against the
// fake store, an installation whose progress events all reach the page
// before its answer, and the saved installation's card the program shows
// when it starts again.
//
// WebKit's sandbox cannot start for root, which CI runs as: this test, and
// only this test, turns it off. Deadlines only keep a broken run from
// hanging; nothing here depends on how long anything takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::deadline_in;

constexpr auto kPatience = std::chrono::seconds(300);

std::string read_file(const fs::path& path) { return testing::read_text_file(path.string()); }

// An X server of its own on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (!fs::exists(xvfb)) throw std::runtime_error("Xvfb is missing: scripts/setup.sh installs the xvfb package");
    ChildProcess::Options options;
    options.argv = {xvfb, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    options.environment = std::map<std::string, std::string>{};
    auto started = ChildProcess::start(options);
    if (!started) throw std::runtime_error("Xvfb did not start: " + started.error());
    process_.emplace(std::move(*started));
    // Xvfb writes the display number once it accepts connections.
    auto number = process_->read_line(deadline_in(kPatience));
    if (!number) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + *number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<ChildProcess> process_;
  std::string display_;
};

class RealWindow : public ::testing::Test {
 protected:
  // Runs the program until the probe closes its window; returns its report.
  json run_window(const std::string& program, const std::vector<std::string>& arguments,
                  std::map<std::string, std::string> environment) {
    VirtualDisplay display;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    for (const auto& [name, value] : testing::sanitizer_environment()) environment[name] = value;
    // GTK and WebKit keep caches for the life of the process, which the leak
    // checker would report as ours.
    environment["ASAN_OPTIONS"] = environment["ASAN_OPTIONS"] + (environment["ASAN_OPTIONS"].empty() ? "" : ":") +
                                  "detect_leaks=0";
    environment["UBSAN_OPTIONS"] = environment["UBSAN_OPTIONS"] +
                                   (environment["UBSAN_OPTIONS"].empty() ? "" : ":") +
                                   "suppressions=" KESTRUNE_WINDOW_UBSAN_SUPPRESSIONS;
    environment["DISPLAY"] = display.display();
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / "config").string();
    environment["XDG_CACHE_HOME"] = (home / "cache").string();
    environment["XDG_DATA_HOME"] = (home / "data").string();
    environment["XDG_RUNTIME_DIR"] = (tmp / "runtime").string();
    fs::create_directories(tmp / "runtime");
    fs::permissions(tmp / "runtime", fs::perms::owner_all);
    if (!environment.contains("LOCALAPPDATA")) environment["LOCALAPPDATA"] = (tmp / "data").string();
    if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
    environment["GTK_MODULES"] = KESTRUNE_WINDOW_PROBE;
    environment["KESTRUNE_WINDOW_PROBE_REPORT"] = report_path().string();
    environment["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    environment["NO_AT_BRIDGE"] = "1";

    ChildProcess::Options options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = std::move(environment);
    options.stderr_path = (tmp / "window.log").string();
    auto window = ChildProcess::start(options);
    if (!window) throw std::runtime_error("the program did not start: " + window.error());
    const auto code = window->wait(deadline_in(kPatience));
    EXPECT_EQ(code, 0) << "the program's log:\n" << read_file(tmp / "window.log");
    if (!fs::exists(report_path())) {
      ADD_FAILURE() << "no report; the program's log:\n" << read_file(tmp / "window.log");
      return json::object();
    }
    return json::parse(read_file(report_path()));
  }

  fs::path report_path() const { return tmp / "report.json"; }

  // Keeps the report's screenshot in the build directory for a person to
  // look at.
  static void keep_screenshot(const json& shot, const std::string& name) {
    const fs::path kept = fs::path(KESTRUNE_BINARY_DIR) / "window-test" / name;
    fs::create_directories(kept.parent_path());
    fs::copy_file(shot["path"].get<std::string>(), kept, fs::copy_options::overwrite_existing);
    std::cout << "screenshot: " << kept.string() << '\n';
  }

  testing::TempDir tmp;
};

TEST_F(RealWindow, ShowsThePageUnderItsPolicyAndAnswersThroughTheBridge) {
  json report = run_window(KESTRUNE_WINDOW_PROGRAM, {}, {});
  ASSERT_FALSE(report.contains("gaveUp")) << report.dump(2);

  // The window as configured, and a page that was drawn: not one colour.
  EXPECT_EQ(report["title"], "Kestrune Downloader");
  EXPECT_EQ(report["initialSize"], (json{{"width", 1080}, {"height", 720}}));
  EXPECT_EQ(report["shrunkSize"], (json{{"width", 860}, {"height", 620}})) << "the minimum size holds";
  EXPECT_EQ(report["grownSize"], (json{{"width", 1400}, {"height", 900}})) << "it grows freely";
  ASSERT_TRUE(report["screenshot"].is_object()) << report.dump(2);
  EXPECT_EQ(report["screenshot"]["width"], 1080);
  EXPECT_GT(report["screenshot"]["colours"].get<int>(), 1) << "a blank window";
  keep_screenshot(report["screenshot"], "page.png");

  json& page = report["page"];
  ASSERT_TRUE(page.is_object()) << report.dump(2);
  EXPECT_EQ(page["url"], "kestrune://app/index.html");
  EXPECT_EQ(page["title"], "Kestrune Downloader · Ecosistema Oficial");
  EXPECT_GT(page["rootChildren"].get<int>(), 0) << "the page's script ran and drew its view";
  // The icons are drawn from the page itself, with no network.
  EXPECT_GE(page["iconSpans"].get<int>(), 10) << "the rail, the trust list and the frame's icons";
  EXPECT_EQ(page["iconOutlines"], page["iconSpans"]) << "an icon without an outline is an empty tile";

  // The policy arrives as a header, not as a tag in the page, and WebKit
  // enforces it: the injected inline script never ran.
  EXPECT_FALSE(page["policyMeta"]);
  EXPECT_FALSE(page["inlineScriptRan"]);
  EXPECT_EQ(page["inlineScriptViolation"],
            (json{{"directive", "script-src-elem"}, {"blockedURI", "inline"}, {"disposition", "enforce"}}));

  // The bridge: a command answered, everything else refused once each.
  EXPECT_EQ(page["installationState"], R"({"ok":null})");
  EXPECT_EQ(page["unknownCommand"], R"({"error":"Command plugin:opener|open_url not found"})");
  EXPECT_EQ(page["otherRequest"], R"({"error":"request has an unknown type"})");
  EXPECT_TRUE(json::parse(page["malformed"].get<std::string>())["error"].get<std::string>().starts_with(
      "request is not readable JSON"))
      << page["malformed"];
  EXPECT_EQ(page["notText"], R"({"error":"request is not a JSON text"})");

  // A script sending the window to another site is refused: the page stays,
  // and its bridge still answers.
  EXPECT_EQ(report["navigationAsked"], true);
  EXPECT_EQ(report["uriAfterNavigation"], "kestrune://app/index.html");
  EXPECT_EQ(report["afterNavigation"], (json{{"url", "kestrune://app/index.html"}, {"reply", R"({"ok":null})"}}));
}

// The keyboard in the real window: Tab reaches the first card's button, and
// the focus shows on it.
TEST_F(RealWindow, AButtonReachedWithTabShowsItsFocus) {
  json report = run_window(KESTRUNE_WINDOW_PROGRAM, {}, {{"KESTRUNE_WINDOW_PROBE_TAB_TO", "Preparar descarga"}});
  ASSERT_FALSE(report.contains("gaveUp")) << report.dump(2);
  json& tab = report["tab"];
  ASSERT_TRUE(tab.is_object()) << report.dump(2);
  EXPECT_FALSE(tab.contains("error")) << tab;
  EXPECT_EQ(tab["focused"], "Preparar descarga") << "after " << tab["presses"] << " presses of Tab";
  // A ring in the page's own cyan, not the web view's faint default: a
  // 2-pixel line around a button some 400 by 50 pixels.
  EXPECT_GT(tab["ringPixels"]["accent"].get<int>(), 1000) << tab["ringPixels"];
  if (tab["unfocused"].is_object()) keep_screenshot(tab["unfocused"], "tab-unfocused.png");
  if (tab["focusedShot"].is_object()) keep_screenshot(tab["focusedShot"], "tab-focused.png");
}

// The development build of the same program, pointed at the fake store: the
// page starts an installation and every progress event reaches it, in order,
// before the answer. Started again, the program shows the saved
// installation's card.
TEST_F(RealWindow, AnInstallationFromThePageReportsItsProgressBeforeItsAnswer) {
  for (int i = 0; i < 6; ++i) {
    fs::create_directories(tmp / "release" / "data");
    std::ofstream(tmp / "release" / "data" / ("part-" + std::to_string(i) + ".bin"), std::ios::binary)
        << std::string(40'000 + 1'000 * static_cast<std::size_t>(i), static_cast<char>('a' + i));
  }
  auto store = testing::FakeStoreProcess::start(
      std::string(KESTRUNE_BINARY_DIR) + "/fake-store",
      {"--ca-out", (tmp / "ca.pem").string(), "--key-out", (tmp / "key.pem").string(), (tmp / "release").string()},
      (tmp / "store.log").string(), deadline_in(kPatience));
  ASSERT_TRUE(store.has_value()) << store.error();
  const fs::path destination = tmp / "games" / "Kestrune Game";
  fs::create_directories(destination.parent_path());

  auto environment = testing::driver_environment(store->info(), (tmp / "data").string());
  environment["KESTRUNE_WINDOW_PROBE_INSTALL_TO"] = destination.string();
  json report = run_window(KESTRUNE_WINDOW_DEV_PROGRAM, testing::driver_arguments(store->info()), environment);
  ASSERT_FALSE(report.contains("gaveUp")) << report.dump(2);
  json& page = report["page"];
  ASSERT_TRUE(page.contains("install")) << report.dump(2);

  EXPECT_EQ(page["install"]["ok"]["status"], "COMPLETED") << page["install"];
  EXPECT_EQ(page["stateAfterInstall"]["ok"]["status"], "CONFIRMED");
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(fs::exists(destination / "data" / ("part-" + std::to_string(i) + ".bin")));
  const std::vector<std::string> steps = page["installSteps"];
  ASSERT_GE(steps.size(), 7u) << page["installSteps"];
  const std::vector<std::string> start(steps.begin(), steps.begin() + 6);
  EXPECT_EQ(start, (std::vector<std::string>{"preparing/resolve", "preparing/plan", "preparing/initialize",
                                             "preparing/persist", "preparing/authorize", "downloading/download"}));
  EXPECT_EQ(steps.back(), "finalizing/finalize");
  EXPECT_EQ(page["eventsAfterAnswer"], 0) << "an event reached the page after the installation's answer";
  EXPECT_EQ(page["otherEvents"], 0);

  // The program started again on the same data: the page reads the saved
  // record and shows the confirmed installation with its folder.
  environment.erase("KESTRUNE_WINDOW_PROBE_INSTALL_TO");
  environment["KESTRUNE_WINDOW_PROBE_AWAIT_TEXT"] = "Instalación confirmada.";
  json again = run_window(KESTRUNE_WINDOW_DEV_PROGRAM, testing::driver_arguments(store->info()), environment);
  EXPECT_TRUE(store->stop(deadline_in(kPatience)));
  ASSERT_FALSE(again.contains("gaveUp")) << again.dump(2);
  ASSERT_TRUE(again["page"]["awaitedCard"].is_string()) << again.dump(2);
  const std::string saved_card = again["page"]["awaitedCard"];
  EXPECT_NE(saved_card.find("ESTADO LOCAL RESTAURADO"), std::string::npos) << saved_card;
  EXPECT_NE(saved_card.find("Destino: " + destination.string() + "."), std::string::npos) << saved_card;
  EXPECT_NE(saved_card.find("Buscar actualizaciones"), std::string::npos) << saved_card;
  ASSERT_TRUE(again["cardScreenshot"].is_object()) << again.dump(2);
  EXPECT_EQ(again["cardScreenshot"]["width"], 1080);
  EXPECT_GT(again["cardScreenshot"]["colours"].get<int>(), 1) << "a blank window";
  keep_screenshot(again["cardScreenshot"], "saved-installation.png");
}

// A checkout from the page: the store's address, as our URL parser wrote it
// after its checks, goes to the desktop's default browser (here a recorder
// named in the user's own settings), and to nothing else: not the page, not
// a line of the program.
TEST_F(RealWindow, ACheckoutFromThePageOpensTheStoresAddressInTheBrowserOnly) {
  const std::string secret = "handoff=0d1c2b3a4f";
  fs::create_directories(tmp / "release");
  std::ofstream(tmp / "release" / "game.bin", std::ios::binary) << "the game";
  fs::create_directories(tmp / "upgrade");
  std::ofstream(tmp / "upgrade" / "game.bin", std::ios::binary) << "the deluxe game";
  auto store = testing::FakeStoreProcess::start(
      std::string(KESTRUNE_BINARY_DIR) + "/fake-store",
      {"--ca-out", (tmp / "ca.pem").string(), "--key-out", (tmp / "key.pem").string(), "--upgrade-dir",
       (tmp / "upgrade").string(), "--checkout-url", " HTTPS://Checkout.Kestrune.test/pay?" + secret + " ",
       (tmp / "release").string()},
      (tmp / "store.log").string(), deadline_in(kPatience));
  ASSERT_TRUE(store.has_value()) << store.error();

  // The browser of this desktop: a script that writes down its address.
  const fs::path home = tmp / "home";
  const fs::path opened = tmp / "opened.txt";
  const fs::path browser = tmp / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(home / "data" / "applications");
  std::ofstream(home / "data" / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";

  auto environment = testing::driver_environment(store->info(), (tmp / "data").string());
  environment["KESTRUNE_WINDOW_PROBE_CHECKOUT_OFFER"] = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  json report = run_window(KESTRUNE_WINDOW_DEV_PROGRAM, testing::driver_arguments(store->info()), environment);
  EXPECT_TRUE(store->stop(deadline_in(kPatience)));
  ASSERT_FALSE(report.contains("gaveUp")) << report.dump(2);
  EXPECT_EQ(report["page"]["checkout"], (json{{"ok", nullptr}})) << report.dump(2);
  const auto until = deadline_in(kPatience);
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(opened), "https://checkout.kestrune.test/pay?" + secret);
  EXPECT_EQ(read_file(tmp / "window.log").find(secret), std::string::npos);
  EXPECT_EQ(report.dump().find(secret), std::string::npos);
}

}  // namespace
}  // namespace kestrune
