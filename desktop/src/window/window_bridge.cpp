#include "window/window_bridge.h"

#include "window/app_context.h"

namespace kestrune::window {

bool is_app_url(std::string_view url) {
  // The origin and then a path: "kestrune://app.example/" or
  // "kestrune://app@x/" are other origins.
  return url.starts_with(kAppOrigin) && url.substr(kAppOrigin.size()).starts_with('/');
}

void handle_page_message(std::string_view page_url, const std::optional<std::string>& text,
                         const std::function<host::Responder()>& responder, const host::RequestHandlers& handlers) {
  if (!is_app_url(page_url)) {
    responder()(host::Answer{false, {}, std::string(kForeignOrigin)});
    return;
  }
  if (!text) {
    responder()(host::Answer{false, {}, std::string(kNotAText)});
    return;
  }
  // The page's messages carry no id: the reply goes back on the message's own
  // channel.
  host::handle_request(
      *text, [&](const nlohmann::json&) { return responder(); }, handlers);
}

std::string_view event_delivery_script() {
  static const std::string script = "document.dispatchEvent(new CustomEvent(\"" + std::string(kHostEvent) +
                                    "\", { detail: message }));";
  return script;
}

}  // namespace kestrune::window
