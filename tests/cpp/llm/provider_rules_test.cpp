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

void check(ModelApi api, const std::vector<Case>& cases, testing::RuleOptions options = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = request_fault(api, c.body, options);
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
// The tools kCall2 calls.
constexpr const char* kTools2 =
    R"("tools":[{"name":"read","input_schema":{"type":"object"}},{"name":"ls","input_schema":{"type":"object"}}],)";

// A chat-completions "tools" member of `count` tools, the first described by `description`.
std::string chat_tools(std::size_t count, const std::string& description = "") {
  std::string out = R"("tools":[)";
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? "," : "") + std::string(R"({"type":"function","function":{"name":"t)") + std::to_string(i) +
           R"(","description":")" + (i ? "" : description) + R"(","parameters":{"type":"object"}}})";
  return out + "],";
}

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
      {"parallel results together", messages_body(list({u, kCall2, both}).c_str(), kTools2), nullptr},
      {"tool blocks without tools", messages_body(list({u, kCall2, both}).c_str()),
       "Requests which include `tool_use` or `tool_result` blocks must define tools."},
      {"a call whose input is a string",
       messages_body(list({u, R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":"x"}]})",
                           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]})"})
                         .c_str(),
                     kTools2),
       "input: Input should be a valid dictionary"},
      {"a blank error result", messages_body(list({u, kCall2, R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":" \n"}],"is_error":true},
        {"type":"tool_result","tool_use_id":"b","content":"  ","is_error":true}]})"}).c_str(), kTools2),
       "content cannot be empty if `is_error` is true"},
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
      {"an empty error result", messages_body(list({u, kCall2, R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":"x"},{"type":"tool_result","tool_use_id":"b","content":"","is_error":true}]})"}).c_str()),
       "content cannot be empty if `is_error` is true"},
      {"an empty error result as a list", messages_body(list({u, kCall2, R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":[],"is_error":true},{"type":"tool_result","tool_use_id":"b","content":"y"}]})"}).c_str()),
       "content cannot be empty if `is_error` is true"},
      {"an empty result that did not fail", messages_body(list({u, kCall2, R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":"","is_error":false},{"type":"tool_result","tool_use_id":"b","content":""}]})"}).c_str(),
                     kTools2),
       nullptr},
      {"another provider's tool id", messages_body(list({u, R"({"role":"assistant","content":[{"type":"tool_use","id":"functions.ls:0","name":"ls","input":{}}]})",
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"functions.ls:0","content":"x"}]})"}).c_str()),
       "String should match pattern '^[a-zA-Z0-9_-]+$'"},
      {"a mislabelled image", messages_body(list({R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"iVBORw0KGgo="}}]})"}).c_str()),
       "Image does not match the provided media type image/jpeg"},
      {"bytes of no image", messages_body(list({R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGVsbG8="}}]})"}).c_str()),
       "Could not process image"},
      {"an image over 5 MB of Base64",
       messages_body(list({R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo)" +
                           std::string((5 << 20) - 10, 'A') + R"("}}]})"}).c_str()),
       "image exceeds 5 MB maximum: 5242881 bytes > 5242880 bytes"},
      {"an image of 5 MB of Base64",
       messages_body(list({R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo)" +
                           std::string((5 << 20) - 11, 'A') + R"("}}]})"}).c_str()),
       nullptr},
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
  std::string dashes;  // 1,024 characters of three bytes each
  for (int i = 0; i < 1024; ++i) dashes += "\xE2\x80\x94";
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
      {"128 tools", chat_body(list({u}).c_str(), chat_tools(128).c_str()), nullptr},
      {"129 tools", chat_body(list({u}).c_str(), chat_tools(129).c_str()),
       "Invalid 'tools': array too long. Expected an array with maximum length 128, but got an array with length 129 "
       "instead."},
      {"a description of 1,024 characters in more bytes", chat_body(list({u}).c_str(), chat_tools(1, dashes).c_str()),
       nullptr},
      {"a description of 1,025 characters", chat_body(list({u}).c_str(), chat_tools(1, std::string(1025, 'd')).c_str()),
       "Invalid 'tools[0].function.description': string too long. Expected a string with maximum length 1024, but "
       "got a string with length 1025 instead."},
      {"a mislabelled image", chat_body(list({R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/gif;base64,iVBORw0KGgo="}}]})"}).c_str()),
       "does not match the provided media type image/gif"},
      {"an image over 20 MB",
       chat_body(list({R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo)" +
                       std::string((20 << 20) / 3 * 4 + 8, 'A') + R"("}}]})"}).c_str()),
       "20 MB"},
      {"keys of other providers, not strict", chat_body(list({u, R"({"role":"assistant","content":"a","reasoning_content":""})", u}).c_str()),
       nullptr},
  };
  check(ModelApi::ChatCompletions, cases);
}

// Strict servers refuse what their reference does not name, as some
// self-hosted ones do.
TEST(ProviderRules, StrictChatCompletions) {
  const std::string u = R"({"role":"user","content":"go"})";
  auto list = [](std::initializer_list<std::string> ms) {
    std::string s = "[";
    for (const auto& m : ms) s += (s.size() > 1 ? "," : "") + m;
    return s + "]";
  };
  const std::vector<Case> cases = {
      {"documented keys", chat_body(list({R"({"role":"system","content":"s"})", u, R"({"role":"assistant","content":"",
        "tool_calls":[{"id":"a","type":"function","function":{"name":"read","arguments":"{}"}}]})",
        R"({"role":"tool","tool_call_id":"a","content":"x"})", R"({"role":"assistant","content":"ok","name":"n"})", u}).c_str()),
       nullptr},
      {"reasoning_content", chat_body(list({u, R"({"role":"assistant","content":"a","reasoning_content":""})", u}).c_str()),
       "property 'messages.1.assistant.reasoning_content' is unsupported"},
      {"a key of another role", chat_body(list({R"({"role":"user","content":"go","tool_call_id":"x"})"}).c_str()),
       "property 'messages.0.user.tool_call_id' is unsupported"},
  };
  check(ModelApi::ChatCompletions, cases, {.strict = true});
}

TEST(ProviderRules, TheServerAnswersARefusedBodyInTheProvidersShape) {
  testing::HttpServer server;
  server.allow_refusals();
  server.enqueue(testing::Reply::json(200, "{}"));  // not taken by the refused request
  llm::AnthropicClient c = llm::AnthropicClient("k", "m").with_base_url(server.url());
  c.http = llm_test::test_transport();
  c.thinking_budget = 9000;  // max_tokens stays 8192
  try {
    llm_test::complete(c, std::vector<llm::Message>{llm::Message::user("go")}, std::nullopt, {});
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
