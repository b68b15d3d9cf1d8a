// The OpenAI-compatible client: conversions, the complete call and its reply records.
#include <gtest/gtest.h>

#include <set>

#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/llm/messages.hpp"
#include "support/openai_stream_shapes.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm::ContentBlock;
using llm::Message;
using llm::OpenAiClient;
using llm::ToolResultContent;
using llm::ToolResultContentField;
using platform::log::Level;
using testing::message_of;
using testing::HttpServer;
using testing::Reply;

OpenAiClient openai_client_for(const HttpServer& server) {
  OpenAiClient c = OpenAiClient("sk-oa-secret", "gpt-test").with_base_url(server.url() + "/v1/");
  c.http = llm_test::test_transport();
  c.retry_config.initial_delay_ms = 1;
  return c;
}


std::string converted(const Message& m) {
  Value all = Value::array();
  for (auto& v : llm::convert_messages({m})) all.push_back(v);
  return json::dump(all);
}

TEST(OpenAiConvert, MessagesBecomeChatCompletionObjects) {
  llm::ImageSource png{"base64", "image/png", "AAA"};
  auto result_list = ToolResultContentField::blocks(
      {ToolResultContent::text("x"), ToolResultContent::image(png), ToolResultContent::text("y")});
  const std::vector<std::pair<Message, std::string>> cases = {
      {Message::user("Hi"), R"([{"content":"Hi","role":"user"}])"},
      {message_of("user", {ContentBlock::text("a"), ContentBlock::text("b")}),
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
      {message_of("user", {}), R"([{"content":[],"role":"user"}])"},
      {message_of("developer", {ContentBlock::text("d")}), R"([{"content":"d","role":"developer"}])"},
      // A single image is a one-part list, not an empty text.
      {message_of("user", {ContentBlock::image(png)}),
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}],"role":"user"}])"},
      {message_of("assistant", {ContentBlock::image(png)}),
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}],)"
       R"("role":"assistant"}])"},
      // Reasoning goes back only where there is some.
      {message_of("assistant", {ContentBlock::text("t")}, "why"),
       R"([{"content":"t","reasoning_content":"why","role":"assistant"}])"},
      {message_of("assistant", {ContentBlock::text("t")}, ""), R"([{"content":"t","role":"assistant"}])"},
      {message_of("assistant", {ContentBlock::tool_use("c9", "f", Value::object())}, "look first"),
       R"([{"content":"","reasoning_content":"look first","role":"assistant","tool_calls":[{"function":{"arguments":"{}",)"
       R"("name":"f"},"id":"c9","type":"function"}]}])"},
      {message_of("assistant", {ContentBlock::tool_use("call_0", "read", Value{{"path", "a.txt"}, {"mode", "r"}})}),
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":)"
       R"("{\"mode\":\"r\",\"path\":\"a.txt\"}","name":"read"},"id":"call_0","type":"function"}]}])"},
      {message_of("assistant", {ContentBlock::text("a"), ContentBlock::tool_use("c1", "f", Value::object()),
                         ContentBlock::text("b")}),
       R"([{"content":"ab","role":"assistant","tool_calls":[{"function":{"arguments":"{}",)"
       R"("name":"f"},"id":"c1","type":"function"}]}])"},
      {Message::tool_result("call_0", "done", true), R"([{"content":"done","role":"tool","tool_call_id":"call_0"}])"},
      {Message::tool_result_with_images("call_1", "file", {{"\x89PNG", "image/png"}}, false),
       R"([{"content":"file","role":"tool","tool_call_id":"call_1"}])"},
      // Every tool result is a tool message of its own; the other blocks stay together.
      {message_of("user", {ContentBlock::text("see"), ContentBlock::tool_result("A", ToolResultContentField::text("ra"), false),
                    ContentBlock::tool_result("B", result_list, std::nullopt)}),
       R"([{"content":"ra","role":"tool","tool_call_id":"A"},{"content":"x\ny","role":"tool","tool_call_id":"B"},)"
       R"({"content":"see","role":"user"}])"},
      {message_of("user", {ContentBlock::tool_result("A", ToolResultContentField::text("1"), false),
                    ContentBlock::tool_result("B", ToolResultContentField::text("2"), false)}),
       R"([{"content":"1","role":"tool","tool_call_id":"A"},{"content":"2","role":"tool","tool_call_id":"B"}])"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(converted(m), want) << json::to_string(m);

  std::vector<llm::ToolDefinition> tools = {{"read", "Read a file", Value{{"type", "object"}}}};
  EXPECT_EQ(json::dump(llm::convert_tools(tools)[0]),
            R"({"function":{"description":"Read a file","name":"read","parameters":{"type":"object"}},"type":"function"})");
}

TEST(OpenAiConvert, RequestHeaders) {
  HttpServer server;
  auto c = openai_client_for(server);
  EXPECT_EQ(c.request_headers(), (llm::HeaderList{{"Authorization", "Bearer sk-oa-secret"}}));
  c.api_key = "";
  EXPECT_EQ(c.request_headers(), (llm::HeaderList{{"Authorization", "Bearer "}}));
  c.custom_headers = {{"AuThOrIzAtIoN", "Token t"}, {"x-org", "o"}};
  EXPECT_EQ(c.request_headers(), (llm::HeaderList{{"AuThOrIzAtIoN", "Token t"}, {"x-org", "o"}}));
}

TEST(OpenAiConvert, PathsAndBaseUrls) {
  auto c = OpenAiClient("k", "m").with_base_url("https://llm.example/v1/");
  EXPECT_EQ(c.chat_url(), "https://llm.example/v1/chat/completions");
  auto d = OpenAiClient("k", "m").with_chat_completions_path("api/chat");
  EXPECT_EQ(d.chat_completions_path, "/api/chat");
  EXPECT_EQ(OpenAiClient("k", "m").with_chat_completions_path("").chat_completions_path, "/");
  EXPECT_EQ(OpenAiClient("k", "m").chat_url(), "https://api.openai.com/v1/chat/completions");
}

TEST(OpenAiConvert, ParseToolArguments) {
  testing::LogCapture logs(Level::Warn);
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("f", ""), Value::object());
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("f", " \n\t "), Value::object());
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("f", "[1,2]"), Value::parse("[1,2]"));
  EXPECT_EQ(OpenAiClient::parse_tool_arguments("f", R"("text")"), Value("text"));
  EXPECT_EQ(logs.size(), 0u);
  Value bad = OpenAiClient::parse_tool_arguments("grep", "{oops");
  ASSERT_EQ(bad.size(), 1u);
  std::string text = bad["__parse_error"];
  EXPECT_EQ(text.rfind("Malformed tool arguments: ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - std::string(". Raw input: {oops").size()), ". Raw input: {oops");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("Failed to parse tool arguments JSON for tool 'grep': ", 0), 0u);
}

TEST(OpenAiConvert, MergeStreamText) {
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> forwarded;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"H", "e", "l", "l", "o"}, {"H", "e", "l", "l", "o"}, "Hello"},
      {{"ha", "ha"}, {"ha", "ha"}, "haha"},
      {{"a", "a", "a"}, {"a", "a", "a"}, "aaa"},
      {{"He", "Hello", "Hello world"}, {"He", "llo", " world"}, "Hello world"},
      {{"", "x", ""}, {"x"}, "x"},
      {{"ab", "ab"}, {"ab", "ab"}, "abab"},
  };
  for (const auto& c : cases) {
    std::string acc;
    std::vector<std::string> fwd;
    for (const auto& d : c.deltas)
      if (auto n = OpenAiClient::merge_stream_text(acc, d)) fwd.push_back(*n);
    EXPECT_EQ(fwd, c.forwarded);
    EXPECT_EQ(acc, c.text);
  }
}

const char* kAnswer = R"({"id":"chatcmpl-9","object":"chat.completion","created":1,"model":"gpt-test-1",
  "choices":[{"index":0,"message":{"role":"assistant","content":"Sure","reasoning_content":"",
    "tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
                  {"id":"c2","type":"function","function":{"name":"ls","arguments":"  "}},
                  {"id":"c3","type":"function","function":{"name":"x","arguments":"[1,2]"}},
                  {"id":"c4","type":"function","function":{"name":"bad","arguments":"{oops"}}]},
    "logprobs":null,"finish_reason":"tool_calls"},
   {"index":1,"message":{"role":"assistant","content":"ignored"},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18,"prompt_tokens_details":{"cached_tokens":3}}})";

TEST(OpenAi, CompletePostsTheExactBodyAndReadsTheAnswer) {
  HttpServer server;
  server.enqueue(Reply::json(200, kAnswer));
  auto c = openai_client_for(server);
  c.temperature = 0.7f;
  c.max_tokens = 100;
  c.custom_headers = {{"x-session", "s1"}};
  std::vector<Message> conv = {
      Message::user("Hi"),
      message_of("assistant", {ContentBlock::tool_use("call_0", "read", Value{{"path", "a.txt"}})}),
      Message::tool_result_with_images("call_0", "file text", {{"\x89PNG", "image/png"}}, false),
  };
  testing::LogCapture logs(Level::Warn);
  auto r = llm_test::complete(c, conv, std::string(""), {{"read", "Read a file", Value{{"type", "object"}}}});

  auto req = server.request(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-oa-secret");
  EXPECT_EQ(req.header("x-session"), "s1");
  EXPECT_EQ(req.body,
            R"({"max_tokens":100,"messages":[{"content":"","role":"system"},{"content":"Hi","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":)"
            R"("{\"path\":\"a.txt\"}","name":"read"},"id":"call_0","type":"function"}]},)"
            R"({"content":"file text","role":"tool","tool_call_id":"call_0"}],"model":"gpt-test",)"
            R"("temperature":0.699999988079071,"tools":[{"function":{"description":"Read a file","name":"read",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");

  ASSERT_EQ(r.message.content.size(), 5u);
  EXPECT_EQ(r.message.content[0], ContentBlock::text("Sure"));
  auto calls = r.tool_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Value{{"path", "a"}}));
  EXPECT_EQ(calls[1].args, Value::object());
  EXPECT_EQ(calls[2].args, Value::parse("[1,2]"));
  EXPECT_TRUE(calls[3].args.contains("__parse_error"));
  EXPECT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_EQ(r.message.reasoning_content, "");
  EXPECT_EQ(r.usage, (llm::TokenUsage{11, 7, 18, 3, std::nullopt}));
  EXPECT_EQ(r.stop_reason, "tool_calls");
  EXPECT_EQ(r.meta->provider, "openai");
  EXPECT_EQ(r.meta->request_url, server.url() + "/v1/chat/completions");
  EXPECT_EQ(r.meta->response_id, "chatcmpl-9");
  EXPECT_EQ(r.meta->response_object, "chat.completion");
  EXPECT_EQ(r.meta->response_model, "gpt-test-1");
  EXPECT_FALSE(r.meta->first_token_ms);
}

TEST(OpenAi, MinimalBodyAndAnswer) {
  HttpServer server;
  server.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}],"usage":{}})"));
  auto c = openai_client_for(server);
  auto r = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(server.request(0).body, R"({"messages":[{"content":"x","role":"user"}],"model":"gpt-test"})");
  EXPECT_TRUE(r.message.content.empty());
  EXPECT_FALSE(r.message.reasoning_content);
  EXPECT_EQ(r.stop_reason, "stop");
  EXPECT_EQ(r.usage, (llm::TokenUsage{0, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r.meta->response_id);
}

TEST(OpenAi, UnreadableAnswers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"choices":[{"message":{"content":"x"}}]})", "Failed to parse OpenAI response"},
      {R"({"choices":[{"message":{"content":"x"}}],"usage":null})", "Failed to parse OpenAI response"},
      {R"({"choices":[{"message":{"content":5}}],"usage":{}})", "Failed to parse OpenAI response"},
      {R"({"choices":[{"message":{"content":{"type":"text","text":"x"}}}],"usage":{}})",
       "Failed to parse OpenAI response"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"arguments":"{}"}}]}}],"usage":{}})",
       "Failed to parse OpenAI response"},
      {R"({"error":{"message":"quota"}})", "Failed to parse OpenAI response"},
      {R"({"choices":[],"usage":{}} trailing)", "Failed to parse OpenAI response"},
      {R"({"choices":[],"usage":{}})", "No choices"},
      {R"({"choices":[{"message":{},"message":{}}],"usage":{}})", "Failed to parse OpenAI response"},
  };
  HttpServer server;
  for (const auto& [body, _] : cases) server.enqueue(Reply::json(200, body));
  auto c = openai_client_for(server);
  for (const auto& [body, want] : cases) {
    try {
      llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
      ADD_FAILURE() << "accepted " << body;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), want) << body;
      if (want != "No choices") {
        EXPECT_NE(e.cause(), nullptr);
      }
    }
  }
}

// What compatible servers answer beside the documented form: content as a
// list of parts, arguments as an object (or null), calls without ids.
TEST(OpenAi, AnswersInOtherShapes) {
  HttpServer server;
  server.enqueue(Reply::json(
      200, R"({"choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"Hello, "},)"
           R"({"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"all done."},{"type":"text"},"bare"],)"
           R"("tool_calls":[{"type":"function","function":{"name":"lookup","arguments":{"q":"o","n":[1]}}},)"
           R"({"id":null,"function":{"name":"ping","arguments":null}},{"id":"","function":{"name":"ping","arguments":"{}"}},)"
           R"({"id":"call_kept","function":{"name":"ping","arguments":""}}]},"finish_reason":"tool_calls"}],"usage":{}})"));
  server.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":[]}}],"usage":{}})"));
  auto c = openai_client_for(server);
  auto r = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(r.text(), "Hello, all done.");
  auto calls = r.tool_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, Value::parse(R"({"q":"o","n":[1]})"));
  EXPECT_EQ(calls[1].args, Value::object());
  EXPECT_EQ(calls[2].args, Value::object());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(testing::made_up_call_id(calls[i].id)) << calls[i].id;
  EXPECT_NE(calls[0].id, calls[1].id);
  EXPECT_NE(calls[1].id, calls[2].id);
  EXPECT_NE(calls[0].id, calls[2].id);
  EXPECT_EQ(calls[3].id, "call_kept");
  // No text part: no text block.
  EXPECT_TRUE(llm_test::complete(c, {Message::user("x")}, std::nullopt, {}).message.content.empty());
}

// A refusal is the answer's text and its stop reason says so; an empty one
// fails the call.
TEST(OpenAi, ARefusalIsTheTextMarkedByItsStopReason) {
  HttpServer server;
  server.enqueue(Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":null,)"
                                  R"("refusal":"I can't help with that."},"finish_reason":"stop"}],"usage":{}})"));
  server.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":null,"refusal":""},"finish_reason":"stop"}],)"
                                  R"("usage":{}})"));
  auto c = openai_client_for(server);
  auto r = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(r.text(), "I can't help with that.");
  EXPECT_EQ(r.stop_reason, "refusal");
  llm_test::expect_refused_without_text(c);
}

TEST(OpenAi, MadeUpCallIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = OpenAiClient::make_tool_call_id();
    EXPECT_TRUE(testing::made_up_call_id(id)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(OpenAi, StatusesAndTransportFailures) {
  HttpServer server;
  server.enqueue(Reply::json(429, "busy", {{"Retry-After", "300"}}));
  server.enqueue(Reply::json(200, kAnswer));
  server.enqueue(Reply::json(404, R"({"error":"no such model"})"));
  auto c = openai_client_for(server);
  EXPECT_EQ(llm_test::complete(c, {Message::user("x")}, std::nullopt, {}).text(), "Sure");
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "OpenAI API error at " + server.url() + "/v1/chat/completions (404 Not Found): {\"error\":\"no such model\"}");
  }
  EXPECT_EQ(server.request_count(), 3u);

  std::uint16_t port;
  {
    HttpServer gone;
    port = gone.port();
  }
  c.base_url = "http://127.0.0.1:" + std::to_string(port);
  // A transport failure fails the call as it is, and nothing goes to standard error.
  ::testing::internal::CaptureStderr();
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send request to " + c.base_url + "/v1/chat/completions");
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A base URL carrying credentials (user part, a key in the query): the
// request goes to the right path with the query intact, while no error, log
// line, answer record or standard-error line shows the secrets.
TEST(OpenAi, CredentialsInTheBaseUrlAreNeverShown) {
  HttpServer server;
  std::uint16_t port;
  {
    HttpServer gone;
    port = gone.port();
  }
  const std::string host = server.url().substr(7);  // "127.0.0.1:PORT"
  const std::string plain = "http://" + host;
  server.enqueue(Reply::json(400, R"({"error":"bad"})"));
  server.enqueue(Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
                             "data: [DONE]\n\n"}));
  server.enqueue(Reply::json(404, "gone"));
  OpenAiClient c = OpenAiClient("sk-oa-secret", "gpt-test").with_base_url(
      "http://alice:pw-hunter2@" + host + "/v1/?api-key=key-hunter2&api-version=2024");
  c.http = llm_test::test_transport();
  c.retry_config.initial_delay_ms = 1;
  EXPECT_EQ(c.chat_url(), "http://alice:pw-hunter2@" + host + "/v1/chat/completions?api-key=key-hunter2&api-version=2024");
  const std::string shown = "http://alice:***@" + host + "/v1/chat/completions?api-key=***&api-version=2024";

  testing::LogCapture logs(Level::Trace);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  auto expect_error = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      errors.push_back(e.long_form());
    }
  };
  expect_error([&] { llm_test::complete(c, {Message::user("x")}, std::nullopt, {}); });
  auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.done->meta->request_url, shown);
  expect_error([&] { llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {}); });
  c.base_url = "http://alice:pw-hunter2@127.0.0.1:" + std::to_string(port) + "?api-key=key-hunter2";
  expect_error([&] { llm_test::complete(c, {Message::user("x")}, std::nullopt, {}); });
  expect_error([&] { llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {}); });
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "OpenAI API error at " + shown + " (400 Bad Request): {\"error\":\"bad\"}");
  EXPECT_EQ(errors[1], "OpenAI API error at " + shown + " (404 Not Found): gone");
  const std::string gone = "http://alice:***@127.0.0.1:" + std::to_string(port) + "/v1/chat/completions?api-key=***";
  EXPECT_EQ(errors[2].rfind("Failed to send request to " + gone + ": ", 0), 0u) << errors[2];
  EXPECT_NE(errors[3].find("Failed to send streaming request to " + gone + ": "), std::string::npos) << errors[3];
  for (const auto& e : errors) {
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
  EXPECT_EQ(err, "");
  EXPECT_FALSE(logs.records().empty());
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(testing::LogCapture::field_text(r, f.key).find("hunter2"), std::string::npos);
  }
  // The server saw the path ahead of the query, and the credentials as sent.
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.request(0).target, "/v1/chat/completions?api-key=key-hunter2&api-version=2024");
  EXPECT_EQ(server.request(0).header("authorization"), "Bearer sk-oa-secret");
}

}  // namespace
}  // namespace zuv
