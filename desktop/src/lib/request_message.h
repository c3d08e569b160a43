// One request from the page to the back-end, as both hosts receive it: a
// line of the headless driver's input, or a message posted by the window's
// page. Both read it with the same rules and answer every bad one once.
//
//   {"id": <any JSON, optional>, "command": "<name>", "args": {...optional}}
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/shell.h"

namespace kestrune::shell {

// A request names a command and carries a few short texts; anything near
// this size is hostile or broken, and is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Arrays and objects nested this deep are refused (the request object
// itself is level 1).
inline constexpr std::size_t kMaxRequestDepth = 32;

struct Request {
  nlohmann::json id;  // null when the request has none
  std::string command;
  nlohmann::json args = nlohmann::json::object();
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
// Followed by " `<key>`".
inline constexpr std::string_view kRequestDuplicateKey = "request repeats the key";

// Reads one request from its bytes. Never recurses over the input's nesting
// and keeps nothing of an over-long request but its length.
std::expected<Request, RequestError> parse_request(std::string_view bytes);

// Reads one request and hands it to `dispatch`. A bad request, or a command
// `dispatch` declines, is answered here; either way the responder that
// `responder_for` made from the request's id is called exactly once, by
// this function or by the command that took the call.
void handle_request(std::string_view bytes,
                    const std::function<Responder(const nlohmann::json& id)>& responder_for,
                    const std::function<bool(Call)>& dispatch);

}  // namespace kestrune::shell
