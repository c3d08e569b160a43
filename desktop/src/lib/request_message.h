// One request from the page to the back-end, as both hosts receive it: a
// line of the headless driver's input, or a message posted by the window's
// page. Both read it with the same rules and answer every bad one once.
//
//   {"id": <any JSON, optional>, "type": "invoke" (optional),
//    "command": "<name>", "args": {...optional}}
//   {"id": <any JSON, optional>, "type": "pickFolder", "title": "<text>"}
//
// The answer, as both hosts write it: {"ok": <value>} or {"error": "<text>"},
// with the request's "id" first where the host echoes one.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/host.h"

namespace kestrune::host {

// A request names a command and carries a few short texts; anything near
// this size is hostile or broken, and is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Arrays and objects nested this deep are refused (the request object
// itself is level 1).
inline constexpr std::size_t kMaxRequestDepth = 32;

enum class RequestType { Invoke, PickFolder };

struct Request {
  nlohmann::json id;  // null when the request has none
  RequestType type = RequestType::Invoke;
  std::string command;                             // Invoke
  nlohmann::json args = nlohmann::json::object();  // Invoke
  std::string title;                               // PickFolder
};

struct RequestError {
  nlohmann::json id;  // the request's id when one could be read, else null
  std::string message;
};

// The rejection texts of bad requests.
inline constexpr std::string_view kRequestTooLong = "request is longer than 4194304 bytes";
// Followed by ": " and the reader's reason (a syntax error, nesting too deep).
inline constexpr std::string_view kRequestUnreadable = "request is not readable JSON";
inline constexpr std::string_view kRequestNoCommand = "request has no command";
inline constexpr std::string_view kRequestUnknownType = "request has an unknown type";
inline constexpr std::string_view kRequestBadTitle = "request title is not a text";
// Followed by " `<key>`".
inline constexpr std::string_view kRequestDuplicateKey = "request repeats the key";

// Reads one request from its bytes. Never recurses over the input's nesting
// and keeps nothing of an over-long request but its length.
std::expected<Request, RequestError> parse_request(std::string_view bytes);

// What a host does with a request that was read.
struct RequestHandlers {
  // A command call; false leaves the call to be answered "not found".
  std::function<bool(Call)> dispatch;
  // A folder chooser with this title: answers the chosen path, or null.
  std::function<void(std::string title, Responder)> pick_folder;
};

// Reads one request and hands it on. A bad request, or a command `dispatch`
// declines, is answered here; either way the responder that `responder_for`
// made from the request's id is called exactly once in all, by this
// function or by what took the request.
void handle_request(std::string_view bytes, const std::function<Responder(const nlohmann::json& id)>& responder_for,
                    const RequestHandlers& handlers);

// {"ok":<value>} or {"error":"<text>"}; with `id` given, {"id":<id>,...}.
std::string answer_json(const Answer& answer, const nlohmann::json* id = nullptr);
// {"event":"<name>","payload":<payload>}
std::string event_json(std::string_view event, std::string_view payload_json);

}  // namespace kestrune::host
