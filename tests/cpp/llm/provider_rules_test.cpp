// The loopback model servers' check of request bodies: a table of bodies
// each provider takes or refuses, and the 400 the server answers instead of
// its scripted reply.
#include "support/provider_rules.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "test_util.hpp"

namespace zuv::provider_rules_test {
namespace {

using testing::ModelApi;
using testing::request_fault;

Value messages_body(const char* messages, const char* extra = "") {
  return Value::parse(std::string(R"({"model":"m","max_tokens":100,)") + extra + R"("messages":)" + messages + "}");
}

Value chat_body(const char* messages, const char* extra = "") {
  return Value::parse(std::string(R"({"model":"m",)") + extra + R"("messages":)" + messages + "}");
}

struct Case {
  const char* name;
  Value body;
  const char* fault;  // a part of the fault, or nullptr for a body the provider takes
};

void check(ModelApi api, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = request_fault(api, c.body);
    if (!c.fault) {
      EXPECT_FALSE(fault) << *fault;
    } else {
      EXPECT_TRUE(fault);
      if (fault) {
        EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
      }
    }
  }
}

constexpr const char* kCall2 = R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}},
  {"type":"tool_use","id":"b","name":"ls","input":{}}]})";

TEST(ProviderRules, MessagesApi) {
  const std::string u = R"({"role":"user","content":[{"type":"text","text":"go"}]})";
  const std::string both = R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},
    {"type":"tool_result","tool_use_id":"b","content":"y"}]})";
  auto list = [](std::initializer_list<std::string> ms) {
    std::string s = "[";
    for (const auto& m : ms) s += (s.size() > 1 ? "," : "") + m;
    return s + "]";
  };
  const std::vector<Case> cases = {
      {"parallel results together", messages_body(list({u, kCall2, both}).c_str()), nullptr},
      {"results split", messages_body(list({u, kCall2, R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]})",
                                            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"y"}]})"})
                                          .c_str()),
       "without `tool_result` blocks immediately after: b"},
      {"ends with a call", messages_body(list({u, kCall2}).c_str()), "without `tool_result` blocks"},
      {"result behind text", messages_body(list({u, kCall2, R"({"role":"user","content":[{"type":"text","text":"n"},
        {"type":"tool_result","tool_use_id":"a","content":"x"},{"type":"tool_result","tool_use_id":"b","content":"y"}]})"}).c_str()),
       "must come first"},
      {"orphan result", messages_body(list({u, R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"q","content":"x"}]})"}).c_str()),
       "unexpected `tool_use_id`"},
      {"reused id", messages_body(list({u, kCall2, both, kCall2, both}).c_str()), "ids must be unique"},
      {"starts with assistant", messages_body(list({R"({"role":"assistant","content":"hi"})", u}).c_str()), "first message"},
      {"system role", messages_body(list({R"({"role":"system","content":"s"})", u}).c_str()), "role"},
      {"empty text", messages_body(list({R"({"role":"user","content":[{"type":"text","text":""}]})"}).c_str()), "non-empty"},
      {"empty content", messages_body(list({u, R"({"role":"assistant","content":[]})", u}).c_str()), "non-empty content"},
      {"empty final answer is allowed", messages_body(list({u, R"({"role":"assistant","content":[]})"}).c_str()), nullptr},
      {"svg image", messages_body(list({R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/svg+xml","data":"PHN2Zz4="}}]})"}).c_str()),
       "image/jpeg"},
      {"dotted tool name", messages_body(list({u}).c_str(), R"("tools":[{"name":"mcp__s__a.b","input_schema":{"type":"object"}}],)"),
       "pattern"},
      {"schema without type", messages_body(list({u}).c_str(), R"("tools":[{"name":"t","input_schema":{}}],)"), "'object'"},
      {"budget over max_tokens", messages_body(list({u}).c_str(), R"("thinking":{"type":"enabled","budget_tokens":100},)"),
       "must be greater than `thinking.budget_tokens`"},
  };
  check(ModelApi::Messages, cases);
}

TEST(ProviderRules, ChatCompletions) {
  const char* calls = R"({"role":"assistant","content":"","tool_calls":[
    {"id":"a","type":"function","function":{"name":"read","arguments":"{}"}},
    {"id":"b","type":"function","function":{"name":"ls","arguments":"{}"}}]})";
  const std::string u = R"({"role":"user","content":"go"})";
  const std::string ta = R"({"role":"tool","tool_call_id":"a","content":"x"})";
  const std::string tb = R"({"role":"tool","tool_call_id":"b","content":"y"})";
  auto list = [](std::initializer_list<std::string> ms) {
    std::string s = "[";
    for (const auto& m : ms) s += (s.size() > 1 ? "," : "") + m;
    return s + "]";
  };
  const std::vector<Case> cases = {
      {"calls and results", chat_body(list({u, calls, ta, tb, u}).c_str()), nullptr},
      {"a result missing", chat_body(list({u, calls, ta, u}).c_str()), "did not have response messages: b"},
      {"a result after a user message", chat_body(list({u, calls, ta, u, tb}).c_str()), "did not have response"},
      {"orphan tool message", chat_body(list({u, ta}).c_str()), "must be a response"},
      {"reused call id", chat_body(list({u, calls, ta, tb, calls, ta, tb}).c_str()), "Duplicate tool_call id"},
      {"empty answer", chat_body(list({u, R"({"role":"assistant","content":""})", u}).c_str()), "needs 'content'"},
      {"empty parts", chat_body(list({R"({"role":"user","content":[]})"}).c_str()), "empty array"},
      {"svg image", chat_body(list({R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/svg+xml;base64,PHN2Zz4="}}]})"}).c_str()),
       "image/jpeg"},
      {"dotted tool name", chat_body(list({u}).c_str(), R"("tools":[{"type":"function","function":{"name":"a.b","parameters":{"type":"object"}}}],)"),
       "pattern"},
      {"no messages", chat_body("[]"), "too short"},
  };
  check(ModelApi::ChatCompletions, cases);
}

TEST(ProviderRules, TheServerAnswersARefusedBodyInTheProvidersShape) {
  testing::HttpServer server;
  server.allow_refusals();
  server.enqueue(testing::Reply::json(200, "{}"));  // not taken by the refused request
  llm::AnthropicClient c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = llm_test::test_transport();
  c.thinking_budget = 9000;  // max_tokens stays 8192
  try {
    c.complete(std::vector<llm::Message>{llm::Message::user("go")}, std::nullopt, {});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("400 Bad Request"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(R"({"error":{"message":"`max_tokens` must be greater than)"), std::string::npos)
        << e.what();
  }
  ASSERT_EQ(server.refusals().size(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zuv::provider_rules_test
