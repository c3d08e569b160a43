// The request reader of both hosts: one request line or page message, read
// and answered exactly once, with an answer line the page can always read.
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fuzz_target.h"
#include "lib/request_message.h"

namespace {

namespace shell = kestrune::shell;

// The answer line a host writes is one valid JSON object.
void check_answer_line(const shell::Answer& answer, const nlohmann::json& id) {
  const std::string line = shell::answer_json(answer, &id);
  FUZZ_CHECK(kestrune::text::is_valid_utf8(line));
  FUZZ_CHECK(nlohmann::json::accept(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = kestrune::fuzz::as_text(data, size);
  if (const auto request = shell::parse_request(bytes)) {
    (void)request->id.dump();
    (void)request->args.dump();
  } else {
    check_answer_line(shell::Answer{false, {}, request.error().message}, request.error().id);
  }

  // Declined, taken by a command or by the folder chooser, every request is
  // answered once.
  for (const bool take : {false, true}) {
    int answers = 0;
    shell::RequestHandlers handlers;
    handlers.dispatch = [&](shell::Call call) {
      if (!take) return false;
      call.respond(shell::Answer{true, "null", {}});
      return true;
    };
    handlers.pick_folder = [](std::string, shell::Responder respond) {
      respond(shell::Answer{true, "null", {}});
    };
    shell::handle_request(
        bytes,
        [&](const nlohmann::json& id) {
          return shell::Responder([&answers, id](shell::Answer answer) {
            ++answers;
            check_answer_line(answer, id);
          });
        },
        handlers);
    FUZZ_CHECK(answers == 1);
  }
  return 0;
}
