// Provider streams through the transport: how a broken body ends them, what
// a transport of its own streams, back-pressure from a slow reader, and the
// connection each leaves to the next call, against a loopback server.
#include <gtest/gtest.h>

#include <sstream>

#include "llm/anthropic.hpp"
#include "llm/http_client.hpp"
#include "platform/json/value.hpp"
#include "support/http_server.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm_test::ev;
using llm_test::test_transport;
using testing::HttpServer;
using testing::Reply;

// The provider transport's stream ends with the error a broken body gives.
TEST(TransportStream, BrokenBodiesEndWithStreamErrors) {
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk("data: a\n\n").pause(50ms).reset());
  server.enqueue(Reply::json(500, "down"));
  auto http = test_transport();
  auto [r, got] = llm_test::post_and_drain(*http, server.url(), {}, Value::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(got.bytes, "data: a\n\n");
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->message().rfind("Stream error: ", 0), 0u) << got.failure->message();
  EXPECT_TRUE(got.failure->transient());

  auto [failed, none] = llm_test::post_and_drain(*http, server.url(), {}, Value::object());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error_body, "down");
  EXPECT_TRUE(none.chunks.empty());
}

// A transport of its own, whose streams are lists of items: a provider reads
// them as it reads the standard transport's.
class ItemsTransport : public llm::HttpClient {
 public:
  explicit ItemsTransport(std::vector<llm::ByteStream::Item> items) : items_(std::move(items)) {}
  platform::Async<llm::HttpResponse> post(const std::string&, llm::HeaderList, const llm::BodyText&,
                                          const platform::CancellationToken*) override {
    co_return llm::HttpResponse{200, "{}"};
  }
  platform::Async<llm::StreamingHttpResponse> post_streaming(const std::string&, llm::HeaderList,
                                                             const llm::BodyText&,
                                                             const platform::CancellationToken*) override {
    co_return llm::StreamingHttpResponse{200, std::nullopt, llm::ByteStream::from_items(items_), "", "text/event-stream"};
  }

 private:
  std::vector<llm::ByteStream::Item> items_;
};

TEST(TransportStream, OtherTransportsStreamTheirItems) {
  const std::string stop = llm_test::ev(R"({"type":"message_stop"})");
  const std::string delta =
      llm_test::ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ab"}})");
  struct Case {
    std::vector<llm::ByteStream::Item> items;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {{delta.substr(0, 9), delta.substr(9), stop}, {"text:ab", "done"}},
      {{delta, Error("boom"), stop}, {"text:ab", "failed:boom"}},
      {{}, {"failed:Stream ended without final response"}},
  };
  for (const auto& c : cases) {
    auto client = llm::AnthropicClient("k", "m").with_base_url("http://127.0.0.1:9");
    client.http = std::make_shared<ItemsTransport>(c.items);
    EXPECT_EQ(llm_test::stream_all(client, {llm::Message::user("x")}, std::nullopt, {}).trace, c.trace);
  }
}

// A reader that stops reading holds the socket back; reading again lets
// the whole answer through, in order.
TEST(TransportStream, ASlowReaderHoldsTheStreamBack) {
  const int deltas = 300;
  std::string body = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})");
  for (int i = 0; i < deltas; ++i)
    body += ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"t)" +
               std::to_string(i) + R"( "}})");
  body += ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})");
  body += ev(R"({"type":"message_stop"})");
  HttpServer server;
  server.enqueue(Reply::sse({body}));
  auto c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = test_transport();
  auto read_late = [&]() -> platform::Async<llm_test::Collected> {
    const llm::History messages{llm::Message::user("x")};
    const std::optional<std::string> system;
    const llm::ToolList tools;
    llm::LlmStream stream = co_await c.complete_streaming(messages, system, tools);
    co_await platform::sleep_async(200ms);  // nobody reads: the body waits
    co_return co_await llm_test::collect_async(stream);
  };
  auto got = platform::block_on(read_late());
  ASSERT_TRUE(got.closed);
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.trace.size(), static_cast<std::size_t>(deltas) + 1);
  for (int i = 0; i < deltas; ++i) ASSERT_EQ(got.trace[i], "text:t" + std::to_string(i) + " ");
  ASSERT_EQ(got.done->message.content.size(), 1u);
  std::string text;
  for (int i = 0; i < deltas; ++i) text += "t" + std::to_string(i) + " ";
  EXPECT_EQ(got.done->message.text(), text);
}

std::string anthropic_stream(const std::vector<std::string>& texts) {
  std::string out = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})");
  for (const auto& t : texts)
    out += ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})");
  out += ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})");
  out += ev(R"({"type":"message_stop"})");
  return out;
}

// An event stream whose body, its last chunk included, goes out in one write:
// the client reads the answer and the body's end together.
Reply sse_in_one_write(const std::string& body) {
  std::ostringstream wire;
  wire << testing::response_head(200, {{"Content-Type", "text/event-stream"},
                              {"Cache-Control", "no-cache"},
                              {"Transfer-Encoding", "chunked"}})
       << std::hex << body.size() << "\r\n"
       << body << "\r\n0\r\n\r\n";
  return Reply::raw(wire.str());
}

// A provider stream read to its answer, the body's end come with it, leaves
// its connection to the next call. (Whether an end that comes later is read
// before the next call picks a connection depends on the machine's timing,
// so it is not asserted here.)
TEST(TransportStream, ProviderStreamsKeepTheirConnection) {
  HttpServer server;
  server.enqueue(sse_in_one_write(anthropic_stream({"a", "b"})));
  server.enqueue(sse_in_one_write(anthropic_stream({"c"})));
  server.enqueue(sse_in_one_write(anthropic_stream({"d"})));
  auto c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = test_transport();
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:a", "text:b", "done"}));
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:c", "done"}));
  EXPECT_EQ(llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {}).trace,
            (std::vector<std::string>{"text:d", "done"}));
  EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
}  // namespace zuv
