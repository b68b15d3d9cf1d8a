// A 200 answer to a streamed call that is no event stream, through both
// provider clients over the wire: a proxy's HTML page or a JSON error body
// fails the stream with an error that names the status, the content type and
// what the server said (an HTML page without its tags), of kind Remote;
// answers the parser reads (an event stream under another type, a whole
// JSON answer) are read as before.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "support/http_server.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using testing::HttpServer;
using testing::Reply;

struct Case {
  const char* name;
  const char* provider;
  std::string content_type;
  std::string body;
  std::string error;  // empty: the answer's text is "ok"
};

std::shared_ptr<llm::LlmClient> client_for(const std::string& provider, const std::string& url) {
  if (provider == "anthropic")
    return std::make_shared<llm::AnthropicClient>(llm::AnthropicClient("k", "m").with_base_url(url));
  return std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("k", "m").with_base_url(url));
}

const std::string kPage =
    "<!DOCTYPE html>\r\n<html><head><title>502 Bad Gateway</title></head>\r\n"
    "<body>\r\n<center><h1>Overloaded, try later</h1></center>\r\n<hr><center>proxy</center>\r\n</body></html>\r\n";
const std::string kAnthropicError =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded, try later"}})";
const std::string kOpenAiAnswer =
    R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
const std::string kAnthropicStream =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[],\"model\":\"m\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":1}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
// 2047 bytes of text, then a character of two bytes cut by the 2048 kept.
const std::string kLong = std::string(2047, 'x') + "\xC3\xA9 and more";

TEST(UnreadAnswer, AnAnswerThatIsNoEventStreamNamesWhatCameBack) {
  const std::vector<Case> cases = {
      {"openai html", "openai", "text/html", kPage,
       "OpenAI API answered 200 OK with text/html instead of an event stream: 502 Bad Gateway Overloaded, try "
       "later proxy"},
      {"anthropic html", "anthropic", "text/html; charset=utf-8", kPage,
       "Anthropic API answered 200 OK with text/html; charset=utf-8 instead of an event stream: 502 Bad Gateway "
       "Overloaded, try later proxy"},
      {"anthropic json error", "anthropic", "application/json", kAnthropicError,
       "Anthropic API answered 200 OK with application/json instead of an event stream: " + kAnthropicError},
      {"anthropic empty", "anthropic", "text/plain", "", "Anthropic API answered 200 OK with text/plain instead of "
                                                         "an event stream"},
      {"anthropic long text", "anthropic", "text/plain", kLong,
       "Anthropic API answered 200 OK with text/plain instead of an event stream: " + std::string(2047, 'x')},
      // What the parsers read stays theirs.
      {"openai whole answer", "openai", "application/json", kOpenAiAnswer, ""},
      {"anthropic stream as text/plain", "anthropic", "text/plain", kAnthropicStream, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.enqueue(Reply::status(200, c.body, {{"Content-Type", c.content_type}}));
    server.enqueue(Reply::status(200, c.body, {{"Content-Type", c.content_type}}));
    auto client = client_for(c.provider, server.url());
    const llm_test::Collected got = llm_test::stream_all(*client, {llm::Message::user("x")}, std::nullopt, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.done) << ::testing::PrintToString(got.trace);
      EXPECT_EQ(got.done->text(), "ok");
      continue;
    }
    ASSERT_TRUE(got.error) << ::testing::PrintToString(got.trace);
    EXPECT_EQ(got.error->message(), c.error);
    EXPECT_EQ(got.error->kind(), ErrorKind::Remote);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

}  // namespace
}  // namespace zuv
