// The rules of the window's bridge between the page and the back-end, kept
// apart from GTK so they can be tested on their own.
//
// The page posts one JSON text per request to the script message handler
// `kMessageHandler` and gets one JSON text back (see lib/request_message.h):
//   {"type":"invoke","command":"<name>","args":{...}} -> {"ok":...} | {"error":"<text>"}
//   {"type":"pickFolder","title":"<text>"}           -> {"ok":"<path>"} | {"ok":null}
// Events reach the page as a "kestrune:host-event" DOM event on `document`
// whose `detail` is the text {"event":"<name>","payload":{...}}.
//
// Only the app's own page is ever shown, and only it may post: navigation
// elsewhere is refused, and a message arriving while the window shows
// anything else is refused too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/request_message.h"

namespace kestrune::window {

inline constexpr std::string_view kMessageHandler = "kestrune";
inline constexpr std::string_view kHostEvent = "kestrune:host-event";

inline constexpr std::string_view kForeignOrigin = "message from another origin refused";
inline constexpr std::string_view kNotAText = "request is not a JSON text";

// Whether `url` is a page of the app's own origin.
bool is_app_url(std::string_view url);

// One message from the page shown at `page_url`: `text` is the message when
// it was a string. Answers through the responder `responder` makes,
// exactly once in all, whatever the message holds.
void handle_page_message(std::string_view page_url, const std::optional<std::string>& text,
                         const std::function<host::Responder()>& responder, const host::RequestHandlers& handlers);

// The script that hands one event to the page; it takes the argument
// `message`, the text event_json gives.
std::string_view event_delivery_script();

}  // namespace kestrune::window
