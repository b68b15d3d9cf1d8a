// The conversation as the Anthropic request carries it: the results of one
// turn in one user message in call order, empty answers and blank text left
// out, the stored history untouched; every body one the provider accepts,
// and the wire text always the dump of the body value.
#include <gtest/gtest.h>

#include <set>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/hash.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/llm/messages.hpp"
#include "support/messages_wire.hpp"
#include "support/provider_rules.hpp"
#include "test_util.hpp"

namespace zuv::anthropic_request_test {
namespace {

using llm::AnthropicClient;
using llm::ContentBlock;
using llm::Message;
using testing::HttpServer;
using testing::message_of;
using testing::ModelApi;
using testing::Reply;

AnthropicClient client_for(const HttpServer& server) {
  AnthropicClient c = AnthropicClient("sk-ant", "claude-test").with_base_url(server.url());
  c.http = llm_test::test_transport();
  c.retry_config.initial_delay_ms = 1;
  return c;
}

ContentBlock call(const std::string& id) { return ContentBlock::tool_use(id, "read", Value{{"path", id}}); }

Message calls(std::vector<std::string> ids, std::string text = "") {
  std::vector<ContentBlock> blocks;
  if (!text.empty()) blocks.push_back(ContentBlock::text(text));
  for (const auto& id : ids) blocks.push_back(call(id));
  return message_of("assistant", std::move(blocks));
}

Message answer(std::string text) { return message_of("assistant", {ContentBlock::text(std::move(text))}); }

// The body's messages as "role:block,block" lines, a result as "r:{id}".
std::vector<std::string> shape(const Value& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    std::string line = m["role"].get<std::string>() + ":";
    for (const auto& b : m["content"]) {
      const std::string type = b["type"].get<std::string>();
      if (line.back() != ':') line += ',';
      if (type == "tool_result") line += "r:" + b["tool_use_id"].get<std::string>();
      else if (type == "tool_use") line += "u:" + b["id"].get<std::string>();
      else if (type == "text") line += "t:" + b["text"].get<std::string>();
      else line += type;
    }
    out.push_back(line);
  }
  return out;
}

using Shape = std::vector<std::string>;

// The tool the histories call.
const llm::ToolList& read_tool() {
  static const llm::ToolList tools{llm::ToolDefinition{"read", "Reads a file", Value{{"type", "object"}}}};
  return tools;
}

// The body of the history, checked: text and value agree (twice over, the
// second time from the cache), and the provider would take it.
Value checked_body(const AnthropicClient& c, const std::vector<Message>& history,
                   const llm::ToolList& tools = read_tool()) {
  const llm::History h(history);
  const Value body = c.build_request(h, std::string("sys"), tools);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(c.request_body(h, std::string("sys"), tools)->text(), json::dump(body));
    Value streamed = body;
    streamed["stream"] = true;
    EXPECT_EQ(c.request_body(h, std::string("sys"), tools, true)->text(), json::dump(streamed));
  }
  const auto fault = testing::request_fault(ModelApi::Messages, body);
  EXPECT_FALSE(fault) << *fault;
  return body;
}

TEST(AnthropicRequest, TheResultsOfOneTurnGoInOneUserMessageInCallOrder) {
  HttpServer server;
  const auto c = client_for(server);
  const std::vector<Message> history = {
      Message::user("go"),
      calls({"a", "b", "c"}, "three at once"),
      Message::tool_result("a", "A", false),
      Message::tool_result_with_images("b", "B", {{"\x89PNG", "image/png"}}, true),
      Message::tool_result("c", "C", true),
      calls({"d", "e"}),
      Message::tool_result("d", "D", false),
      Message::tool_result("e", "E", false),
      answer("done"),
      Message::user("thanks"),
  };
  const std::vector<Message> kept = history;
  EXPECT_EQ(shape(checked_body(c, history)),
            (Shape{"user:t:go", "assistant:t:three at once,u:a,u:b,u:c", "user:r:a,r:b,r:c", "assistant:u:d,u:e",
                   "user:r:d,r:e", "assistant:t:done", "user:t:thanks"}));
  EXPECT_EQ(history, kept);  // the stored form is left as it is

  // One result alone, and results that answer no call of the message before
  // them, are written as they are.
  EXPECT_EQ(shape(c.build_request(std::vector<Message>{Message::user("go"), calls({"a"}),
                                                       Message::tool_result("a", "A", false),
                                                       Message::tool_result("zz", "Z", false), Message::user("more")},
                                  std::nullopt, read_tool())),
            (Shape{"user:t:go", "assistant:u:a", "user:r:a", "user:r:zz", "user:t:more"}));
  // Other consecutive messages of one role stay apart.
  EXPECT_EQ(shape(c.build_request(std::vector<Message>{Message::user("x"), Message::user("y"), answer("p"), answer("q")},
                                  std::nullopt, read_tool())),
            (Shape{"user:t:x", "user:t:y", "assistant:t:p", "assistant:t:q"}));
}

TEST(AnthropicRequest, ResultsOutOfOrderOrBehindOtherBlocksAreReordered) {
  HttpServer server;
  const auto c = client_for(server);
  Message noted = message_of("user", {ContentBlock::text("note"), ContentBlock::tool_result("a", llm::ToolResultContentField::text("A"), false)});
  Message twice = message_of("user", {ContentBlock::tool_result("c", llm::ToolResultContentField::text("C"), false),
                                      ContentBlock::tool_result("b", llm::ToolResultContentField::text("B"), false)});
  EXPECT_EQ(shape(checked_body(c, {Message::user("go"), calls({"a", "b", "c"}), Message::tool_result("b", "B", false),
                                   noted, Message::tool_result("c", "C", false), answer("ok")})),
            (Shape{"user:t:go", "assistant:u:a,u:b,u:c", "user:r:a,r:b,r:c,t:note", "assistant:t:ok"}));
  EXPECT_EQ(shape(checked_body(c, {Message::user("go"), calls({"a", "b", "c"}), Message::tool_result("a", "A", false), twice})),
            (Shape{"user:t:go", "assistant:u:a,u:b,u:c", "user:r:a,r:b,r:c"}));
}

TEST(AnthropicRequest, EmptyAnswersAndBlankTextAreLeftOut) {
  HttpServer server;
  auto c = client_for(server);
  Message nothing = message_of("assistant", {});
  Message blank_call = calls({"a"});
  blank_call.content.insert(blank_call.content.begin(), ContentBlock::text(" \n"));
  Message image_and_blank = message_of("user", {ContentBlock::image({"base64", "image/png", "iVBORw0KGgo="}),
                                                ContentBlock::text("")});
  const std::vector<Message> history = {Message::user("one"), nothing,      Message::user("two"), answer(""),
                                        Message::user("three"), blank_call, Message::tool_result("a", "A", false),
                                        image_and_blank};
  const Shape expected{"user:t:one", "user:t:two", "user:t:three", "assistant:u:a", "user:r:a", "user:image"};
  EXPECT_EQ(shape(checked_body(c, history)), expected);
  c.thinking_budget = 1024;
  c.max_tokens = 4096;
  Message thought = message_of("assistant", {ContentBlock::text(""), ContentBlock::thinking("hmm", "sig")});
  std::vector<Message> with_thinking = history;
  with_thinking.insert(with_thinking.begin() + 1, thought);
  EXPECT_EQ(shape(checked_body(c, with_thinking)), expected);

  // The chat-completions body leaves an empty answer out too.
  llm::OpenAiClient o("sk", "gpt-test");
  const auto sent = llm::convert_messages(std::vector<Message>{Message::user("one"), answer(" "), nothing,
                                                               Message::user("two")});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["content"], "two");
  const Value chat = o.build_request(std::vector<Message>{Message::user("one"), answer(""), Message::user("two")},
                                     std::nullopt, {});
  EXPECT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(o.request_body(std::vector<Message>{Message::user("one"), answer(""), Message::user("two")}, std::nullopt,
                           {})->text(),
            json::dump(chat));
}

TEST(AnthropicRequest, AParallelTurnIsAcceptedByTheCheckingServer) {
  HttpServer server;
  server.enqueue(Reply::json(200, testing::messages_text_body("claude-test", "fine")));
  auto c = client_for(server);
  auto r = llm_test::complete(c, std::vector<Message>{Message::user("go"), calls({"a", "b"}), Message::tool_result("a", "A", false),
                                           Message::tool_result("b", "B", true)},
                      std::nullopt, read_tool());
  EXPECT_EQ(r.text(), "fine");
  EXPECT_TRUE(server.refusals().empty());
}

// The API refuses an error result without content: such a result goes out
// saying that the tool failed without output, in every form the body takes
// (a result alone, results joined, results reordered behind other blocks).
TEST(AnthropicRequest, AnEmptyFailedResultSaysTheToolFailed) {
  HttpServer server;
  const auto c = client_for(server);
  auto result = [](const std::string& id, llm::ToolResultContentField content, std::optional<bool> failed) {
    return message_of("user", {ContentBlock::tool_result(id, std::move(content), failed)});
  };
  using llm::ToolResultContentField;
  const std::vector<Message> history = {
      Message::user("go"),
      calls({"a", "b", "c", "d"}),
      Message::tool_result("a", "", true),
      Message::tool_result_with_images("b", "", {}, true),
      result("c", ToolResultContentField::blocks({}), true),
      result("d", ToolResultContentField::text(""), std::nullopt),
      calls({"e"}),
      message_of("user", {ContentBlock::text("note"), ContentBlock::tool_result("e", ToolResultContentField::text(""), true)}),
      calls({"f"}),
      Message::tool_result("f", "", true),
  };
  const std::vector<Message> kept = history;
  const Value body = checked_body(c, history);
  std::vector<std::string> contents;
  for (const auto& m : body["messages"])
    for (const auto& b : m["content"])
      if (b["type"] == "tool_result") contents.push_back(json::dump(b["content"]));
  const std::string said = R"("The tool failed and printed nothing.")";
  EXPECT_EQ(contents, (std::vector<std::string>{said, said, said, R"("")", said, said}));
  EXPECT_EQ(history, kept);
}

// A request without tools (a side question) carries the history's calls and
// results as text, a result's images beside it, and the thinking blocks not
// at all; with tools the same history keeps its tool blocks. The stored
// history is untouched.
TEST(AnthropicRequest, WithoutToolsTheToolBlocksGoAsText) {
  HttpServer server;
  auto c = client_for(server);
  const llm::ImageSource png{"base64", "image/png", "iVBORw0KGgo="};
  Message thought = calls({"a", "b"}, "two");
  thought.content.insert(thought.content.begin(), ContentBlock::thinking("hmm", "sig"));
  const std::vector<Message> history = {
      Message::user("go"),
      thought,
      message_of("user", {ContentBlock::tool_result("b", llm::ToolResultContentField::blocks(
                                                             {llm::ToolResultContent::text("seen"),
                                                              llm::ToolResultContent::image(png)}),
                                                    false),
                          ContentBlock::tool_result("a", llm::ToolResultContentField::text(" "), true)}),
      answer("done"),
      Message::user("what did it say?"),
  };
  const std::vector<Message> kept = history;
  for (const bool thinking : {false, true}) {
    c.thinking_budget = thinking ? std::optional<std::uint64_t>(1024) : std::nullopt;
    c.max_tokens = 4096;
    const Value body = checked_body(c, history, {});
    EXPECT_EQ(shape(body), (Shape{"user:t:go",
                                  R"(assistant:t:two,t:[tool call read (id a) with input {"path":"a"}],)"
                                  R"(t:[tool call read (id b) with input {"path":"b"}])",
                                  "user:t:[failure of tool call a]\nThe tool failed and printed nothing.,"
                                  "t:[result of tool call b]\nseen,image",
                                  "assistant:t:done", "user:t:what did it say?"}));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(shape(checked_body(c, history))[1], thinking ? "assistant:thinking,t:two,u:a,u:b" : "assistant:t:two,u:a,u:b");
  }
  EXPECT_EQ(history, kept);
}

// Ids outside ^[a-zA-Z0-9_-]+$ (another provider's) go out as valid ids, the
// same for a tool_use and its tool_result, the same from request to request,
// apart from each other and from the request's other ids; the stored
// history keeps its own.
TEST(AnthropicRequest, ToolIdsOutsideThePatternGoOutValidAndMatching) {
  HttpServer server;
  const auto c = client_for(server);
  // What "functions.ls:0" would go out as, given here as a valid id of the history.
  const std::string taken = "functions_ls_0_" + platform::sha256_hex("functions.ls:0").substr(0, 16);
  const std::vector<Message> history = {
      Message::user("go"),
      calls({"functions.ls:0", "functions.read:1"}, "two"),
      Message::tool_result("functions.read:1", "R", false),
      Message::tool_result("functions.ls:0", "L", false),
      calls({"functions ls 0"}),
      Message::tool_result("functions ls 0", "L2", false),
      calls({taken, "toolu_01"}),
      message_of("user", {ContentBlock::text("see"), ContentBlock::tool_result("toolu_01", llm::ToolResultContentField::text("T"), false),
                          ContentBlock::tool_result(taken, llm::ToolResultContentField::text("V"), false)}),
  };
  const std::vector<Message> kept = history;
  const Value body = checked_body(c, history);
  const Shape sent = shape(body);
  ASSERT_EQ(sent.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& m : body["messages"])
    for (const auto& b : m["content"])
      if (b["type"] == "tool_use") ids.push_back(b["id"]);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  EXPECT_EQ(ids[3], taken);
  EXPECT_EQ(ids[4], "toolu_01");
  EXPECT_EQ(sent[2], "user:r:" + ids[0] + ",r:" + ids[1]);
  EXPECT_EQ(sent[4], "user:r:" + ids[2]);
  EXPECT_EQ(sent[6], "user:r:" + ids[3] + ",r:" + ids[4] + ",t:see");
  EXPECT_EQ(history, kept);
  // Without the id that stood in the way, the mapped ids are those of the id alone.
  const Value plain = checked_body(c, std::vector<Message>(history.begin(), history.begin() + 6));
  EXPECT_EQ(plain["messages"][1]["content"][1]["id"], taken);
  EXPECT_EQ(AnthropicClient("k", "m").build_request(std::vector<Message>(history.begin(), history.begin() + 6),
                                                     std::nullopt, read_tool())["messages"],
            plain["messages"]);
}

}  // namespace
}  // namespace zuv::anthropic_request_test
