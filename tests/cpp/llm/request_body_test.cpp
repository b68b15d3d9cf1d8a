// The request body written as text with cached pieces: byte for byte the dump
// of the body value, for every provider, across turns, tool changes and
// messages changed in place; and what the transport receives and logs.
#include "llm/request_body.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "llm/internal/zhipu.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/llm/messages.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using llm::ContentBlock;
using llm::Message;
using llm::ToolDefinition;
using llm::ToolResultContent;
using llm::ToolResultContentField;
using testing::message_of;
using testing::HttpServer;
using testing::Reply;


// A spread of messages: every block kind, odd text, odd numbers.
std::vector<Message> spread() {
  std::vector<Message> out;
  out.push_back(Message::user("plain \"quoted\" \\ back\tslash\n\x01 caf\xC3\xA9 \xF0\x9F\x98\x80"));
  out.push_back(Message::user("bad utf-8: \xC3\x28 \xFF\xFE end \xE2\x82"));
  out.push_back(Message::user_with_attachments("look", {{"\x89PNG\r\n", "image/png"}, {"GIF89a", "image/gif"}}));
  Message reasoned = message_of("assistant", {ContentBlock::text("Reading."),
                                             ContentBlock::tool_use("call_1", "read",
                                                                    Value{{"path", "a/b.txt"},
                                                                          {"limit", 10},
                                                                          {"neg", -3},
                                                                          {"ratio", 0.1},
                                                                          {"big", 1e300},
                                                                          {"tiny", 5e-324},
                                                                          {"flag", true},
                                                                          {"none", nullptr},
                                                                          {"list", Value::array({1, "two", 3.5})},
                                                                          {"z", {{"b", 1}, {"a", "\x7F\xC3"}}}})});
  reasoned.reasoning_content = "because \xE2\x9C\x93";
  out.push_back(reasoned);
  out.push_back(Message::tool_result("call_1", "file text", false));
  out.push_back(Message::tool_result("call_2", "it failed", true));
  Message absent = Message::tool_result("call_3", "no flag", false);
  std::get<ContentBlock::ToolResult>(absent.content[0].value).is_error.reset();
  out.push_back(absent);
  out.push_back(Message::tool_result_with_images("call_4", "a picture", {{"jpegbytes", "image/jpeg"}}, true));
  out.push_back(Message::tool_result_with_images("call_5", "no pictures", {}, false));
  out.push_back(message_of("assistant", {ContentBlock::thinking("secret plan", "c2ln"), ContentBlock::text("Two calls."),
                                        ContentBlock::redacted_thinking("ENCRYPTED"),
                                        ContentBlock::tool_use("call_6", "ls", Value::object()),
                                        ContentBlock::tool_use("call_7", "glob", Value{{"pattern", "*.cpp"}})}));
  out.push_back(message_of("user", {ContentBlock::tool_result("call_6", ToolResultContentField::text("a"), false),
                                   ContentBlock::text("and also"),
                                   ContentBlock::tool_result("call_7", ToolResultContentField::text("b"), true)}));
  out.push_back(message_of("user", {ContentBlock::thinking("user-side thinking", "sig")}));
  out.push_back(message_of("assistant", {}));
  out.push_back(message_of("system-ish", {ContentBlock::text("any role is kept")}));
  Message only_reasoning = message_of("assistant", {ContentBlock::text("")});
  only_reasoning.reasoning_content = "";
  out.push_back(only_reasoning);
  // Tool output as files give it: lines, tabs, quotes, control bytes, text
  // in other scripts and bytes that are not UTF-8; an id that needs escaping.
  out.push_back(Message::tool_result("call_8", "     1\tint main() {\n     2\t  puts(\"h\\i\");\x1b[0m\r\n \xE2\x82\xAC\x7F",
                                     false));
  out.push_back(Message::tool_result("call_9 \"q\"", "bytes \xC3\x28 \xFF\xFE \xE2\x82", true));
  out.push_back(Message::tool_result_with_images("call_10", "two\nlines \xF0\x9F\x98", {{"png", "image/png"}}, false));
  // Assistant messages of calls alone (an id and a name that need escaping,
  // one not UTF-8), of texts as parts, and of an image among texts.
  out.push_back(message_of("assistant", {ContentBlock::tool_use("call_11 \"q\"\n", "re\xC3" "ad", Value{{"p", "a\tb"}}),
                                        ContentBlock::tool_use("call_12", "ls", Value::array({1, "\xFF"}))}));
  out.push_back(message_of("assistant", {ContentBlock::text("one "), ContentBlock::text("two \xE2\x82")}));
  out.push_back(message_of("assistant", {ContentBlock::text("see"), ContentBlock::image({"base64", "image/png", "iVBOR"})}));
  return out;
}

std::vector<ToolDefinition> some_tools(int n) {
  std::vector<ToolDefinition> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        {"tool_" + std::to_string(i), "Does thing " + std::to_string(i) + " \xE2\x80\x94 well",
         Value{{"type", "object"},
               {"properties", {{"path", {{"type", "string"}}}, {"n", {{"type", "number"}, {"default", 0.5}}}}},
               {"required", Value::array({"path"})}}});
  return out;
}

std::string dumped(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// One provider under test: the text it writes and the body value's dump.
struct Provider {
  std::string name;
  std::function<std::string(const std::vector<Message>&, const std::optional<std::string>&,
                            const std::vector<ToolDefinition>&, bool)>
      text;
  std::function<std::string(const std::vector<Message>&, const std::optional<std::string>&,
                            const std::vector<ToolDefinition>&, bool)>
      value;
};

// The provider over a client: its text, and the value's dump with the keys
// the streamed call adds (`stream_options` in the chat-completions format).
template <class Client>
Provider provider_of(std::string name, std::shared_ptr<Client> c, bool chat_format) {
  return {std::move(name), [c](auto& m, auto& s, auto& t, bool stream) { return c->request_body(m, s, t, stream)->text(); },
          [c, chat_format](auto& m, auto& s, auto& t, bool stream) {
            Value v = c->build_request(m, s, t);
            if (stream) v["stream"] = true;
            if (stream && chat_format) v["stream_options"] = Value{{"include_usage", true}};
            return dumped(v);
          }};
}

std::vector<Provider> providers() {
  auto anthropic = [](std::function<void(llm::AnthropicClient&)> setup) {
    auto c = std::make_shared<llm::AnthropicClient>("sk", "claude-test");
    setup(*c);
    return c;
  };
  auto openai = [](std::function<void(llm::OpenAiClient&)> setup) {
    auto c = std::make_shared<llm::OpenAiClient>("sk", "gpt-test");
    setup(*c);
    return c;
  };
  auto zhipu = std::make_shared<llm::ZhipuClient>("sk", "glm-test");
  return {
      provider_of("anthropic", anthropic([](auto&) {}), false),
      provider_of("anthropic temperature", anthropic([](auto& c) { c.temperature = 0.7f; }), false),
      provider_of("anthropic NaN temperature",
                  anthropic([](auto& c) { c.temperature = std::numeric_limits<float>::quiet_NaN(); }), false),
      provider_of("anthropic thinking", anthropic([](auto& c) {
                    c.thinking_budget = 2048;
                    c.temperature = 0.3f;
                    c.max_tokens = 16000;
                  }),
                  false),
      provider_of("openai", openai([](auto&) {}), true),
      provider_of("openai temperature and max_tokens", openai([](auto& c) {
                    c.temperature = 0.25f;
                    c.max_tokens = 4096;
                  }),
                  true),
      provider_of("zhipu", std::shared_ptr<llm::OpenAiClient>(zhipu, &zhipu->inner), true),
      // Model names that need escaping, a control character, a DEL and invalid UTF-8 among them.
      provider_of("anthropic odd model", anthropic([](auto& c) {
                    c.model = "claude \"q\" \\ \xC3\xA9\x01\x7F\xFF";
                    c.max_tokens = 0;
                  }),
                  false),
      provider_of("openai odd model", openai([](auto& c) {
                    c.model = "gpt/\t\xE2\x80\x94\xC3";
                    c.max_tokens = std::numeric_limits<std::uint64_t>::max();
                  }),
                  true),
  };
}

// Every provider, with and without system prompt, tools and streaming, over
// a conversation that grows, whose tools change and whose messages change in
// place between calls: the text is always the value's dump.
TEST(RequestBody, TextIsTheDumpOfTheBodyValue) {
  const std::vector<std::optional<std::string>> systems = {std::nullopt, std::string(""),
                                                           std::string("You are \"helpful\".\n\xC3\xA9\xFF")};
  const std::vector<Message> all = spread();
  for (const auto& p : providers()) {
    for (const auto& system : systems) {
      SCOPED_TRACE(p.name + (system ? " system " + std::to_string(system->size()) : " no system"));
      std::vector<Message> history;
      std::vector<ToolDefinition> tools;
      auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (bool stream : {false, true})
          EXPECT_EQ(p.text(history, system, tools, stream), p.value(history, system, tools, stream));
      };
      check("empty");
      for (std::size_t i = 0; i < all.size(); ++i) {  // one turn per message
        history.push_back(all[i]);
        if (i == 3) tools = some_tools(3);
        if (i == 6) tools.pop_back();  // a tool removed
        if (i == 9) tools.push_back(some_tools(5)[4]);
        check("turn");
      }
      tools[0].parameters["properties"]["path"]["type"] = "integer";  // changed in place
      check("tool changed in place");
      tools.clear();
      check("no tools");

      // Messages changed in place, each change once, then put back.
      std::vector<std::function<void()>> changes = {
          [&] {
            auto& text = std::get<ContentBlock::Text>(history[0].content[0].value).text;
            text = text.str() + "!";
          },
          [&] { history[3].reasoning_content.reset(); },
          [&] { std::get<ContentBlock::ToolUse>(history[3].content[1].value).input["z"]["b"] = 2; },
          [&] { std::get<ContentBlock::ToolUse>(history[3].content[1].value).input["ratio"] = 0.1000001; },
          [&] { std::get<ContentBlock::ToolResult>(history[4].content[0].value).is_error = true; },
          [&] { std::get<ContentBlock::ToolResult>(history[6].content[0].value).is_error = false; },
          [&] { std::get<ContentBlock::Thinking>(history[9].content[0].value).signature = "other"; },
          [&] { std::swap(history[9].content[1], history[9].content[3]); },
          [&] { std::get<ContentBlock::Image>(history[2].content[0].value).source.data[0] = 'X'; },
          [&] { history[12].role = "user"; },
          [&] {
            std::get<ContentBlock::ToolResult>(history[7].content[0].value).content =
                ToolResultContentField::text("a picture");
          },
      };
      for (auto& change : changes) {
        const std::vector<Message> before = history;
        change();
        ASSERT_NE(history, before);
        check("changed in place");
        history = before;
        check("put back");
      }
    }
  }
}

// One client's prompt changed between calls by a single byte anywhere, to
// the same length, or made again equal in a new string: each body carries the
// prompt it was given.
TEST(RequestBody, EachBodyCarriesItsOwnSystemPrompt) {
  const std::string base = std::string(3000, 'p') + " You are \"helpful\".\n\xC3\xA9";
  auto with_byte = [&](std::size_t at, char c) {
    std::string s = base;
    s[at] = c;
    return s;
  };
  const std::vector<std::string> prompts = {base,
                                            std::string(base.data(), base.size()),  // equal, another string
                                            with_byte(0, 'q'),
                                            with_byte(base.size() / 2, 'q'),
                                            with_byte(base.size() - 1, '\xFF'),  // invalid UTF-8 last
                                            base.substr(0, base.size() - 1),
                                            base + "!",
                                            "",
                                            base};
  const std::vector<Message> history = {Message::user("hi")};
  const std::vector<ToolDefinition> tools = some_tools(2);
  for (const auto& p : providers()) {
    SCOPED_TRACE(p.name);
    for (std::size_t round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<std::string> system = prompts[i];
        EXPECT_EQ(p.text(history, system, tools, true), p.value(history, system, tools, true));
      }
  }
}

// The cache writes each message once, finds copies of it, writes a changed
// message afresh, keeps the forms apart and drops what recent bodies left.
TEST(RequestBody, CacheWritesEachMessageOnce) {
  llm::detail::BodyCache cache;
  int rendered = 0;
  auto render = [&](const Message& m) {
    ++rendered;
    return dumped(json::to_value(m));
  };
  // Each body written afresh, as a client writes one per call.
  auto write = [&](const std::vector<Message>& messages, std::uint64_t form, std::string before = "",
                   bool after_item = false) {
    platform::http::Body body(std::move(before));
    cache.append_messages(body, messages, form, render, after_item);
    return body.text();
  };
  std::vector<Message> history = spread();
  EXPECT_EQ("[" + write(history, 0) + "]", [&] {
    Value list = Value::array();
    for (const auto& m : history) list.push_back(json::to_value(m));
    return dumped(list);
  }());
  EXPECT_EQ(rendered, static_cast<int>(history.size()));
  const std::string first = write(history, 0);

  const std::vector<Message> copy = history;
  EXPECT_EQ(write(copy, 0), first);
  EXPECT_EQ(rendered, static_cast<int>(history.size()));  // copies are found

  history.push_back(Message::user("one more"));
  {
    auto& text = std::get<ContentBlock::Text>(history[0].content[0].value).text;
    std::string changed = text;
    changed.back() = '?';  // the same length, another last character
    text = std::move(changed);
  }
  rendered = 0;
  write(history, 0);
  EXPECT_EQ(rendered, 2);  // the new one and the changed one

  rendered = 0;
  write(history, 1);
  EXPECT_EQ(rendered, static_cast<int>(history.size()));  // another form is another text

  // A history shrunk far below what is cached lets the rest go.
  std::vector<Message> large;
  for (int i = 0; i < 300; ++i) large.push_back(Message::user("m" + std::to_string(i)));
  write(large, 0);
  EXPECT_GE(cache.cached_messages(), 300u);
  const std::vector<Message> small = {Message::user("alone")};
  write(small, 0);
  EXPECT_EQ(cache.cached_messages(), 1u);

  // Pieces join with commas, also after an item already in the list.
  EXPECT_EQ(write(small, 0, "X", true), "X," + dumped(json::to_value(small[0])));
}

// A body still held (by a transfer, say) is never written over by the
// bodies written after it.
TEST(RequestBody, AHeldBodyStaysAsItWas) {
  llm::AnthropicClient c("sk", "claude-test");
  const std::vector<Message> one = {Message::user("first")};
  const std::vector<Message> two = {Message::user("second")};
  llm::BodyText held = c.request_body(one, std::string("sys"), {});
  const std::string first = held->text();
  llm::BodyText next = c.request_body(two, std::string("other"), {});
  EXPECT_EQ(held->text(), first);
  EXPECT_NE(held->text(), next->text());
}

// The bodies of many clients (a session's each) hold one system block and
// one tool list text among them, and their message texts are the cache's
// own: what a body holds of its own is the few bytes around them. A prompt
// that changes gets its own block.
TEST(RequestBody, BodiesOfClientsAlikeShareTheirLongTexts) {
  const std::string system(4000, 's');
  const llm::ToolList tools(some_tools(30));  // each session's, made one as ToolList::shared_equal makes them
  const std::vector<Message> history = {Message::user(std::string(3000, 'u'))};
  struct Made {
    std::size_t own = 0;
    std::vector<const std::string*> shared;
  };
  auto parts = [](const llm::BodyText& body) {
    Made m;
    body->for_each_run([&](std::string_view bytes, const platform::http::Body::Piece* piece) {
      if (piece) m.shared.push_back(piece->get());
      else m.own += bytes.size();
    });
    return m;
  };
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    auto write = [&](const std::string& prompt) -> llm::BodyText {
      if (anthropic) return llm::AnthropicClient("sk", "claude-test").request_body(history, prompt, tools, true);
      return llm::OpenAiClient("sk", "gpt-test").request_body(history, prompt, tools, true);
    };
    const llm::BodyText a = write(system), b = write(system), other = write(system + "!");
    const Made pa = parts(a), pb = parts(b), po = parts(other);
    EXPECT_LT(pa.own, 300u);
    ASSERT_EQ(pa.shared.size(), 3u);  // the system block, the message, the tool list
    ASSERT_EQ(pb.shared.size(), 3u);
    ASSERT_EQ(po.shared.size(), 3u);
    std::size_t same = 0, same_as_other = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      same += pa.shared[i] == pb.shared[i];
      same_as_other += pa.shared[i] == po.shared[i];
    }
    EXPECT_EQ(same, 2u);           // each client kept its own message text
    EXPECT_EQ(same_as_other, 1u);  // the tool list alone
    EXPECT_EQ(a->text(), b->text());
  }
}

TEST(RequestBody, DigestTellsApartFieldsThatWouldReadAlike) {
  using llm::detail::BodyCache;
  // Text moved between neighbouring fields, and kinds of the same text.
  const std::vector<Message> cases = {
      message_of("ab", {ContentBlock::text("c")}),
      message_of("a", {ContentBlock::text("bc")}),
      message_of("a", {ContentBlock::text("b"), ContentBlock::text("c")}),
      message_of("a", {ContentBlock::redacted_thinking("bc")}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value::object())}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value::array())}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value(1))}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value(1u))}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value(1.0))}),
      message_of("a", {ContentBlock::tool_use("b", "c", Value("1"))}),
      message_of("a", {ContentBlock::tool_result("b", ToolResultContentField::text("c"), std::nullopt)}),
      message_of("a", {ContentBlock::tool_result("b", ToolResultContentField::text("c"), false)}),
      message_of(
          "a", {ContentBlock::tool_result("b", ToolResultContentField::blocks({ToolResultContent::text("c")}), false)}),
  };
  std::set<BodyCache::Digest> seen;
  for (const auto& m : cases) seen.insert(BodyCache::digest(m, 0));
  EXPECT_EQ(seen.size(), cases.size());
  Message with_reasoning = cases[0];
  with_reasoning.reasoning_content = "";
  EXPECT_NE(BodyCache::digest(with_reasoning, 0), BodyCache::digest(cases[0], 0));
  EXPECT_NE(BodyCache::digest(cases[0], 1), BodyCache::digest(cases[0], 0));
  EXPECT_EQ(BodyCache::digest(Message(cases[1]), 0), BodyCache::digest(cases[1], 0));
}

// What reaches the server is the body value's dump, for whole and streamed
// calls of both wire formats; the debug log shows what it always did.
TEST(RequestBody, ServerReceivesTheSameBytes) {
  HttpServer server;
  server.accept_any_body();  // the spread holds what a provider refuses: bytes alone are compared
  const std::vector<Message> history = spread();
  const std::optional<std::string> system = "be brief";
  const std::vector<ToolDefinition> tools = some_tools(2);

  llm::AnthropicClient a = llm::AnthropicClient("sk-ant", "claude-test").with_base_url(server.url());
  a.http = llm_test::test_transport(std::chrono::seconds(20));
  a.thinking_budget = 1024;
  server.enqueue(Reply::json(200, R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                                  R"("usage":{"input_tokens":1,"output_tokens":1}})"));
  server.enqueue(Reply::sse({"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  testing::LogCapture logs(platform::log::Level::Debug);
  llm_test::complete(a, history, system, tools);
  llm_test::stream_all(a, history, system, tools);
  llm::OpenAiClient o = llm::OpenAiClient("sk-oa", "gpt-test").with_base_url(server.url());
  o.http = a.http;
  server.enqueue(Reply::json(200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],"usage":{}})"));
  server.enqueue(Reply::sse({"data: [DONE]\n\n"}));
  llm_test::complete(o, history, system, tools);
  llm_test::stream_all(o, history, system, tools);
  ASSERT_TRUE(server.wait_for_requests(4));

  Value whole = a.build_request(history, system, tools);
  Value streamed = whole;
  streamed["stream"] = true;
  Value o_whole = o.build_request(history, system, tools);
  Value o_streamed = o_whole;
  o_streamed["stream"] = true;
  o_streamed["stream_options"] = Value{{"include_usage", true}};
  EXPECT_EQ(server.request(0).body, dumped(whole));
  EXPECT_EQ(server.request(1).body, dumped(streamed));
  EXPECT_EQ(server.request(2).body, dumped(o_whole));
  EXPECT_EQ(server.request(3).body, dumped(o_streamed));

  // The log of the whole call: pretty, with the reasoning left out.
  Value logged = whole;
  for (auto& m : logged["messages"])
    for (auto& b : m["content"]) {
      if (b["type"] == "thinking") b["thinking"] = "[omitted]";
      if (b["type"] == "redacted_thinking") b["data"] = "[omitted]";
    }
  const std::string expected =
      "HTTP POST to " + server.url() + "/v1/messages: " + logged.dump(2, ' ', false, Value::error_handler_t::replace);
  bool found = false;
  for (const auto& r : logs.records()) found = found || r.message == expected;
  EXPECT_TRUE(found);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("secret plan"), std::string::npos);
}

}  // namespace
}  // namespace zuv
