// The desktop window: one GTK 3 window holding a WebKitGTK web view that
// shows the embedded page, and the bridge through which the page calls the
// command table (see window_bridge.h).
//
// Threads: everything GTK and WebKit is touched on the main thread only.
// Workers answer calls and emit events through the host's ordered queue,
// which an idle callback drains on the main thread; a pending reply is
// known to workers only by a number, so no GObject is ever released off the
// main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/host.h"
#include "window/app_context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kestrune::window {

class GtkHost final : public host::QueuedHost {
 public:
  GtkHost(int argc, char** argv);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void build_app_context() override;
  int run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                     const std::function<bool(host::Call)>& dispatch) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

  // Main-thread callbacks of GTK and WebKit.
  void on_ready_idle();
  void on_drain_idle();
  void on_window_destroyed();
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request);

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  void wake() override;
  void deliver_event(std::string_view event, const std::string& payload_json) override;
  void deliver_answer(std::uint64_t id, const host::Answer& answer);
  host::Responder make_responder(JSCValue* value, WebKitScriptMessageReply* reply);
  void pick_folder(std::string title, host::Responder respond);
  void create_window();
  void release(PendingReply& pending);

  int argc_;
  char** argv_;
  std::optional<AppContext> context_;
  std::string page_policy_;

  const std::function<std::expected<void, std::string>()>* on_ready_ = nullptr;
  const std::function<bool(host::Call)>* dispatch_ = nullptr;
  int exit_code_ = 0;
  bool loop_running_ = false;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_reply_ = 0;
};

}  // namespace kestrune::window
