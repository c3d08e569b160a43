/*
 * Turns the bytes of one request into a Request or a refusal, hands it to the host's handlers, and
 * writes answers and events as JSON text. The bytes pass a size check, then the strict reader, and
 * only then nlohmann's parser; the fields are checked last. A refusal carries the id once it is
 * known, so that the answer can be matched to its request.
 */
#include "lib/request_message.h"

#include <exception>
#include <optional>
#include <utility>

#include "common/json.h"
#include "lib/command_table.h"

namespace kestrune::host {
namespace {

RequestError refuse(std::string_view message, nlohmann::json id = nullptr) {
  return RequestError{std::move(id), std::string(message)};
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view bytes) {
  if (bytes.size() > kMaxRequestBytes) return std::unexpected(refuse(kRequestTooLong));

  // The strict reader checks the syntax and the nesting without recursing;
  // only a request it accepted reaches nlohmann's DOM, whose building and
  // printing do recurse.
  auto keys = json::read<json::KeyList>(bytes, {.max_depth = kMaxRequestDepth});
  if (!keys) {
    // Well-formed JSON that is not an object, such as `[1,"c"]`, is no syntax error: it is refused
    // as a request without a command.
    if (!keys.error().syntax) return std::unexpected(refuse(kRequestNoCommand));
    return std::unexpected(refuse(std::string(kRequestUnreadable) + ": " + keys.error().message));
  }
  std::optional<std::string> duplicate;
  bool has_id = false;
  bool has_type = false;
  bool has_command = false;
  bool has_args = false;
  bool has_title = false;
  // Repeats have to be found in this key list, since nlohmann's parser keeps one value for a
  // repeated key and reports nothing. Keys outside these five are ignored, even when repeated.
  for (const std::string& key : keys->names) {
    bool* seen = key == "id"        ? &has_id
                 : key == "type"    ? &has_type
                 : key == "command" ? &has_command
                 : key == "args"    ? &has_args
                 : key == "title"   ? &has_title
                                    : nullptr;
    if (seen == nullptr) continue;
    // The first repeat is the one reported: command, args, args, command names `args`.
    if (*seen && !duplicate) duplicate = key;
    *seen = true;
  }

  nlohmann::json request;
  try {
    request = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return std::unexpected(refuse(std::string(kRequestUnreadable) + ": " + e.what()));
  }
  // The flag is asked first because operator[] on a missing key would insert it.
  nlohmann::json id = has_id ? request["id"] : nlohmann::json(nullptr);
  if (duplicate) {
    // Which of two ids is meant cannot be known: neither is echoed.
    if (*duplicate == "id") id = nullptr;
    return std::unexpected(refuse(std::string(kRequestDuplicateKey) + " `" + *duplicate + "`", id));
  }
  Request out;
  if (has_type) {
    const nlohmann::json& type = request["type"];
    // A value of another JSON type compares unequal to a text, so `["invoke"]` ends as an unknown
    // type and throws nothing.
    if (type == "pickFolder") {
      out.type = RequestType::PickFolder;
    } else if (type != "invoke") {
      return std::unexpected(refuse(kRequestUnknownType, std::move(id)));
    }
  }
  // Answered before the command check, as a folder request needs no command.
  if (out.type == RequestType::PickFolder) {
    if (has_title && !request["title"].is_string()) return std::unexpected(refuse(kRequestBadTitle, std::move(id)));
    if (has_title) out.title = request["title"].get<std::string>();
    out.id = std::move(id);
    return out;
  }
  if (!has_command || !request["command"].is_string()) {
    return std::unexpected(refuse(kRequestNoCommand, std::move(id)));
  }
  out.id = std::move(id);
  out.command = request["command"].get<std::string>();
  // Passed on whatever its JSON type; without the key the default empty object stays.
  if (has_args) out.args = request["args"];
  return out;
}

void handle_request(std::string_view bytes, const std::function<Responder(const nlohmann::json& id)>& responder_for,
                    const RequestHandlers& handlers) {
  auto request = parse_request(bytes);
  if (!request) {
    responder_for(request.error().id)(Answer{false, {}, std::move(request.error().message)});
    return;
  }
  // One responder is made for each request, on either path, and moves to whoever takes the
  // request.
  Responder respond = responder_for(request->id);
  if (request->type == RequestType::PickFolder) {
    handlers.pick_folder(std::move(request->title), std::move(respond));
    return;
  }
  Call call;
  call.command = std::move(request->command);
  call.args = std::move(request->args);
  call.respond = std::move(respond);
  // `dispatch` leaves a call it declines untouched, so its responder and
  // name are still here to answer it.
  if (!handlers.dispatch(call)) {
    call.respond(Answer{false, {}, lib::command_not_found_message(call.command)});
  }
}

std::string answer_json(const Answer& answer, const nlohmann::json* id) {
  std::string out = "{";
  if (id != nullptr) out += "\"id\":" + id->dump() + ",";
  if (answer.ok) {
    // Spliced in as it stands, so value_json must already be valid JSON.
    out += "\"ok\":" + answer.value_json;
  } else {
    // Error texts may hold bytes that are not UTF-8; with `replace` they become U+FFFD, where the
    // default dump would throw.
    out += "\"error\":" +
           nlohmann::json(answer.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

std::string event_json(std::string_view event, std::string_view payload_json) {
  std::string out = "{\"event\":";
  // The name is quoted and escaped here; the payload must already be JSON.
  out += nlohmann::json(std::string(event)).dump();
  out += ",\"payload\":";
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace kestrune::host
