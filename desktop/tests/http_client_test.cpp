// The blocking HTTP client against the fake store over real TLS.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/store_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::ScriptedAnswer;

const std::string kOffersUrl = "https://api.kestrune.test/api/v1/upgrades/offers/?regionCode=AR&currencyCode=ARS";

// A valid request with the default token. Tests copy it and change one field, so a refusal can be
// traced to that field.
net::HttpRequest offers_request() {
  net::HttpRequest request;
  request.url = kOffersUrl;
  request.headers = {{"Authorization", "Bearer " + std::string(testing::FakeStore::kDefaultToken)}};
  return request;
}

// The blocks of an ended stream, in order.
std::vector<std::string> blocks_of(BlockStream& stream) {
  std::vector<std::string> blocks;
  // wait gives null once the index passes the last block of an ended stream, which stops the loop.
  // The stream must therefore be ended before this is called.
  for (std::size_t i = 0; const std::string* block = stream.wait(i); ++i) blocks.push_back(*block);
  return blocks;
}

std::string joined(const std::vector<std::string>& blocks) {
  std::string out;
  for (const auto& block : blocks) out += block;
  return out;
}

std::unique_ptr<net::HttpClient> client_for(net::HttpClientConfig config) {
  auto client = net::HttpClient::create(std::move(config));
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a pointer.
  EXPECT_TRUE(client.has_value());
  return client ? std::move(*client) : nullptr;
}

TEST(HttpClient, ReusesConnectionsAndServesSeveralThreadsAtOnce) {
  testing::StoreFixture f;
  auto client = client_for(f.upgrade_config());
  ASSERT_TRUE(client->send(offers_request()).has_value());
  ASSERT_TRUE(client->send(offers_request()).has_value());
  auto recorded = f.store.requests();
  ASSERT_EQ(recorded.size(), 2u);
  // remote_port is the client's end of the connection, so two requests from the same port came
  // over one connection.
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port) << "the connection was not reused";
  EXPECT_FALSE(recorded[0].header("User-Agent").has_value());

  std::vector<std::thread> threads;
  // The threads only count successes, and the check follows after the joins: 6 threads with 4
  // requests each make 24.
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto response = client->send(offers_request());
        if (response && response->status == 200 && !response->body_error) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
  std::set<int> ports;
  for (const auto& r : f.store.requests()) ports.insert(r.remote_port);
  // The record still holds the two requests from before the threads. Six callers plus that first
  // connection make at most 7 ports, and fewer if it was reused.
  EXPECT_LE(ports.size(), 7u);  // at most one connection per concurrent caller
}

TEST(HttpClient, RefusesHeaderValuesThatCouldSplitTheRequest) {
  testing::StoreFixture f;
  auto client = client_for(f.upgrade_config());
  for (const std::string& value :
       std::vector<std::string>{"Bearer a\r\nX-Injected: 1", "Bearer a\nb", "Bearer a\rb",
                                std::string("Bearer a\0b", 10), "Bearer \x7f"}) {
    // Each value holds a control character: CR, LF, NUL or DEL. The NUL one is built with its
    // length, 10, because a plain literal would end at the NUL and become harmless.
    auto request = offers_request();
    request.headers = {{"Authorization", value}};
    EXPECT_FALSE(client->send(request).has_value());
  }
  auto bad_name = offers_request();
  bad_name.headers.emplace_back("X Bad", "1");
  EXPECT_FALSE(client->send(bad_name).has_value());
  // One check covers all the refusals above, the five values and the name with a space: none of
  // them reached the store.
  EXPECT_EQ(f.store.request_count(), 0u);

  // A tab is the one control character that HTTP allows inside a field value, so this request must
  // go through.
  auto tab = offers_request();
  tab.headers.emplace_back("X-Tab", "a\tb");
  EXPECT_TRUE(client->send(tab).has_value());
}

// There are three outcomes: no response at all when the head never arrives, a response with
// body_error when only the body fails, and a complete response. A failed body must not hide the
// status.
TEST(HttpClient, TellsANoAnswerFromABodyThatCannotBeRead) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    bool read_error_body;
    bool head_expected;
    bool body_expected;
  };
  // 3000 bytes exceed both caps set below, 2000 for a normal body and 1000 for an error body. The
  // first 2000 bytes alone just fit, as the cap is inclusive.
  const std::string big(3000, 'x');
  const std::vector<Case> cases = {
      {"head never comes", ScriptedAnswer::with(200, "{}").delayed(30s), false, false, false},
      {"body stalls", ScriptedAnswer::with(200, std::string(200, ' ') + "{}").stalled(), false, true, false},
      {"body over the cap", ScriptedAnswer::with(200, big), false, true, false},
      {"body at the cap", ScriptedAnswer::with(200, big.substr(0, 2000)), false, true, true},
      {"refused answer not read", ScriptedAnswer::with(500, "oops"), false, true, false},
      {"refused answer read", ScriptedAnswer::with(500, "oops"), true, true, true},
      {"refused answer over its cap", ScriptedAnswer::with(500, big), true, true, false},
  };
  for (const auto& c : cases) {
    for (const bool in_blocks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_blocks ? ", in blocks" : ""));
      testing::StoreFixture f;
      auto config = f.upgrade_config(testing::StoreFixture::timeouts_for(c.answer));
      config.max_body_bytes = 2000;
      config.max_error_body_bytes = 1000;
      auto client = client_for(config);
      f.store.script(Endpoint::Offers, c.answer);
      auto request = offers_request();
      request.read_error_body = c.read_error_body;
      BlockStream stream;
      if (in_blocks) request.body_stream = &stream;
      auto response = client->send(request);
      // Ended whatever send returned, so that blocks_of below can run to the end of the stream
      // instead of waiting for more.
      stream.end();
      ASSERT_EQ(response.has_value(), c.head_expected);
      if (!response) continue;
      EXPECT_EQ(response->status, c.answer.status);
      EXPECT_EQ(!response->body_error.has_value(), c.body_expected);
      if (c.body_expected) {
        // Only a 2xx answer's body goes into the stream.
        const bool blocks_expected = in_blocks && net::is_success_status(c.answer.status);
        EXPECT_EQ(joined(blocks_of(stream)), blocks_expected ? *c.answer.body : "");
        // The body ends up in exactly one place. The 500 answer "oops" stays in response->body
        // even when a stream was given.
        EXPECT_EQ(response->body, blocks_expected ? "" : *c.answer.body);
      }
    }
  }
}

TEST(HttpClient, StreamsALargeBodyInBlocksOfBoundedSize) {
  testing::StoreFixture f;
  auto config = f.upgrade_config();
  // 1,048,576 bytes, well above the 300,000 sent, so the cap plays no part in this test.
  config.max_body_bytes = 1 << 20;
  auto client = client_for(config);
  std::string body(300'000, ' ');
  // Every seventh byte becomes a letter: a, h, o, v, c and so on, repeating after 182 bytes. A
  // lost or swapped block would shift the pattern and fail the comparison.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  f.store.script(Endpoint::Offers, ScriptedAnswer::with(200, body));
  auto request = offers_request();
  BlockStream stream;
  request.body_stream = &stream;
  auto response = client->send(request);
  stream.end();
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(response->body_error.has_value());
  EXPECT_EQ(response->body, "");
  const auto blocks = blocks_of(stream);
  EXPECT_EQ(joined(blocks), body);
  EXPECT_GT(blocks.size(), 1u);
  // The limit is 65,536 bytes a block, so 300,000 bytes need at least 5 blocks.
  for (const auto& block : blocks) EXPECT_LE(block.size(), std::size_t{64} << 10);
}

TEST(HttpClient, HttpsOnlyClientSendsNothingElse) {
  testing::StoreFixture f;
  auto client = client_for(f.download_config());
  auto request = offers_request();
  // Only the scheme differs from an address the client would accept, and the request fails before
  // anything reaches the store.
  request.url = "http://api.kestrune.test/api/v1/upgrades/offers/";
  EXPECT_FALSE(client->send(request).has_value());
  EXPECT_EQ(f.store.request_count(), 0u);
}

TEST(HttpClient, StatusLinesUseTheStandardReasonPhrases) {
  EXPECT_EQ(net::status_with_reason(200), "200 OK");
  EXPECT_EQ(net::status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(net::status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(net::status_with_reason(503), "503 Service Unavailable");
  // 299 and 599 lie in valid ranges but have no standard phrase, so they get a fixed placeholder
  // and the number is kept.
  EXPECT_EQ(net::status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(net::status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace kestrune
