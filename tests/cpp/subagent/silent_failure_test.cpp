// Commands that fail without printing anything, in one answer with a command
// that succeeds, through the real provider clients and a loopback server that
// refuses what the provider refuses: the request after the calls is taken,
// each error result says what happened, and the stored history holds what
// the provider was sent.
#include "agent_fixture.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/messages_wire.hpp"

namespace zuv::agent::test {
namespace {

using testing::HttpServer;
using testing::Reply;

const std::vector<Call> kCalls = {
    {"call_exit", "bash", Value{{"command", "exit 3"}}},
    {"call_false", "bash", Value{{"command", "false"}}},
    {"call_grep", "bash", Value{{"command", "grep -q absent notes.txt"}}},
    {"call_echo", "bash", Value{{"command", "echo fine"}}},
};

// What the model is to read for each call, in call order.
const std::vector<std::pair<std::string, bool>> kResults = {
    {"Command exited with code 3 and printed nothing.", true},
    {"Command exited with code 1 and printed nothing.", true},
    {"Command exited with code 1 and printed nothing.", true},
    {"fine\n", false},
};

std::string anthropic_calls() {
  Value content = Value::array();
  for (const auto& c : kCalls) content.push_back(Value{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
  return json::to_string(Value{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                               {"content", content}, {"stop_reason", "tool_use"}, {"stop_sequence", nullptr},
                               {"usage", Value{{"input_tokens", 4}, {"output_tokens", 3}}}});
}

Value chat_answer(Value message, const char* finish) {
  return Value{{"id", "c1"},
               {"object", "chat.completion"},
               {"model", "m"},
               {"choices", Value::array({Value{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
               {"usage", Value{{"prompt_tokens", 4}, {"completion_tokens", 3}, {"total_tokens", 7}}}};
}

std::string openai_calls() {
  Value calls = Value::array();
  for (const auto& c : kCalls)
    calls.push_back(Value{{"id", c.id},
                          {"type", "function"},
                          {"function", Value{{"name", c.name}, {"arguments", json::to_string(c.args)}}}});
  return json::to_string(
      chat_answer(Value{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}, "tool_calls"));
}

std::string openai_text(const std::string& text) {
  return json::to_string(chat_answer(Value{{"role", "assistant"}, {"content", text}}, "stop"));
}

// The (content, is_error) of each tool result a request carries, in order.
std::vector<std::pair<std::string, bool>> sent_results(const std::string& provider, const Value& body) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& m : body["messages"]) {
    if (provider == "openai") {
      if (m["role"] == "tool") out.emplace_back(m["content"].get<std::string>(), false);
      continue;
    }
    if (!m["content"].is_array()) continue;
    for (const auto& b : m["content"])
      if (b["type"] == "tool_result")
        out.emplace_back(b["content"].get<std::string>(), b.value("is_error", false));
  }
  return out;
}

class SilentFailure : public LoopTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SilentFailure, TheNextRequestIsTakenAndTellsWhatHappened) {
  const std::string provider = GetParam();
  ws.write("notes.txt", "nothing of note\n");
  HttpServer server;
  std::shared_ptr<llm::LlmClient> client = provider_client(provider, server.url());
  if (provider == "anthropic") {
    server.enqueue(Reply::json(200, anthropic_calls()));
    server.enqueue(Reply::json(200, testing::messages_text_body("m", "All four ran.")));
  } else {
    server.enqueue(Reply::json(200, openai_calls()));
    server.enqueue(Reply::json(200, openai_text("All four ran.")));
  }
  // Offered, as a session offers them: the Messages API takes tool blocks only beside tools.
  config.tools = llm::ToolList(exec->registry()->shared_definitions());
  AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
  RunOutcome out = run_on(loop, "run the checks", false);
  ASSERT_TRUE(out.result) << out.error.value_or("");
  EXPECT_EQ(out.result->text.str(), "All four ran.");
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
  ASSERT_EQ(server.request_count(), 2u);

  const Value second = json::from_str<Value>(server.request(1).body);
  auto sent = sent_results(provider, second);
  if (provider == "openai") {
    // The chat API has no error flag: the text alone tells the model.
    ASSERT_EQ(sent.size(), kResults.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].first, kResults[i].first);
  } else {
    EXPECT_EQ(sent, kResults);
  }
  // The stored history holds the same texts.
  std::vector<std::pair<std::string, bool>> stored;
  for (const auto& m : out.result->messages)
    for (const auto& b : m.content)
      if (const auto* r = b.as_tool_result())
        stored.emplace_back(r->content.as_text() ? *r->content.as_text() : "(blocks)", r->is_error.value_or(false));
  EXPECT_EQ(stored, kResults);
}

INSTANTIATE_TEST_SUITE_P(BothProviders, SilentFailure, ::testing::Values("anthropic", "openai"));

}  // namespace
}  // namespace zuv::agent::test
