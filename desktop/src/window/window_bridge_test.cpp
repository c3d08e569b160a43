#include "window/window_bridge.h"

#include <gtest/gtest.h>

namespace kestrune::window {
namespace {

using nlohmann::json;

TEST(WindowBridge, OnlyTheAppsOwnPagesAreItsOrigin) {
  for (const char* url : {"kestrune://app/index.html", "kestrune://app/", "kestrune://app/assets/x.js?y#z"}) {
    EXPECT_TRUE(is_app_url(url)) << url;
  }
  for (const char* url :
       {"", "kestrune://app", "kestrune://app.example/index.html", "kestrune://app@evil/",
        "kestrune://apps/index.html", "kestrune://app:80/index.html", "https://app/index.html",
        "file:///index.html", "about:blank", "KESTRUNE://app/index.html", "data:text/html,kestrune://app/"}) {
    EXPECT_FALSE(is_app_url(url)) << url;
  }
}

// Every message gets exactly one reply, as the page's bridge expects.
TEST(WindowBridge, EveryMessageIsAnsweredExactlyOnce) {
  const std::string page = "kestrune://app/index.html";
  struct Case {
    std::string name;
    std::string page;
    std::optional<std::string> text;
    std::string reply;  // the answer's JSON text; "" when the call was taken
  };
  const std::vector<Case> cases{
      {"a command", page, R"({"type":"invoke","command":"downloader_installation_state","args":{}})", ""},
      {"a folder", page, R"({"type":"pickFolder","title":"Elegí la carpeta de Kestrune"})", ""},
      {"an unknown name", page, R"({"type":"invoke","command":"plugin:opener|open_url","args":{}})",
       R"({"error":"Command plugin:opener|open_url not found"})"},
      {"another origin", "https://example.com/", R"({"type":"invoke","command":"downloader_installation_state"})",
       R"({"error":"message from another origin refused"})"},
      {"no page yet", "", R"({"type":"invoke","command":"downloader_installation_state"})",
       R"({"error":"message from another origin refused"})"},
      {"not a text", page, std::nullopt, R"({"error":"request is not a JSON text"})"},
      {"malformed JSON", page, R"({"type":"invoke",)", "unreadable"},
      {"an object nested too deep", page,
       R"({"type":"invoke","command":"x","args":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "unreadable"},
      {"oversized", page, std::string(host::kMaxRequestBytes + 1, ' '),
       R"({"error":"request is longer than 4194304 bytes"})"},
      {"another kind of request", page, R"({"type":"openUrl","url":"https://example.com"})",
       R"({"error":"request has an unknown type"})"},
  };
  for (const auto& c : cases) {
    int responders = 0;
    std::vector<std::string> replies;
    std::vector<std::string> taken;
    const host::RequestHandlers handlers{[&](host::Call call) {
                                           if (call.command != "downloader_installation_state") return false;
                                           taken.push_back(call.command);
                                           call.respond(host::Answer{true, "null", {}});
                                           return true;
                                         },
                                         [&](std::string title, host::Responder respond) {
                                           taken.push_back("folder:" + title);
                                           respond(host::Answer{true, "null", {}});
                                         }};
    handle_page_message(
        c.page, c.text,
        [&]() -> host::Responder {
          ++responders;
          return [&](host::Answer answer) { replies.push_back(host::answer_json(answer)); };
        },
        handlers);
    EXPECT_EQ(responders, 1) << c.name;
    ASSERT_EQ(replies.size(), 1u) << c.name;
    if (c.reply.empty()) {
      EXPECT_EQ(taken.size(), 1u) << c.name;
      EXPECT_EQ(replies[0], R"({"ok":null})") << c.name;
    } else if (c.reply == "unreadable") {
      EXPECT_TRUE(taken.empty()) << c.name;
      EXPECT_TRUE(json::parse(replies[0])["error"].get<std::string>().starts_with(host::kRequestUnreadable))
          << c.name << ": " << replies[0];
    } else {
      EXPECT_TRUE(taken.empty()) << c.name;
      EXPECT_EQ(replies[0], c.reply) << c.name;
    }
  }
}

TEST(WindowBridge, EventsReachThePageAsTheHostEventWithTheDriversText) {
  EXPECT_EQ(event_delivery_script(),
            R"(document.dispatchEvent(new CustomEvent("kestrune:host-event", { detail: message }));)");
}

}  // namespace
}  // namespace kestrune::window
