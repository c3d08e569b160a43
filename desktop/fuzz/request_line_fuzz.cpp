// The request reader of both hosts: one request line or page message, read
// and answered exactly once, with an answer line the page can always read.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fuzz_target.h"
#include "lib/request_message.h"

namespace {

namespace host = kestrune::host;

// The answer line a host writes is one valid JSON object.
void check_answer_line(const host::Answer& answer, const nlohmann::json& id) {
  const std::string line = host::answer_json(answer, &id);
  FUZZ_CHECK(kestrune::text::is_valid_utf8(line));
  FUZZ_CHECK(nlohmann::json::accept(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kestrune::fuzz::as_text(data, size);
  if (const auto request = host::parse_request(bytes)) {
    (void)request->id.dump();
    (void)request->args.dump();
  } else {
    check_answer_line(host::Answer{false, {}, request.error().message}, request.error().id);
  }

  // Declined, taken by a command or by the folder chooser, every request is
  // answered once.
  for (const bool take : {false, true}) {
    int answers = 0;
    host::RequestHandlers handlers;
    handlers.dispatch = [&](host::Call call) {
      if (!take) return false;
      call.respond(host::Answer{true, "null", {}});
      return true;
    };
    handlers.pick_folder = [](std::string, host::Responder respond) { respond(host::Answer{true, "null", {}}); };
    host::handle_request(
        bytes,
        [&](const nlohmann::json& id) {
          return host::Responder([&answers, id](host::Answer answer) {
            ++answers;
            check_answer_line(answer, id);
          });
        },
        handlers);
    FUZZ_CHECK(answers == 1);
  }
  return 0;
}
