// The Anthropic client against a loopback server speaking the Messages API.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/provider_util.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm::AnthropicClient;
using llm::ContentBlock;
using llm::Message;
using llm::ToolDefinition;
using platform::log::Level;
using testing::HttpServer;
using testing::Reply;

AnthropicClient client_for(const HttpServer& server, std::chrono::milliseconds idle = 20s) {
  AnthropicClient c = AnthropicClient("sk-ant-secret", "claude-test").with_base_url(server.url() + "/v1/");
  c.http = llm_test::test_transport(idle);
  c.retry_config.initial_delay_ms = 1;
  return c;
}

std::vector<Message> conversation() {
  Message assistant;
  assistant.role = "assistant";
  assistant.content = {ContentBlock::text("Let me look"),
                       ContentBlock::tool_use("toolu_1", "read", Value{{"path", "a.txt"}})};
  return {Message::user("Hi"), assistant, Message::tool_result("toolu_1", "contents", false)};
}

std::vector<ToolDefinition> two_tools() {
  return {{"read", "Read a file", Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
          {"write", "Write a file", Value{{"type", "object"}}}};
}

const char* kReply = R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-test-20250101",
  "content":[{"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"text","text":"Reading."},
             {"type":"tool_use","id":"toolu_2","name":"read","input":{"path":"b.txt"}}],
  "stop_reason":"tool_use","stop_sequence":null,
  "usage":{"input_tokens":120,"output_tokens":30,"cache_read_input_tokens":100,"cache_creation_input_tokens":7}})";

TEST(Anthropic, CompletePostsTheExactBodyAndReadsTheReply) {
  HttpServer server;
  server.enqueue(Reply::json(200, kReply));
  auto c = client_for(server);
  c.temperature = 0.7f;
  auto r = llm_test::complete(c, conversation(), std::string("Be brief"), two_tools());

  auto req = server.request(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"Let me look","type":"text"},{"id":"toolu_1","input":{"path":"a.txt"},)"
            R"("name":"read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"contents",)"
            R"("is_error":false,"tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-test","system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief",)"
            R"("type":"text"}],"temperature":0.699999988079071,"tools":[{"description":"Read a file",)"
            R"("input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"},)"
            R"({"cache_control":{"type":"ephemeral"},"description":"Write a file","input_schema":)"
            R"({"type":"object"},"name":"write"}]})");

  // Thinking, text and tool call keep the reply's order.
  ASSERT_EQ(r.message.content.size(), 3u);
  EXPECT_EQ(r.message.content[0], ContentBlock::thinking("hmm", "sig"));
  EXPECT_EQ(r.message.role, "assistant");
  EXPECT_EQ(r.text(), "Reading.");
  ASSERT_EQ(r.tool_calls().size(), 1u);
  EXPECT_EQ(r.tool_calls()[0].args, (Value{{"path", "b.txt"}}));
  EXPECT_FALSE(r.message.reasoning_content);
  EXPECT_EQ(r.usage, (llm::TokenUsage{120, 30, 150, 100, 7}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  ASSERT_TRUE(r.meta);
  EXPECT_EQ(r.meta->provider, "anthropic");
  EXPECT_EQ(r.meta->request_model, "claude-test");
  EXPECT_EQ(r.meta->request_url, server.url() + "/v1/messages");
  EXPECT_EQ(r.meta->response_id, "msg_01");
  EXPECT_EQ(r.meta->response_model, "claude-test-20250101");
  EXPECT_EQ(r.meta->response_object, "message");
  EXPECT_FALSE(r.meta->first_token_ms);
  EXPECT_TRUE(r.meta->duration_ms);
}

TEST(Anthropic, RequestBodyVariants) {
  HttpServer server;  // only for the client's URL
  auto c = client_for(server);
  auto plain = c.build_request({}, std::nullopt, {});
  EXPECT_EQ(json::dump(plain), R"({"max_tokens":8192,"messages":[],"model":"claude-test"})");

  auto empty_system = c.build_request({Message::user("x"), Message::user("y")}, std::string(""), {});
  EXPECT_EQ(json::dump(empty_system["system"]), R"([{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}])");
  EXPECT_EQ(empty_system["messages"].size(), 2u);

  std::vector<ToolDefinition> three = {{"a", "", Value::object()}, {"b", "", Value::object()}, {"c", "", Value::object()}};
  auto tools = c.build_request({}, std::nullopt, three);
  EXPECT_FALSE(tools["tools"][0].contains("cache_control"));
  EXPECT_FALSE(tools["tools"][1].contains("cache_control"));
  EXPECT_TRUE(tools["tools"][2].contains("cache_control"));

  c.temperature = 0.2f;
  c.thinking_budget = 2048;
  c.max_tokens = 16000;
  auto thinking = c.build_request({}, std::nullopt, {});
  EXPECT_EQ(json::dump(thinking),
            R"({"max_tokens":16000,"messages":[],"model":"claude-test","temperature":1.0,)"
            R"("thinking":{"budget_tokens":2048,"type":"enabled"}})");

  c.thinking_budget.reset();
  c.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(c.build_request({}, std::nullopt, {})["temperature"].is_null());

  Message reasoned;
  reasoned.role = "assistant";
  reasoned.content = {ContentBlock::image({"base64", "image/png", "iVBORw0KGgo="})};
  reasoned.reasoning_content = "because";
  EXPECT_EQ(json::dump(c.build_request({reasoned}, std::nullopt, {})["messages"]),
            R"([{"content":[{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},)"
            R"("type":"image"}],"reasoning_content":"because","role":"assistant"}])");
}

TEST(Anthropic, ReplyEdgeCases) {
  HttpServer server;
  server.enqueue(Reply::json(200, R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})"));
  server.enqueue(Reply::json(
      200, R"({"content":[{"type":"tool_use","id":"t","name":"n","input":[1,"two"]}],"stop_reason":"tool_use",)"
           R"("usage":{"input_tokens":1,"output_tokens":1}})"));
  auto c = client_for(server);
  auto r = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_TRUE(r.message.content.empty());
  EXPECT_EQ(r.usage, (llm::TokenUsage{3, 4, 7, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r.meta->response_id);
  EXPECT_FALSE(r.meta->response_model);
  EXPECT_FALSE(r.meta->response_object);
  auto r2 = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(r2.tool_calls()[0].args, Value::parse(R"([1,"two"])"));
  // A refusal without text is no answer; with text it is, marked by its stop reason.
  server.enqueue(Reply::json(200, R"({"content":[],"stop_reason":"refusal","usage":{"input_tokens":3,"output_tokens":0}})"));
  server.enqueue(Reply::json(200, R"({"content":[{"type":"text","text":"No."}],"stop_reason":"refusal",)"
                                  R"("usage":{"input_tokens":3,"output_tokens":1}})"));
  llm_test::expect_refused_without_text(c);
  auto r3 = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(r3.text(), "No.");
  EXPECT_EQ(r3.stop_reason, "refusal");
}

TEST(Anthropic, UnreadableRepliesFailWithTheReaderAsCause) {
  const std::vector<std::string> bad = {
      R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"content":[],"stop_reason":"end_turn"})",
      R"({"content":[],"stop_reason":"a","stop_reason":"b","usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"content":[{"type":"text"}],"stop_reason":"a","usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"content":[{"type":"tool_use","id":"t","name":"n"}],"stop_reason":"a","usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"content":[],"stop_reason":"a","usage":{"input_tokens":1}})",
      "not json",
  };
  HttpServer server;
  for (const auto& b : bad) server.enqueue(Reply::json(200, b));
  auto c = client_for(server);
  for (const auto& b : bad) {
    try {
      llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
      ADD_FAILURE() << "accepted " << b;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to parse Anthropic response") << b;
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_NE(e.cause()->message().find(" at line "), std::string::npos) << e.cause()->message();
    }
  }
}

TEST(Anthropic, StatusesAreRetriedOrFatalByThePolicy) {
  HttpServer server;
  server.enqueue(Reply::json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"));
  // A plain request never waits for Retry-After: 300 s would time the test out.
  server.enqueue(Reply::json(429, "slow", {{"Retry-After", "300"}}));
  server.enqueue(Reply::json(502, "bad gateway"));
  server.enqueue(Reply::json(200, kReply));
  server.enqueue(Reply::json(400, R"({"error":"bad"})"));
  server.enqueue(Reply::json(504, "gateway"));
  auto c = client_for(server);
  testing::LogCapture logs(Level::Info);
  auto r = llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(r.text(), "Reading.");
  EXPECT_EQ(server.request_count(), 4u);
  auto warns = logs.at(Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].message.rfind("LLM API request failed with 529 <unknown status code> (attempt 1/4), retrying in ", 0), 0u);
  EXPECT_EQ(warns[1].message.rfind("LLM API request failed with 429 Too Many Requests (attempt 2/4), retrying in ", 0), 0u);
  EXPECT_EQ(warns[2].message.rfind("LLM API request failed with 502 Bad Gateway (attempt 3/4)", 0), 0u);
  EXPECT_TRUE(logs.contains(Level::Info, "LLM API request succeeded after 3 retries"));
  // All attempts posted the same body.
  EXPECT_EQ(server.request(0).body, server.request(3).body);

  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Anthropic API error at " + server.url() + "/v1/messages (400 Bad Request): {\"error\":\"bad\"}");
  }
  EXPECT_THROW(llm_test::complete(c, {Message::user("x")}, std::nullopt, {}), Error);  // 504 is not retried
  EXPECT_EQ(server.request_count(), 6u);
}

// A transport that answers with a fixed list of plain responses.
struct ScriptedTransport : llm::HttpClient {
  std::vector<llm::HttpResponse> answers;
  std::size_t calls = 0;
  platform::Async<llm::HttpResponse> post(const std::string&, llm::HeaderList, const llm::BodyText&,
                                          const platform::CancellationToken*) override {
    co_return answers.at(calls++);
  }
  platform::Async<llm::StreamingHttpResponse> post_streaming(const std::string&, llm::HeaderList,
                                                             const llm::BodyText&,
                                                             const platform::CancellationToken*) override {
    const auto& a = answers.at(calls++);
    co_return llm::StreamingHttpResponse{a.status, std::nullopt, llm::ByteStream(), a.body, "application/json"};
  }
};

TEST(Anthropic, StatusNumbersOutsideTheHttpRangeCountAsServerErrors) {
  // curl itself refuses such status lines, so a scripted transport delivers them.
  HttpServer server;
  auto c = client_for(server);
  auto t = std::make_shared<ScriptedTransport>();
  t->answers = {{42, "odd"}, {1000, "odder"}, {200, kReply}};
  c.http = t;
  EXPECT_EQ(llm_test::complete(c, {Message::user("x")}, std::nullopt, {}).text(), "Reading.");
  EXPECT_EQ(t->calls, 3u);
  c.retry_config.retryable_status_codes = {429};
  t->answers = {{42, "odd"}};
  t->calls = 0;
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Anthropic API error at " + server.url() + "/v1/messages (500 Internal Server Error): odd");
  }
}

TEST(Anthropic, ExhaustedRetriesQuoteTheLastBody) {
  HttpServer server;
  server.enqueue(Reply::json(503, "first"));
  server.enqueue(Reply::json(503, "second"));
  auto c = client_for(server);
  c.retry_config.max_retries = 1;
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "LLM API request failed after 2 attempts. Last status: 503 Service Unavailable Body: second");
  }
}

TEST(Anthropic, NoErrorOrLogShowsTheApiKey) {
  HttpServer server;
  server.enqueue(Reply::json(401, R"({"error":"invalid x-api-key"})"));
  auto c = client_for(server);
  testing::LogCapture logs(Level::Trace);
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
  } catch (const Error& e) {
    EXPECT_EQ(e.long_form().find("sk-ant-secret"), std::string::npos);
  }
  c.api_key = "sk-ant-secret\r\nx-evil: 1";
  try {
    llm_test::complete(c, {Message::user("x")}, std::nullopt, {});
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to send request to " + server.url() + "/v1/messages");
    EXPECT_EQ(e.long_form().find("sk-ant-secret"), std::string::npos);
  }
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("sk-ant-secret"), std::string::npos) << r.message;
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- streaming ----------------------------------------------------------------------

// A stream as the Messages API documents it: text, a tool call, usage, stop.
std::string documented_stream(std::string_view eol = "\n") {
  std::vector<std::pair<std::string, std::string>> events = {
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_9","type":"message","role":"assistant","content":[],)"
       R"("model":"claude-test-20250101","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type": "ping"})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Caf\u00e9 "}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"€ ok"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_7","name":"read","input":{}}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  std::string out;
  for (const auto& [name, data] : events) {
    out += "event: " + name + std::string(eol);
    out += "data: " + data + std::string(eol);
    out += std::string(eol);
  }
  return out;
}

const std::vector<std::string> kDocumentedTrace = {
    "text:Caf\xC3\xA9 ", "text:\xE2\x82\xAC ok", "start:toolu_7/read", "input:", "input:{\"path\": \"a",
    "input:.txt\"}", "done"};

void expect_documented_done(const llm::LlmResponse& r, const std::string& url) {
  ASSERT_EQ(r.message.content.size(), 2u);
  EXPECT_EQ(r.text(), "Caf\xC3\xA9 \xE2\x82\xAC ok");
  ASSERT_EQ(r.tool_calls().size(), 1u);
  EXPECT_EQ(r.tool_calls()[0].id, "toolu_7");
  EXPECT_EQ(r.tool_calls()[0].args, (Value{{"path", "a.txt"}}));
  EXPECT_EQ(r.usage, (llm::TokenUsage{25, 42, 67, std::nullopt, std::nullopt}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  ASSERT_TRUE(r.meta);
  EXPECT_EQ(r.meta->provider, "anthropic");
  EXPECT_EQ(r.meta->request_url, url);
  EXPECT_EQ(r.meta->response_id, "msg_9");
  EXPECT_EQ(r.meta->response_model, "claude-test-20250101");
  EXPECT_EQ(r.meta->response_object, "message");
  EXPECT_TRUE(r.meta->first_token_ms);
  EXPECT_TRUE(r.meta->duration_ms);
}

// Cuts text into pieces at the given offsets.
std::vector<std::string> split_at(const std::string& s, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  std::size_t prev = 0;
  for (auto c : cuts) {
    out.push_back(s.substr(prev, c - prev));
    prev = c;
  }
  out.push_back(s.substr(prev));
  return out;
}

TEST(AnthropicStream, DocumentedStreamOverTheWireWithAwkwardSplits) {
  for (std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "LF" : "CRLF");
    std::string wire = documented_stream(eol);
    // Mid-event, inside "é" (\xC3|\xA9 is escaped in JSON, so cut the raw "€"), and inside a CR LF pair.
    std::size_t euro = wire.find("\xE2\x82\xAC");
    std::size_t crlf = wire.find("\r\n\r\n");
    std::vector<std::size_t> cuts = {40, euro + 1, euro + 2};
    if (crlf != std::string::npos) cuts.push_back(crlf + 1);
    std::sort(cuts.begin(), cuts.end());
    HttpServer server;
    server.enqueue(Reply::sse(split_at(wire, cuts), 30ms));
    auto c = client_for(server);
    auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.trace, kDocumentedTrace);
    ASSERT_TRUE(got.done);
    expect_documented_done(*got.done, server.url() + "/v1/messages");
    auto body = llm_test::body_of(server.request(0).body);
    EXPECT_EQ(body["stream"], true);
  }
}

// Feeds the parser directly, so every cut position is exercised for sure.
std::vector<std::string> parse_in_pieces(const std::string& wire, std::size_t piece,
                                         std::optional<llm::LlmResponse>* done = nullptr) {
  std::vector<std::string> trace;
  llm::AnthropicStreamParser p("anthropic", "m", "u", std::chrono::steady_clock::now());
  std::vector<llm::StreamEvent> events;
  for (std::size_t i = 0; i < wire.size(); i += piece) p.feed(std::string_view(wire).substr(i, piece), events);
  p.finish(events);
  for (auto& ev : events) {
    if (auto* t = std::get_if<llm::StreamEvent::TextDelta>(&ev.value)) trace.push_back("text:" + t->text);
    if (auto* s = std::get_if<llm::StreamEvent::ToolUseStart>(&ev.value)) trace.push_back("start:" + s->id + "/" + s->name);
    if (auto* i = std::get_if<llm::StreamEvent::ToolUseInputDelta>(&ev.value)) trace.push_back("input:" + i->text);
    if (auto* d = std::get_if<llm::StreamEvent::Done>(&ev.value)) {
      trace.push_back("done");
      if (done) *done = d->response;
    }
    if (auto* f = std::get_if<llm::StreamEvent::Failed>(&ev.value)) trace.push_back("failed:" + f->error.message());
  }
  return trace;
}

TEST(AnthropicStream, EveryChunkSizeGivesTheSameEvents) {
  for (std::string eol : {"\n", "\r\n", "\r"}) {  // a last CR ends its line once the stream ends
    std::string wire = documented_stream(eol);
    for (std::size_t piece : {1, 2, 3, 7, 64, 100000}) {
      std::optional<llm::LlmResponse> done;
      EXPECT_EQ(parse_in_pieces(wire, piece, &done), kDocumentedTrace) << "piece " << piece;
      ASSERT_TRUE(done);
      EXPECT_EQ(done->text(), "Caf\xC3\xA9 \xE2\x82\xAC ok");
    }
  }
}

using llm_test::ev;

TEST(AnthropicStream, StateRulesOfTheEventReader) {
  const std::string start = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":9}}})");
  const std::string stop = ev(R"({"type":"message_stop"})");
  auto text = [](const std::string& t) {
    return ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})");
  };
  auto tool = [](const std::string& id, const std::string& input) {
    return ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" + id +
              R"(","name":"f","input":)" + input + "}}");
  };
  auto json_delta = [](const std::string& part) {
    return ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" + part +
              R"("}})");
  };
  const std::string block_stop = ev(R"({"type":"content_block_stop","index":1})");

  {  // no message_delta: completion and total stay 0, no stop reason; "message" only without message_start
    std::optional<llm::LlmResponse> d;
    parse_in_pieces(start + text("a") + stop, 1000, &d);
    EXPECT_EQ(d->usage, (llm::TokenUsage{5, 0, 0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(d->stop_reason);
    EXPECT_FALSE(d->meta->response_object);  // message_start without "type"
    parse_in_pieces(text("a") + stop, 1000, &d);
    EXPECT_EQ(d->meta->response_object, "message");
    EXPECT_EQ(d->usage.prompt_tokens, 0u);
  }
  {  // text, tool, text: three blocks in that order; two texts in a row join
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(text("a") + text("b") + tool("t1", "{}") + json_delta("{}") + block_stop + text("c") + stop,
                                 1000, &d);
    ASSERT_EQ(d->message.content.size(), 3u);
    EXPECT_EQ(d->message.content[0], ContentBlock::text("ab"));
    EXPECT_EQ(d->message.content[1], ContentBlock::tool_use("t1", "f", Value::object()));
    EXPECT_EQ(d->message.content[2], ContentBlock::text("c"));
  }
  {  // a started input and no deltas: sent whole and kept
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(tool("t2", R"({"k":1})") + block_stop + stop, 1000, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"start:t2/f", "input:{\"k\":1}", "done"}));
    EXPECT_EQ(d->tool_calls()[0].args, (Value{{"k", 1}}));
    EXPECT_TRUE(d->meta->first_token_ms);
  }
  {  // a started input followed by deltas no longer reads as one value; blanks read as {}
    testing::LogCapture logs(Level::Warn);
    std::optional<llm::LlmResponse> d;
    parse_in_pieces(tool("t3", R"({"k":1})") + json_delta(R"({\"j\":2})") + block_stop + tool("t4", "null") +
                        json_delta("   ") + block_stop + tool("t5", "{}") + json_delta(R"({\"cut\": [1,)") + block_stop +
                        stop,
                    1000, &d);
    auto calls = d->tool_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].args.contains("__parse_error"));
    EXPECT_EQ(calls[1].args, Value::object());
    std::string err = calls[2].args["__parse_error"];
    EXPECT_EQ(err.rfind("Malformed tool arguments: ", 0), 0u);
    EXPECT_NE(err.find(". Raw input: {\"cut\": [1,"), std::string::npos) << err;
    EXPECT_EQ(logs.at(Level::Warn).size(), 2u);
    EXPECT_TRUE(logs.contains(Level::Warn, "Failed to parse tool input JSON for tool 'f': "));
  }
  {  // a call not stopped, and one with an empty id, are missing from the content
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(tool("", "{}") + block_stop + tool("t6", "{}") + stop, 1000, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"start:/f", "start:t6/f", "done"}));
    EXPECT_TRUE(d->message.content.empty());
  }
  {  // thinking kept out of the deltas; skipped: null stop reason, unknown types; "data:" needs no blank
    std::optional<llm::LlmResponse> d;
    std::string wire =
        ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
        ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})") +
        ev(R"({"type":"content_block_stop","index":0})") + "data:" + text("x").substr(6) +
        ev(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":3}})") +
        ev(R"({"type":"mystery"})") + text("kept") + stop + text("after") + stop;
    auto trace = parse_in_pieces(wire, 5, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"text:x", "text:kept", "done"}));
    EXPECT_EQ(d->text(), "xkept");
    EXPECT_EQ(d->message.content.at(0), ContentBlock::thinking("hm", ""));
    EXPECT_EQ(d->usage.completion_tokens, 0u);
  }
  {  // a text block started with its first text (as gateways send it) begins with that text
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(
        ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Start "}})") +
            text("more") + stop,
        7, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"text:Start ", "text:more", "done"}));
    EXPECT_EQ(d->text(), "Start more");
    EXPECT_TRUE(d->meta->first_token_ms);
  }
  {  // a refusal: its text is the answer, its stop reason says so; without text the call fails
    auto refusal = ev(R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{"output_tokens":1}})");
    std::optional<llm::LlmResponse> d;
    EXPECT_EQ(parse_in_pieces(start + text("No.") + refusal + stop, 1000, &d),
              (std::vector<std::string>{"text:No.", "done"}));
    EXPECT_EQ(d->stop_reason, "refusal");
    EXPECT_EQ(parse_in_pieces(start + refusal + stop, 1000),
              (std::vector<std::string>{"failed:The model refused to answer (stop reason \"refusal\") and gave no text"}));
  }
  {  // a final event without its blank line is dropped: the answer is incomplete
    auto trace = parse_in_pieces(text("x") + "data: {\"type\":\"message_stop\"}\n", 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"text:x", "failed:Stream ended without final response"}));
  }
  {  // one event over two data lines is joined with a line feed, which JSON reads as white space
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\r\n"
        "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"two lines\"}}\r\n\r\n" + stop,
        4, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"text:two lines", "done"}));
  }
}

// A character outside the BMP whose two surrogate escapes come in two
// events is joined, in text and in tool input; a half left without its
// partner becomes U+FFFD, and nothing around it is lost.
TEST(AnthropicStream, SurrogateHalvesCutBetweenEventsAreJoined) {
  const std::string smile = "\xF0\x9F\x98\x80", bad = "\xEF\xBF\xBD";
  auto text = [](const std::string& t) {
    return ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})");
  };
  auto json_delta = [](const std::string& part) {
    return ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" + part +
              R"("}})");
  };
  const std::string tool =
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"write","input":{}}})");
  const std::string block_stop = ev(R"({"type":"content_block_stop","index":1})");
  const std::string stop = ev(R"({"type":"message_stop"})");
  for (std::size_t piece : {std::size_t{1}, std::size_t{100000}}) {
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(text(R"(Smile \uD83D)") + text(R"(\uDE00 ok)") + tool + json_delta(R"({\"q\":\"\uD83D)") +
                                     json_delta(R"(\uDE00\"})") + block_stop + text(R"(end \uD83D)") + stop,
                                 piece, &d);
    EXPECT_EQ(trace, (std::vector<std::string>{"text:Smile ", "text:" + smile + " ok", "start:t1/write",
                                               "input:{\"q\":\"", "input:" + smile + "\"}", "text:end ", "text:" + bad,
                                               "done"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(), "Smile " + smile + " okend " + bad);
    EXPECT_EQ(d->tool_calls().at(0).args, (Value{{"q", smile}}));
  }
}

// Text deltas in the form servers write are read by a quick reader, anything
// else by the general one: both must agree, and what neither can read is skipped.
TEST(AnthropicStream, TextDeltasReadTheSameByTheQuickAndTheGeneralReader) {
  const std::string stop = ev(R"({"type":"message_stop"})");
  struct Case {
    std::string data;
    std::optional<std::string> text;  // nullopt: the event is skipped
  };
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  const std::vector<Case> cases = {
      {head + R"("tok "}})", "tok "},
      {head + R"(""}})", ""},
      {head + R"("q\"b\\s\/n\nt\tr\rb\bf\f"}})", "q\"b\\s/n\nt\tr\rb\bf\f"},
      {head + R"("caf\u00e9 \ud83d\ude00"}})", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {head + "\"caf\xC3\xA9\"}}", "caf\xC3\xA9"},
      {R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"i"}})", "i"},
      {R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "spaced"}})", "spaced"},
      {R"({"index":0,"type":"content_block_delta","delta":{"text":"reordered","type":"text_delta"}})", "reordered"},
      {head + R"("extra","more":1}})", "extra"},
      {head + R"("x"}} )", "x"},
      {head + "\"tab\there\"}}", std::nullopt},  // a raw control character
      {head + R"("bad \q escape"}})", std::nullopt},
      {head + R"("cut"})", std::nullopt},
      {head + R"("junk"}}x)", std::nullopt},
      {head + R"("open)", std::nullopt},
      {R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"zero"}})", std::nullopt},
      {R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"neg"}})", std::nullopt},
      {R"({"type":"content_block_delta","index":99999999999999999999,"delta":{"type":"text_delta","text":"big"}})",
       std::nullopt},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::optional<llm::LlmResponse> d;
    auto trace = parse_in_pieces(ev(c.data) + ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"."}})") + stop, 1000, &d);
    std::vector<std::string> want;
    if (c.text) want.push_back("text:" + *c.text);
    want.insert(want.end(), {"text:.", "done"});
    EXPECT_EQ(trace, want);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(), c.text.value_or("") + ".");
  }
}

// The stream reading a body into the parser hands each chunk's events on
// together: a stream cut in two at any byte gives the same events.
TEST(AnthropicStream, AStreamCutInTwoAtEveryByteGivesTheSameEvents) {
  const llm::detail::Call call{std::chrono::steady_clock::now(), "u", {}, nullptr, "Anthropic", "t", "anthropic", "m",
                               {}};
  for (std::string eol : {"\n", "\r\n"}) {
    const std::string wire = documented_stream(eol);
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      auto body = llm::ByteStream::from_items({wire.substr(0, cut), wire.substr(cut)});
      llm::LlmStream stream(
          std::make_unique<llm::detail::ParsedStream<llm::AnthropicStreamParser>>(std::move(body), call, nullptr));
      auto got = platform::block_on(llm_test::collect_async(stream));
      ASSERT_TRUE(got.closed);
      ASSERT_EQ(got.trace, kDocumentedTrace) << "cut at " << cut;
    }
  }
}

TEST(AnthropicStream, ErrorEventsFailTheCallWithTypeAndMessage) {
  testing::LogCapture logs(Level::Error);
  const std::string error = "event: error\n" + ev(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  const std::string text =
      ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})");
  // What follows the error is not applied.
  auto trace = parse_in_pieces(text + error + text + ev(R"({"type":"message_stop"})"), 1000);
  EXPECT_EQ(trace, (std::vector<std::string>{"text:par", "failed:overloaded_error: Overloaded"}));
  auto errs = logs.at(Level::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].message.find("overloaded_error"), std::string::npos);
  EXPECT_NE(errs[0].message.find("Overloaded"), std::string::npos);
  EXPECT_EQ(testing::LogCapture::field_text(errs[0], "error_type"), "overloaded_error");

  // Over the wire the receiver gets it as the last event.
  HttpServer server;
  server.enqueue(Reply::sse({text, error}, 20ms));
  auto c = client_for(server);
  auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:par", "failed:overloaded_error: Overloaded"}));
  EXPECT_EQ(got.failure, llm::StreamFailure::Provider);
}

TEST(AnthropicStream, FailingStatusesAndRetryAfter) {
  HttpServer server;
  server.enqueue(Reply::json(503, "busy", {{"Retry-After", "0.05"}}));
  server.enqueue(Reply::sse({documented_stream()}));
  server.enqueue(Reply::json(400, R"({"error":"bad request"})"));
  auto c = client_for(server);
  c.retry_config.initial_delay_ms = 60000;  // only the Retry-After value keeps this test short
  testing::LogCapture logs(Level::Warn);
  EXPECT_TRUE(llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {}).done);
  EXPECT_TRUE(logs.contains(Level::Warn, "LLM API request failed with 503 Service Unavailable (attempt 1/4), retrying in 50ms"));
  try {
    llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Anthropic API error at " + server.url() + "/v1/messages (400 Bad Request): {\"error\":\"bad request\"}");
  }
}

TEST(AnthropicStream, SendFailureKeepsTheTransportErrorAsCause) {
  std::uint16_t port;
  {
    HttpServer gone;
    port = gone.port();
  }
  HttpServer server;
  auto c = client_for(server);
  c.base_url = "http://127.0.0.1:" + std::to_string(port);
  try {
    llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    std::string inner = "Failed to send streaming request to " + c.base_url + "/v1/messages";
    EXPECT_EQ(e.message(), "Failed to send streaming request: " + inner);
    // The transport's own text follows once, with the operating system's reason.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_NE(e.cause()->message().find("(Connection refused)"), std::string::npos) << e.cause()->message();
    EXPECT_EQ(e.long_form(), e.message() + ": " + e.cause()->message());
  }
}

TEST(AnthropicStream, BrokenStreamsFailWithoutDone) {
  const std::string head = ev(R"({"type":"message_start","message":{"usage":{"input_tokens":1,"output_tokens":1}}})") +
                           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})");
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}}).chunk(head).pause(50ms).reset());
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}}).chunk(head).stall());
  server.enqueue(Reply::sse({head}));
  testing::LogCapture logs(Level::Error);
  auto c = client_for(server, 400ms);
  auto reset = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_TRUE(reset.closed);
  ASSERT_EQ(reset.trace.size(), 2u);
  EXPECT_EQ(reset.trace[0], "text:par");
  EXPECT_EQ(reset.trace[1].rfind("failed:Stream error: ", 0), 0u) << reset.trace[1];
  EXPECT_EQ(reset.failure, llm::StreamFailure::Transport);
  EXPECT_TRUE(logs.contains(Level::Error, "Stream error: Stream error: "));

  // A server that goes silent: the idle time-out ends the stream.
  logs.clear();
  auto started = platform::Clock::now();
  auto silent = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_TRUE(silent.closed);
  EXPECT_FALSE(silent.done);
  EXPECT_EQ(silent.failure, llm::StreamFailure::Transport);
  EXPECT_LT(platform::Clock::now() - started, 15s);
  EXPECT_TRUE(logs.contains(Level::Error, "idle"));
  EXPECT_TRUE(server.wait_for_client_aborts(1));

  // A body that ends cleanly before message_stop.
  auto cut = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(cut.trace, (std::vector<std::string>{"text:par", "failed:Stream ended without final response"}));
  EXPECT_EQ(cut.failure, llm::StreamFailure::Incomplete);
}

TEST(AnthropicStream, DroppedReceiverOrCancelledTokenAbortsTheTransfer) {
  const std::string head = ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})");
  HttpServer server;
  server.enqueue(Reply::chunked_head(200, {}).chunk(head).stall());
  server.enqueue(Reply::chunked_head(200, {}).chunk(head).stall());
  auto c = client_for(server);
  EXPECT_TRUE(llm_test::first_events_then(c, server, 1, nullptr).trace.empty());  // dropped while the server is silent

  platform::CancellationToken token;
  auto rest = llm_test::first_events_then(c, server, 2, &token);
  EXPECT_TRUE(rest.closed);
  EXPECT_FALSE(rest.done);
}

}  // namespace
}  // namespace zuv
