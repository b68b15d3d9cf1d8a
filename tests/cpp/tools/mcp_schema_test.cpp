// The argument schemas of a real MCP server process whose tools come in the
// shapes the providers refuse at the top level (the Python tests' scripted
// server, tests/python/fixtures/schema_shapes_mcp_server.py): offered as object schemas,
// or left out with a "zuv-code: " warning on standard error naming the server
// and the tool, every count of the server's tools agreeing, so that the
// session's requests reach a loopback model server that checks them by the
// providers' rules and are taken, on both providers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "llm/anthropic.hpp"
#include "platform/runtime.hpp"
#include "llm/openai.hpp"
#include "mcp/mcp.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/messages_wire.hpp"
#include "support/peers.hpp"
#include "support/provider_rules.hpp"
#include "tools/mcp_tool.hpp"

namespace zuv::mcp {
namespace {

using testing::HttpServer;
using testing::Reply;

const Value kQ = Value{{"q", Value{{"type", "string"}}}};

std::string openai_text_body(const std::string& text) {
  return json::to_string(Value{
      {"id", "c1"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices", Value::array({Value{{"index", 0},
                                      {"message", Value{{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}})},
      {"usage", Value{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

class McpSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServerConfig entry;
    entry.name = "shapes";
    const auto script = testing::source_dir() / "tests/python/fixtures/schema_shapes_mcp_server.py";
    entry.transport.value = McpTransportConfig::Stdio{"/usr/bin/python3", {"-u", script.string()}};
    entry.tool_timeout_secs = 30;
    manager->register_server(entry);
    ::testing::internal::CaptureStderr();
    platform::block_on(manager->connect("shapes"));
    warnings = ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<McpManager> manager = std::make_shared<McpManager>();
  std::string warnings;  // what connecting wrote on standard error
};

TEST_F(McpSchemas, EveryOfferedSchemaIsAnObjectAndTheRestAreLeftOutByName) {
  auto tools = create_mcp_tools("shapes", manager->get_server_tools("shapes"), manager);
  std::map<std::string, Value> offered;
  for (const auto& t : tools) offered[t->name()] = t->parameters();
  const std::map<std::string, Value> expected = {
      {"mcp__shapes__nullable", Value{{"type", "object"}, {"properties", kQ}, {"required", {"q"}}}},
      {"mcp__shapes__untyped", Value{{"type", "object"}, {"properties", kQ}}},
      {"mcp__shapes__union", Value{{"type", "object"}, {"properties", kQ}}},
      {"mcp__shapes__plain", Value{{"type", "object"}, {"properties", kQ}, {"additionalProperties", false}}},
  };
  EXPECT_EQ(offered, expected);
  // Each left-out tool is told once, as it is listed.
  for (const char* left_out : {"text", "maybe_text", "listed"}) {
    SCOPED_TRACE(left_out);
    const std::string line = fmt::format(
        "zuv-code: MCP tool '{}' of server 'shapes' left out: its input schema is not an object schema\n", left_out);
    const auto at = warnings.find(line);
    EXPECT_NE(at, std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(line, at + 1), std::string::npos) << warnings;
  }
  // The status counts what is offered.
  EXPECT_EQ(manager->get_status().at("shapes").tool_count, tools.size());
  EXPECT_EQ(manager->get_all_tools().size(), tools.size());
  // The tools that stay still reach the server.
  EXPECT_EQ(zuv::platform::block_on(tools.front()->execute(Value{{"q", "x"}}, {})).content, "nullable ran");
}

TEST_F(McpSchemas, RequestsOfferingTheToolsAreTakenByBothProviders) {
  llm::ToolList::Items definitions;
  for (const auto& t : create_mcp_tools("shapes", manager->get_server_tools("shapes"), manager))
    definitions.push_back({t->name(), t->description(), t->parameters()});
  ASSERT_EQ(definitions.size(), 4u);
  for (const std::string provider : {"anthropic", "openai"}) {
    SCOPED_TRACE(provider);
    HttpServer server;
    std::unique_ptr<llm::LlmClient> client;
    if (provider == "anthropic") {
      server.enqueue(Reply::json(200, testing::messages_text_body("m", "ok")));
      client = std::make_unique<llm::AnthropicClient>(llm::AnthropicClient("k", "m").with_base_url(server.url()));
    } else {
      server.enqueue(Reply::json(200, openai_text_body("ok")));
      client = std::make_unique<llm::OpenAiClient>(llm::OpenAiClient("k", "m").with_base_url(server.url()));
    }
    EXPECT_EQ(platform::block_on(client->complete({llm::Message::user("hi")}, std::nullopt, definitions)).text(), "ok");
    EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
    ASSERT_EQ(server.request_count(), 1u);
    const auto api = provider == "anthropic" ? testing::ModelApi::Messages : testing::ModelApi::ChatCompletions;
    Value body = json::from_str<Value>(server.request(0).body);
    EXPECT_EQ(body["tools"].size(), 4u);
    // The server's own schemas, as they were given, would have been refused.
    for (const char* shape : {"nullable", "union"}) {
      SCOPED_TRACE(shape);
      Value raw = body;
      for (auto& tool : raw["tools"]) {
        Value& def = api == testing::ModelApi::Messages ? tool : tool["function"];
        Value& schema = def[api == testing::ModelApi::Messages ? "input_schema" : "parameters"];
        if (def["name"] != std::string("mcp__shapes__") + shape) continue;
        if (std::string(shape) == "nullable") schema["type"] = Value::array({"object", "null"});
        else schema["anyOf"] = Value::array({Value{{"required", {"q"}}}});
      }
      if (std::string(shape) == "union" && api == testing::ModelApi::ChatCompletions) continue;
      EXPECT_TRUE(testing::request_fault(api, raw));
    }
  }
}

}  // namespace
}  // namespace zuv::mcp
