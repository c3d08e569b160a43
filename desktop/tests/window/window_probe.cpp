// A GTK module for the window test, loaded into the real program through
// GTK_MODULES. Once the app's page has loaded it does what a person and a
// hostile script would do, from inside the page, and writes what it saw to
// the JSON file named by KESTRUNE_WINDOW_PROBE_REPORT:
//   - the page as rendered: a screenshot of the window (saved beside the
//     report as window.png) and how many colours it holds, and how many of
//     its icons have an outline to draw;
//   - the window's size, then the size it takes when asked to shrink below
//     its minimum and to grow;
//   - an inline script injected into the page: whether it ran, and the
//     policy violation it caused;
//   - requests through the bridge, answered or refused;
//   - a script taking the window to another site: refused, the page stays;
//   - with KESTRUNE_WINDOW_PROBE_INSTALL_TO set, an installation into that
//     folder through the bridge, and the progress events the page received;
//   - with KESTRUNE_WINDOW_PROBE_AWAIT_TEXT set, the page's card once it
//     shows that text, and the web view's picture of it (saved beside the
//     report as report.json.card.png).
//   - with KESTRUNE_WINDOW_PROBE_TAB_TO set, the Tab key pressed, as a
//     person would, until the card's button with that text has the focus:
//     the focused element's text, and how many pixels around the button the
//     focus changed.
// Then it closes the window, which ends the program.
//
// Waits are on events (load finished, a reply, a new size); the only time
// limits are generous ones that keep a broken program from hanging the test.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Probe {
  std::string report_path;
  std::string screenshot_path;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
  json report = json::object();
  int wanted_width = 0;
  int wanted_height = 0;
  guint size_timeout = 0;
  gulong size_handler = 0;
  gulong paint_handler = 0;
  guint paint_timeout = 0;
  bool awaiting_navigation = false;
  guint navigation_timeout = 0;
  void (*after_size)(Probe*) = nullptr;
  std::string tab_to;
  GdkRectangle tab_target{};
  GdkPixbuf* unfocused = nullptr;
  int tab_presses = 0;
};

Probe* probe() {
  static Probe p;
  return &p;
}

void finish(Probe* p) {
  std::ofstream(p->report_path) << p->report.dump(2) << '\n';
  if (p->window != nullptr) {
    gtk_window_close(p->window);
    return;
  }
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
}

gboolean give_up(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->report["gaveUp"] = true;
  finish(p);
  return G_SOURCE_REMOVE;
}

// The page's own script: an injected inline script, then the bridge.
constexpr const char* kPageScript = R"JS(
const out = {};
if (awaitText !== "") {
  // The page's own view, as a person would wait for it: the card that shows
  // the text, drawn.
  const panel = () => document.querySelector(".action-panel > .activation-card");
  const shows = () => panel() !== null && panel().textContent.includes(awaitText);
  await new Promise((resolve) => {
    if (shows()) { resolve(); return; }
    const watch = new MutationObserver(() => { if (shows()) { watch.disconnect(); resolve(); } });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    setTimeout(() => { watch.disconnect(); resolve(); }, 120000);
  });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  out.awaitedCard = shows() ? panel().textContent : null;
}
out.url = location.href;
out.title = document.title;
out.rootChildren = document.getElementById("root") ? document.getElementById("root").childElementCount : -1;
out.policyMeta = document.querySelector('meta[http-equiv="Content-Security-Policy" i]') !== null;
// Every icon, as an outline of its own: the window under test has no network
// for a web font to come from.
out.iconSpans = document.querySelectorAll(".material-symbols-outlined").length;
out.iconOutlines = [...document.querySelectorAll(".material-symbols-outlined > svg > path")].filter((path) => {
  const box = path.getBBox();
  return box.width > 0 && box.height > 0;
}).length;

const violation = new Promise((resolve) => {
  document.addEventListener("securitypolicyviolation", (e) => resolve({
    directive: e.effectiveDirective, blockedURI: e.blockedURI, disposition: e.disposition,
  }), { once: true });
  setTimeout(() => resolve(null), 120000);
});
const injected = document.createElement("script");
injected.textContent = "window.__probeInlineScriptRan = true;";
document.body.appendChild(injected);
// An inline script that is allowed runs while it is inserted.
out.inlineScriptRan = window.__probeInlineScriptRan === true;
out.inlineScriptViolation = await violation;

const post = (message) => window.webkit.messageHandlers.kestrune.postMessage(message);
out.installationState = await post(JSON.stringify({ type: "invoke", command: "downloader_installation_state", args: {} }));
out.unknownCommand = await post(JSON.stringify({ type: "invoke", command: "plugin:opener|open_url", args: { url: "https://example.com/" } }));
out.otherRequest = await post(JSON.stringify({ type: "openUrl", url: "https://example.com/" }));
out.malformed = await post("{\"type\":");
out.notText = await post({ type: "invoke", command: "downloader_installation_state" });

if (installTo !== "") {
  // An installation through the bridge, its progress events as the page
  // receives them.
  const steps = [];
  let answered = false;
  out.eventsAfterAnswer = 0;
  out.otherEvents = 0;
  document.addEventListener("kestrune:host-event", (e) => {
    const message = JSON.parse(e.detail);
    if (message.event !== "downloader-transfer-progress") { out.otherEvents++; return; }
    if (answered) out.eventsAfterAnswer++;
    const step = message.payload.stage + "/" + message.payload.step;
    if (steps[steps.length - 1] !== step) steps.push(step);
  });
  out.install = JSON.parse(await post(JSON.stringify({ type: "invoke", command: "downloader_start_download", args: { destination: installTo } })));
  answered = true;
  // An event given before an answer arrives before it: one more round trip
  // brings any the installation had given.
  out.stateAfterInstall = JSON.parse(await post(JSON.stringify({ type: "invoke", command: "downloader_installation_state", args: {} })));
  out.installSteps = steps;
}
if (checkoutOffer !== "") {
  // A checkout: the address goes to the desktop's browser, never to the page.
  out.checkout = JSON.parse(await post(JSON.stringify({ type: "invoke", command: "downloader_open_upgrade_checkout", args: { offerId: checkoutOffer } })));
}
return JSON.stringify(out);
)JS";

void size_reached(Probe* p) {
  if (p->size_timeout != 0) g_source_remove(p->size_timeout);
  p->size_timeout = 0;
  g_signal_handler_disconnect(p->window, p->size_handler);
  p->size_handler = 0;
  auto next = p->after_size;
  p->after_size = nullptr;
  next(p);
}

gboolean window_configured(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (event->width == p->wanted_width && event->height == p->wanted_height) size_reached(p);
  return FALSE;
}

gboolean size_not_reached(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->size_timeout = 0;
  size_reached(p);
  return G_SOURCE_REMOVE;
}

// Asks for a size and goes on once the window has the `expected` one (or,
// after a long wait, anyway: the report then shows what it has).
void resize_and_then(Probe* p, int width, int height, int expected_width, int expected_height,
                     void (*then)(Probe*)) {
  p->wanted_width = expected_width;
  p->wanted_height = expected_height;
  p->after_size = then;
  p->size_handler = g_signal_connect(p->window, "configure-event", G_CALLBACK(window_configured), p);
  p->size_timeout = g_timeout_add_seconds(60, size_not_reached, p);
  gtk_window_resize(p->window, width, height);
}

json window_size(Probe* p) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(p->window, &width, &height);
  return json{{"width", width}, {"height", height}};
}

constexpr const char* kForeignPage = "https://example.com/elsewhere";

void navigation_checked(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    p->report["afterNavigation"] = json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
  }
  p->report["uriAfterNavigation"] = webkit_web_view_get_uri(p->view);
  finish(p);
}

// The page is still there, and still heard.
gboolean check_after_navigation(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->navigation_timeout != 0) g_source_remove(p->navigation_timeout);
  p->navigation_timeout = 0;
  webkit_web_view_call_async_javascript_function(
      p->view,
      "return JSON.stringify({ url: location.href, reply: await window.webkit.messageHandlers.kestrune.postMessage("
      "JSON.stringify({ type: \"invoke\", command: \"downloader_installation_state\", args: {} })) });",
      -1, nullptr, nullptr, nullptr, nullptr, navigation_checked, p);
  return G_SOURCE_REMOVE;
}

gboolean navigation_not_asked(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->navigation_timeout = 0;
  p->awaiting_navigation = false;
  p->report["navigationAsked"] = false;
  check_after_navigation(p);
  return G_SOURCE_REMOVE;
}

// The page tries to leave: a script sets another address, as a link would.
void try_to_navigate_away(Probe* p) {
  p->awaiting_navigation = true;
  p->navigation_timeout = g_timeout_add_seconds(60, navigation_not_asked, p);
  const std::string script = std::string("location.href = \"") + kForeignPage + "\";";
  webkit_web_view_evaluate_javascript(p->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every decision the window is asked for; once the foreign page was asked
// for (and decided in the same emission), the page is looked at again.
gboolean policy_asked(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  Probe* p = probe();
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (!p->awaiting_navigation || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  const char* uri = webkit_uri_request_get_uri(
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(decision)));
  if (uri == nullptr || std::string(uri) != kForeignPage) return TRUE;
  p->awaiting_navigation = false;
  p->report["navigationAsked"] = true;
  g_idle_add(check_after_navigation, p);
  return TRUE;
}

void after_grow(Probe* p) {
  p->report["grownSize"] = window_size(p);
  try_to_navigate_away(p);
}

void after_shrink(Probe* p) {
  p->report["shrunkSize"] = window_size(p);
  resize_and_then(p, 1400, 900, 1400, 900, after_grow);
}

// Saves `shot` as a PNG file at `path`; what the report says of it: its
// size and how many colours it holds.
json saved_image(GdkPixbuf* shot, const std::string& path) {
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* px = pixels + y * stride + x * channels;
      colours.insert((std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2]);
    }
  }
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  return {{"width", gdk_pixbuf_get_width(shot)},
          {"height", gdk_pixbuf_get_height(shot)},
          {"colours", colours.size()},
          {"path", path}};
}

// A screenshot of the window as the X server holds it; the number of its
// colours, none when it could not be taken.
std::optional<std::size_t> take_screenshot(Probe* p) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(p->window));
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (shot == nullptr) return std::nullopt;
  p->report["screenshot"] = saved_image(shot, p->screenshot_path);
  g_object_unref(shot);
  return p->report["screenshot"]["colours"].get<std::size_t>();
}

void screenshot_taken(Probe* p) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(p->window));
  if (p->paint_handler != 0) g_signal_handler_disconnect(clock, p->paint_handler);
  p->paint_handler = 0;
  if (p->paint_timeout != 0) g_source_remove(p->paint_timeout);
  p->paint_timeout = 0;
  resize_and_then(p, 400, 300, 860, 620, after_shrink);
}

// The web view hands its frames to GTK on their own schedule: the window is
// looked at after each paint until the page's frame is in it.
void after_paint(GdkFrameClock*, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  const auto colours = take_screenshot(p);
  if (colours && *colours > 1) screenshot_taken(p);
}

gboolean paint_not_seen(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->paint_timeout = 0;
  screenshot_taken(p);
  return G_SOURCE_REMOVE;
}

void screenshot_then_resize(Probe* p) {
  const auto colours = take_screenshot(p);
  if (colours && *colours > 1) {
    screenshot_taken(p);
    return;
  }
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(p->window));
  p->paint_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), p);
  p->paint_timeout = g_timeout_add_seconds(60, paint_not_seen, p);
  gtk_widget_queue_draw(GTK_WIDGET(p->window));
}

void card_snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface == nullptr) {
    p->report["cardScreenshotError"] = error != nullptr ? error->message : "no snapshot";
    if (error != nullptr) g_error_free(error);
  } else if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    p->report["cardScreenshotError"] = "the snapshot is not an image";
    cairo_surface_destroy(surface);
  } else {
    GdkPixbuf* shot = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                                  cairo_image_surface_get_height(surface));
    cairo_surface_destroy(surface);
    if (shot != nullptr) {
      p->report["cardScreenshot"] = saved_image(shot, p->report_path + ".card.png");
      g_object_unref(shot);
    }
  }
  screenshot_then_resize(p);
}

// The pixels of the visible page around the Tab target, where a focus
// ring shows; none when the web view gave no picture.
GdkPixbuf* around_target(Probe* p, GObject* view, GAsyncResult* result) {
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (surface == nullptr) return nullptr;
  constexpr int kMargin = 8;
  GdkPixbuf* shot = nullptr;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    const GdkRectangle& r = p->tab_target;
    shot = gdk_pixbuf_get_from_surface(surface, r.x - kMargin, r.y - kMargin, r.width + 2 * kMargin,
                                       r.height + 2 * kMargin);
  }
  cairo_surface_destroy(surface);
  return shot;
}

// How the focus changed the pixels around the button: how many changed, and
// how many of those took the page's accent cyan (#4cd7f6), the colour of its
// own focus ring. Nothing to compare gives -1 for both.
json ring_pixels(GdkPixbuf* before, GdkPixbuf* after) {
  if (before == nullptr || after == nullptr || gdk_pixbuf_get_width(before) != gdk_pixbuf_get_width(after) ||
      gdk_pixbuf_get_height(before) != gdk_pixbuf_get_height(after)) {
    return {{"changed", -1}, {"accent", -1}};
  }
  constexpr int kAccent[3] = {0x4c, 0xd7, 0xf6};
  int changed = 0;
  int accent = 0;
  const int channels = gdk_pixbuf_get_n_channels(before);
  for (int y = 0; y < gdk_pixbuf_get_height(before); ++y) {
    const guchar* row_before = gdk_pixbuf_get_pixels(before) + y * gdk_pixbuf_get_rowstride(before);
    const guchar* row_after = gdk_pixbuf_get_pixels(after) + y * gdk_pixbuf_get_rowstride(after);
    for (int x = 0; x < gdk_pixbuf_get_width(before); ++x) {
      const guchar* px = row_after + x * channels;
      if (std::memcmp(row_before + x * channels, px, 3) == 0) continue;
      ++changed;
      if (std::abs(px[0] - kAccent[0]) < 40 && std::abs(px[1] - kAccent[1]) < 40 &&
          std::abs(px[2] - kAccent[2]) < 40) {
        ++accent;
      }
    }
  }
  return {{"changed", changed}, {"accent", accent}};
}

void focused_snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GdkPixbuf* focused = around_target(p, view, result);
  json& tab = p->report["tab"];
  tab["ringPixels"] = ring_pixels(p->unfocused, focused);
  if (p->unfocused != nullptr) {
    tab["unfocused"] = saved_image(p->unfocused, p->report_path + ".unfocused.png");
    g_object_unref(p->unfocused);
    p->unfocused = nullptr;
  }
  if (focused != nullptr) {
    tab["focusedShot"] = saved_image(focused, p->report_path + ".focused.png");
    g_object_unref(focused);
  }
  screenshot_then_resize(p);
}

// A key pressed and let go on the web view, as the keyboard would.
void press_key(Probe* p, guint keyval) {
  GtkWidget* view = GTK_WIDGET(p->view);
  gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

constexpr const char* kFocusedText = R"JS(
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const element = document.activeElement;
return element === null || element === document.body ? "" : element.textContent.trim();
)JS";

void focus_read(GObject* view, GAsyncResult* result, gpointer data);

void press_tab_and_look(Probe* p) {
  press_key(p, GDK_KEY_Tab);
  ++p->tab_presses;
  webkit_web_view_call_async_javascript_function(p->view, kFocusedText, -1, nullptr, nullptr, nullptr, nullptr,
                                                 focus_read, p);
}

void focus_read(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  std::string focused;
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    focused = text;
    g_free(text);
    g_object_unref(value);
  }
  p->report["tab"]["focused"] = focused;
  p->report["tab"]["presses"] = p->tab_presses;
  if (focused.find(p->tab_to) == std::string::npos && p->tab_presses < 5) {
    press_tab_and_look(p);
    return;
  }
  webkit_web_view_get_snapshot(p->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               focused_snapshot_done, p);
}

void unfocused_snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  p->unfocused = around_target(p, view, result);
  press_tab_and_look(p);
}

// The button to tab to, found on the page's card, and the focus taken off
// everything: its place, and the picture of it without the focus.
constexpr const char* kFindTabTarget = R"JS(
const find = () => [...document.querySelectorAll(".action-panel button")].find((b) => b.textContent.includes(tabTo));
await new Promise((resolve) => {
  const look = () => (find() ? resolve() : requestAnimationFrame(look));
  look();
});
document.activeElement?.blur();
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const box = find().getBoundingClientRect();
return [Math.round(box.left), Math.round(box.top), Math.round(box.width), Math.round(box.height)].join(",");
)JS";

void tab_target_found(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) {
    p->report["tab"]["error"] = "no button to tab to";
    screenshot_then_resize(p);
    return;
  }
  gchar* text = jsc_value_to_string(value);
  GdkRectangle& r = p->tab_target;
  if (std::sscanf(text, "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height) != 4) p->report["tab"]["error"] = text;
  g_free(text);
  g_object_unref(value);
  webkit_web_view_get_snapshot(p->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               unfocused_snapshot_done, p);
}

void tab_to_button(Probe* p) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "tabTo", g_variant_new_string(p->tab_to.c_str()));
  webkit_web_view_call_async_javascript_function(p->view, kFindTabTarget, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, tab_target_found, p);
}

void page_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    p->report["pageScriptError"] = error != nullptr ? error->message : "no value";
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_string(value);
    p->report["page"] = json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
  }
  p->report["initialSize"] = window_size(p);
  p->report["title"] = gtk_window_get_title(p->window);
  if (std::getenv("KESTRUNE_WINDOW_PROBE_AWAIT_TEXT") != nullptr) {
    // The card the page waited for, as the web view renders its visible part
    // on request: whole, where the window's own copy may still be catching
    // up with the web process's newest frame.
    webkit_web_view_get_snapshot(p->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 card_snapshot_done, p);
    return;
  }
  if (const char* tab_to = std::getenv("KESTRUNE_WINDOW_PROBE_TAB_TO"); tab_to != nullptr) {
    p->tab_to = tab_to;
    tab_to_button(p);
    return;
  }
  screenshot_then_resize(p);
}

// Runs once the page's first frames are drawn.
gboolean start_probe(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  std::string script = std::string(
                           "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n") +
                       kPageScript;
  const char* install_to = std::getenv("KESTRUNE_WINDOW_PROBE_INSTALL_TO");
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "installTo",
                        g_variant_new_string(install_to != nullptr ? install_to : ""));
  const char* checkout_offer = std::getenv("KESTRUNE_WINDOW_PROBE_CHECKOUT_OFFER");
  g_variant_builder_add(&arguments, "{sv}", "checkoutOffer",
                        g_variant_new_string(checkout_offer != nullptr ? checkout_offer : ""));
  const char* await_text = std::getenv("KESTRUNE_WINDOW_PROBE_AWAIT_TEXT");
  g_variant_builder_add(&arguments, "{sv}", "awaitText",
                        g_variant_new_string(await_text != nullptr ? await_text : ""));
  webkit_web_view_call_async_javascript_function(p->view, script.c_str(), -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, page_script_done, p);
  return G_SOURCE_REMOVE;
}

gboolean load_changed(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  Probe* p = probe();
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
  const char* uri = webkit_web_view_get_uri(view);
  if (p->started || event != WEBKIT_LOAD_FINISHED || uri == nullptr || !g_str_has_prefix(uri, "kestrune://app/")) {
    return TRUE;
  }
  p->started = true;
  p->view = view;
  p->window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  g_idle_add(start_probe, p);
  return TRUE;
}

}  // namespace

// GTK calls this when it loads the module.
extern "C" G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv);

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* report = std::getenv("KESTRUNE_WINDOW_PROBE_REPORT");
  if (report == nullptr) return;
  Probe* p = probe();
  p->report_path = report;
  p->screenshot_path = std::string(report) + ".png";
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, load_changed, nullptr,
                             nullptr);
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, policy_asked, nullptr,
                             nullptr);
  g_timeout_add_seconds(240, give_up, p);
}
