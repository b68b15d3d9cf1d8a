// Thinking blocks through the Anthropic client: read from whole and streamed
// replies, written back at the head of assistant messages, never logged and
// never streamed as text.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using llm::AnthropicClient;
using llm::ContentBlock;
using llm::Message;
using platform::log::Level;
using testing::HttpServer;
using testing::Reply;

constexpr const char* kSecret = "private chain of reasoning";

AnthropicClient thinking_client_for(const HttpServer& server) {
  AnthropicClient c = AnthropicClient("sk-ant", "claude-test").with_base_url(server.url());
  c.http = llm_test::test_transport(std::chrono::seconds(20));
  return c;
}

Message assistant(std::vector<ContentBlock> blocks) {
  Message m;
  m.role = "assistant";
  m.content = std::move(blocks);
  return m;
}

using llm_test::ev;

TEST(AnthropicThinking, RequestPlacesThinkingFirstOnlyWhenEnabled) {
  HttpServer server;  // only for the URL
  auto c = thinking_client_for(server);
  const auto tool = ContentBlock::tool_use("toolu_1", "read", Value{{"path", "a"}});
  const auto think = ContentBlock::thinking(kSecret, "c2ln");
  const auto redacted = ContentBlock::redacted_thinking("ENCRYPTED");
  Message user_with_thinking = Message::user("hi");
  user_with_thinking.content.push_back(think);
  const std::vector<Message> history = {user_with_thinking,
                                        assistant({ContentBlock::text("Looking."), think, redacted, tool}),
                                        Message::tool_result("toolu_1", "ok", false)};

  const llm::ToolList tools{llm::ToolDefinition{"read", "Reads a file", Value{{"type", "object"}}}};
  c.thinking_budget = 1024;
  const Value on = c.build_request(history, std::nullopt, tools)["messages"];
  EXPECT_EQ(json::dump(on[1]["content"]),
            R"([{"signature":"c2ln","thinking":"private chain of reasoning","type":"thinking"},)"
            R"({"data":"ENCRYPTED","type":"redacted_thinking"},{"text":"Looking.","type":"text"},)"
            R"({"id":"toolu_1","input":{"path":"a"},"name":"read","type":"tool_use"}])");
  EXPECT_EQ(json::dump(on[0]["content"]), R"([{"text":"hi","type":"text"}])");  // assistant-only blocks

  // Without a budget the body is the one the history without thinking gives.
  c.thinking_budget.reset();
  std::vector<Message> plain;
  for (const auto& m : history) plain.push_back(m.without_thinking());
  EXPECT_EQ(json::dump(c.build_request(history, std::nullopt, tools)),
            json::dump(c.build_request(plain, std::nullopt, tools)));
  EXPECT_EQ(plain[1].content.size(), 2u);

  // The OpenAI-compatible wire format has no place for them.
  EXPECT_EQ(json::dump(Value(llm::convert_messages(history))), json::dump(Value(llm::convert_messages(plain))));
}

TEST(AnthropicThinking, WholeReplyKeepsThinkingInOrderAndLogsNone) {
  HttpServer server;
  server.enqueue(Reply::json(
      200, std::string(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[)") +
               R"({"type":"thinking","thinking":")" + kSecret + R"(","signature":"sig=="},)" +
               R"({"type":"redacted_thinking","data":"OPAQUE"},{"type":"text","text":"Reading."},)" +
               R"({"type":"tool_use","id":"toolu_2","name":"read","input":{"path":"b"}}],)" +
               R"("stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":6}})"));
  auto c = thinking_client_for(server);
  c.thinking_budget = 1024;
  testing::LogCapture logs(Level::Trace);
  auto r = llm_test::complete(c, {Message::user("x"), assistant({ContentBlock::thinking(kSecret, "s"), ContentBlock::text("a")}),
                       Message::user("y")},
                      std::nullopt, {});
  ASSERT_EQ(r.message.content.size(), 4u);
  EXPECT_EQ(r.message.content[0], ContentBlock::thinking(kSecret, "sig=="));
  EXPECT_EQ(r.message.content[1], ContentBlock::redacted_thinking("OPAQUE"));
  EXPECT_EQ(r.text(), "Reading.");
  EXPECT_EQ(r.tool_calls().at(0).id, "toolu_2");
  // The request and the reply were both logged at debug level, without the reasoning.
  EXPECT_TRUE(logs.contains(Level::Debug, "HTTP POST to "));
  EXPECT_TRUE(logs.contains(Level::Debug, "Thinking { .. }"));
  EXPECT_FALSE(logs.contains(kSecret));
  EXPECT_FALSE(logs.contains("OPAQUE"));
  EXPECT_NE(server.request(0).body.find(kSecret), std::string::npos);  // it did go to the provider
}

TEST(AnthropicThinking, StreamKeepsThinkingOutOfTheDeltas) {
  const std::string wire =
      ev(R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":5,"output_tokens":1}}})") +
      ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"private chain "}})") +
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"of reasoning"}})") +
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB+sig=="}})") +
      ev(R"({"type":"content_block_stop","index":0})") +
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"OPAQUE"}})") +
      ev(R"({"type":"content_block_stop","index":1})") +
      ev(R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})") +
      ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Reading."}})") +
      ev(R"({"type":"content_block_stop","index":2})") +
      ev(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_3","name":"read","input":{}}})") +
      ev(R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      ev(R"({"type":"content_block_stop","index":3})") +
      ev(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})") +
      ev(R"({"type":"message_stop"})");
  HttpServer server;
  for (std::size_t piece : {std::size_t{7}, std::size_t{100000}}) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < wire.size(); i += piece) chunks.push_back(wire.substr(i, piece));
    server.enqueue(Reply::sse(chunks));
    auto c = thinking_client_for(server);
    auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    EXPECT_EQ(got.trace, (std::vector<std::string>{"text:Reading.", "start:toolu_3/read", "input:{}", "done"}))
        << "piece " << piece;
    ASSERT_TRUE(got.done);
    const auto& content = got.done->message.content;
    ASSERT_EQ(content.size(), 4u);
    EXPECT_EQ(content[0], ContentBlock::thinking(kSecret, "EqQB+sig=="));
    EXPECT_EQ(content[1], ContentBlock::redacted_thinking("OPAQUE"));
    EXPECT_EQ(content[2], ContentBlock::text("Reading."));
    EXPECT_TRUE(content[3].as_tool_use());
  }
}

TEST(AnthropicThinking, HistoryJsonFormRoundTrips) {
  const Message m = assistant({ContentBlock::thinking("t", "s"), ContentBlock::redacted_thinking("d"),
                               ContentBlock::text("x")});
  const std::string text = json::to_string(m);
  EXPECT_EQ(text,
            R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
            R"({"type":"redacted_thinking","data":"d"},{"type":"text","text":"x"}]})");
  EXPECT_EQ(json::from_str<Message>(text), m);
  EXPECT_EQ(m.text(), "x");
  EXPECT_TRUE(m.tool_calls().empty());
  EXPECT_THROW(json::from_str<Message>(R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})"),
               json::JsonError);  // a thinking block without its signature cannot go back
}

}  // namespace
}  // namespace zuv
