/*
 * Shows the embedded page in a WebKit view, serves its files through a custom URI scheme, and
 * carries the page's calls to the handlers and their answers and events back. build_app_context
 * has to come before run_event_loop, which creates the window and then, from an idle callback,
 * runs the setup hook, connects the message handler and loads the page. Each call that needs a
 * reply is filed in pending_ under a number; its answer comes back through the queue, and
 * deliver_answer finds the reply by that number. Closing the window clears window_ and view_, but
 * run_event_loop returns only once pending_ is empty.
 */
#include "window/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <iostream>
#include <utility>

#include "common/json.h"
#include "platform/env.h"
#include "platform/url_opener.h"
#include "window/window_bridge.h"

namespace kestrune::window {
namespace {

// GLib callbacks take a C function; these forward to the host.
gboolean ready_idle(gpointer self) {
  static_cast<GtkHost*>(self)->on_ready_idle();
  return G_SOURCE_REMOVE;
}

gboolean drain_idle(gpointer self) {
  // Each wake adds its own idle source, so this one is removed after a single drain.
  static_cast<GtkHost*>(self)->on_drain_idle();
  return G_SOURCE_REMOVE;
}

void window_destroyed(GtkWidget*, gpointer self) { static_cast<GtkHost*>(self)->on_window_destroyed(); }

gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer self) {
  static_cast<GtkHost*>(self)->on_script_message(value, reply);
  // TRUE claims the message, which lets the reply be given after this handler has returned.
  return TRUE;
}

void scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkHost*>(self)->on_scheme_request(request);
}

// The window shows the app's own pages only: a link, a script or a file
// dropped onto the window never takes it elsewhere, and no second window
// opens.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address counts as foreign and is refused too.
    if (uri != nullptr && is_app_url(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those about responses, are left to WebKit's default handling.
  return FALSE;
}

// The page asks for no device or permission; whatever is asked is refused.
gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

#ifdef NDEBUG
// No context menu (and so no reload or inspector) in release builds.
gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}
#endif

// Carries the event's name through the asynchronous script call, so that a failure can be reported
// with it. event_delivered takes ownership and frees it.
struct EventDelivery {
  std::string event;
};

void event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventDelivery> delivery(static_cast<EventDelivery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // The script's result is not used, but the finish call hands over a reference that has to be
  // dropped.
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    platform::system_env().diagnostic("failed to emit " + delivery->event + ": " + error->message);
    g_error_free(error);
  }
}

struct FolderChoice {
  GtkHost* host;
  host::Responder respond;
};

void folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderChoice> choice(static_cast<FolderChoice*>(data));
  // Dismissing the dialog is not an error: the page gets a successful answer of null. Choosing
  // /tmp/a answers with the JSON string "/tmp/a", quotes included.
  host::Answer answer{true, "null", {}};
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path == nullptr) {
      answer = host::Answer{false, {}, "the chosen folder has no local path"};
    } else {
      json::Writer writer;
      writer.string(path);
      // File names on Linux are plain bytes and need not be UTF-8, so writing one as JSON can
      // fail.
      answer = writer.ok() ? host::Answer{true, writer.take(), {}}
                           : host::Answer{false, {}, "the chosen folder's name is not UTF-8"};
      g_free(path);
    }
  }
  // Drops the reference pick_folder got when it created the dialog; GTK does not own a native
  // dialog as it owns a window.
  g_object_unref(dialog);
  choice->respond(std::move(answer));
}

}  // namespace

GtkHost::GtkHost(int argc, char** argv) : argc_(argc), argv_(argv) {}

GtkHost::~GtkHost() {
  // The queue is closed before the last drain, and pending_ is released after it, because a
  // drained answer still looks up its number there.
  queue().close();
  // What is still queued finds no window; it only releases what it holds.
  queue().drain();
  for (auto& [id, pending] : pending_) release(pending);
}

void GtkHost::build_app_context() {
  context_.emplace(window::build_app_context(embedded_assets(), embedded_window_icon()));
  // Asset paths begin with a slash, so a page named index.html becomes /index.html here. The
  // policy is computed once and sent with each HTML response. There must be at least one window,
  // since front() on an empty list is undefined.
  page_policy_ = content_security_policy(*context_, "/" + context_->windows.front().page);
}

namespace {

// One address to open on the main thread, where GTK and the desktop's
// launch context live, and the worker's wait for the outcome. The outcome
// is failure when the main loop drops the request without running it.
struct OpenRequest {
  std::string url;
  std::promise<bool> opened;
  // Tells drop_open_request that the promise is already set; setting it a second time would throw.
  bool answered = false;
};

gboolean open_on_main_thread(gpointer data) {
  auto* request = static_cast<OpenRequest*>(data);
  request->opened.set_value(platform::open_with_default_handler(request->url).has_value());
  request->answered = true;
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether or not it ran, which makes it the one place
// that frees the request and settles an unanswered promise.
void drop_open_request(gpointer data) {
  auto* request = static_cast<OpenRequest*>(data);
  if (!request->answered) request->opened.set_value(false);
  delete request;
}

}  // namespace

// For worker threads only: on the main thread the wait would block the very loop that has to run
// the request.
std::expected<void, std::string> GtkHost::open_url(const std::string& url) {
  auto* request = new OpenRequest{url, {}, false};
  // The future is taken before the request is handed over, because the main thread may serve and
  // delete it before g_idle_add_full returns.
  std::future<bool> opened = request->opened.get_future();
  // The call is pending in the window while this worker waits, so the main
  // loop keeps running until the request has been served, even as the
  // window closes.
  g_idle_add_full(G_PRIORITY_DEFAULT, open_on_main_thread, request, drop_open_request);
  if (!opened.get()) return std::unexpected(std::string("no program could be started to open the address"));
  return {};
}

void GtkHost::wake() {
  // Any thread: the queue is drained on the main thread.
  g_idle_add(drain_idle, this);
}

void GtkHost::on_drain_idle() { queue().drain(); }

// Returns 101 if the display cannot be opened or the setup hook fails, otherwise 0. Both functions
// are kept as pointers to the caller's objects, so they are good only during this call and are
// cleared at its end.
int GtkHost::run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                            const std::function<bool(host::Call)>& dispatch) {
  if (!gtk_init_check(&argc_, &argv_)) {
    platform::system_env().diagnostic("failed to run Kestrune Downloader: cannot open the display");
    return 101;
  }
  on_ready_ = &on_ready;
  dispatch_ = &dispatch;
  create_window();
  // The setup hook runs once the loop is running and the window exists; the
  // page, and so any command, comes only after it.
  g_idle_add(ready_idle, this);
  // gtk_main blocks until the window is gone, so the flag is set before it. on_window_destroyed
  // reads it, since gtk_main_quit is valid only while a loop runs.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  // The window is gone; calls still running are answered into the void, on
  // this thread, so that every reply is released where it was made.
  while (!pending_.empty()) g_main_context_iteration(nullptr, TRUE);
  on_ready_ = nullptr;
  dispatch_ = nullptr;
  return exit_code_;
}

void GtkHost::create_window() {
  const WindowConfig& config = context_->windows.front();
  // Set before the window is created, because GTK takes the window's class name from the program
  // name at that point.
  g_set_prgname(context_->package.package_name.c_str());
  g_set_application_name(context_->product_name.c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry minimum{};
  minimum.min_width = config.min_width;
  minimum.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);

  // The icon's bytes are not copied, so they must outlive the pixbuf. The fixed layout of 48 rows
  // of 192 bytes needs 9216 bytes.
  GBytes* icon_bytes = g_bytes_new_static(context_->window_icon_rgba.data(), context_->window_icon_rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 48, 48, 48 * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  // The page is served from memory under its own secure origin.
  WebKitWebContext* web = webkit_web_context_get_default();
  // The sandbox can be switched on only before the context has started a web process, so this
  // precedes the view.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context and the content manager can be set only at construction, hence g_object_new. The
  // view keeps its own reference to the manager.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(permission_request), nullptr);
#ifdef NDEBUG
  g_signal_connect(view_, "context-menu", G_CALLBACK(no_context_menu), nullptr);
#endif

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(window_destroyed), this);
  gtk_widget_show_all(window_);
}

void GtkHost::on_ready_idle() {
  if (view_ == nullptr) return;  // closed before the loop was ready
  if (auto ready = (*on_ready_)(); !ready) {
    platform::system_env().diagnostic("Failed to setup app: error encountered during setup hook: " + ready.error());
    // Destroying the window runs on_window_destroyed, which quits the main loop, and
    // run_event_loop then returns this code.
    exit_code_ = 101;
    gtk_widget_destroy(window_);
    return;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  const std::string handler(kMessageHandler);
  // The signal is connected before the handler is registered, and both come before the load, so
  // the page's first message already finds its receiver.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  webkit_web_view_load_uri(view_, std::string(kAppPageUrl).c_str());
}

void GtkHost::on_window_destroyed() {
  // Cleared first, because answers, events and folder requests may still arrive; they test these
  // pointers to learn that the window is gone.
  window_ = nullptr;
  view_ = nullptr;
  if (loop_running_) gtk_main_quit();
}

// The references taken here keep the reply and its script context alive after the signal handler
// returns. The responder carries only the number: 0 for the first call, 1 for the next. Numbers
// are not reused, so a late answer cannot reach another call.
host::Responder GtkHost::make_responder(JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t id = next_reply_++;
  PendingReply pending;
  pending.reply = webkit_script_message_reply_ref(reply);
  pending.context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending_.emplace(id, pending);
  return queued_responder([this, id](host::Answer answer) { deliver_answer(id, answer); });
}

void GtkHost::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  std::optional<std::string> text;
  // A message that is not a string is passed on as an empty optional, not converted to text.
  if (jsc_value_is_string(value)) {
    gchar* bytes = jsc_value_to_string(value);
    text.emplace(bytes);
    g_free(bytes);
  }
  const host::RequestHandlers handlers{*dispatch_, [this](std::string title, host::Responder respond) {
                                         pick_folder(std::move(title), std::move(respond));
                                       }};
  // The responder is made on demand, and only while this call lasts: the lambda refers to its
  // parameters.
  handle_page_message(
      page != nullptr ? page : "", text, [&] { return make_responder(value, reply); }, handlers);
}

void GtkHost::deliver_answer(std::uint64_t id, const host::Answer& answer) {
  auto it = pending_.find(id);
  // The entry is erased with the first answer, so a second one for the same call ends here.
  if (it == pending_.end()) return;
  if (view_ != nullptr) {
    const std::string text = host::answer_json(answer);
    JSCValue* value = jsc_value_new_string(it->second.context, text.c_str());
    webkit_script_message_reply_return_value(it->second.reply, value);
    g_object_unref(value);
  }
  // Done even when there is no page left to reply to, because run_event_loop waits for pending_ to
  // become empty.
  release(it->second);
  pending_.erase(it);
}

void GtkHost::release(PendingReply& pending) {
  if (pending.reply != nullptr) webkit_script_message_reply_unref(pending.reply);
  if (pending.context != nullptr) g_object_unref(pending.context);
  // Resetting the entry makes a second release harmless; removing it from the map is left to the
  // caller.
  pending = PendingReply{};
}

void GtkHost::deliver_event(std::string_view event, const std::string& payload_json) {
  if (view_ == nullptr) return;  // no page to tell
  const std::string message = host::event_json(event, payload_json);
  // g_variant_new_string requires valid UTF-8, so the check has to come before the arguments are
  // built.
  if (!g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr)) {
    platform::system_env().diagnostic("failed to emit " + std::string(event) + ": the payload is not UTF-8");
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  // The message travels as a named argument and is not pasted into the script, so its content
  // needs no escaping as code.
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
  const std::string_view script = event_delivery_script();
  webkit_web_view_call_async_javascript_function(view_, script.data(), static_cast<gssize>(script.size()),
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                 event_delivered, new EventDelivery{std::string(event)});
}

// Returns as soon as the dialog is shown; folder_chosen answers later. A closed window is answered
// at once, or the call would stay pending and hold up the exit.
void GtkHost::pick_folder(std::string title, host::Responder respond) {
  if (window_ == nullptr) {
    respond(host::Answer{false, {}, "the window is closed"});
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* choice = new FolderChoice{this, std::move(respond)};
  g_signal_connect(dialog, "response", G_CALLBACK(folder_chosen), choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkHost::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  // A missing or foreign address leaves the asset empty, just like an unknown path, and gets a 404
  // with an empty body.
  if (uri != nullptr && path != nullptr && is_app_url(uri)) asset = context_->assets->get(path);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (asset) {
    // Moved to the heap so that the stream can outlive this function without copying the bytes;
    // the free function deletes the string when the last reference to the body goes.
    auto* bytes = new std::string(std::move(asset->bytes));
    length = static_cast<gint64>(bytes->size());
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, bytes);
    stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    // Only the document carries the policy; it then governs what that page loads and runs.
    if (asset->mime_type == "text/html") {
      soup_message_headers_append(headers, "Content-Security-Policy", page_policy_.c_str());
    }
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  if (asset) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace kestrune::window
