// A server on the official MCP SDK (tests/node/awkward_server.mjs) whose
// behaviour is legal but awkward: it sends requests of its own while a call
// is pending (numbered 0, 1, 2, ... like the client's), pages its tool list,
// offers a tool without a schema, exits in the middle of a call, and over
// HTTP forgets every session when it restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "mcp/mcp.hpp"
#include "platform/runtime.hpp"
#include "support/mcp/node_servers.hpp"
#include "platform/error.hpp"
#include "tools/mcp_tool.hpp"

namespace zuv::mcp::test {
namespace {

class AwkwardServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUV_REQUIRE_PEER(node_missing(awkward_entry()));
  }

  std::shared_ptr<McpManager> connected(const McpServerConfig& c) {
    auto m = std::make_shared<McpManager>();
    m->register_server(c);
    platform::block_on(m->connect(c.name));
    return m;
  }

  static tools::ToolOutput call(const std::shared_ptr<McpManager>& m, const std::string& server,
                                const std::string& tool, Value args = Value::object()) {
    for (const auto& t : create_mcp_tools(server, m->get_server_tools(server), m))
      if (t->name() == "mcp__" + server + "__" + tool) return zuv::platform::block_on(t->execute(args, {}));
    ADD_FAILURE() << "no tool " << tool;
    return {};
  }
};

TEST_F(AwkwardServer, RequestsFromTheServerAreAnsweredAndNeverTakenForReplies) {
  auto m = connected(awkward_stdio("aw"));
  // Each call makes the server send three requests of its own, whose ids
  // soon equal the ids of later calls.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto out = call(m, "aw", "ping_twice");
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.content, "pinged twice; roots/list refused (-32601)");
    auto echo = call(m, "aw", "echo", Value{{"text", std::to_string(i)}});
    EXPECT_EQ(echo.content, R"({"text":")" + std::to_string(i) + R"("})");
  }
}

TEST_F(AwkwardServer, EveryPageOfToolsIsListedAndASchemaLessToolTakesAnObject) {
  auto m = connected(awkward_stdio("aw"));
  std::vector<std::string> names;
  for (const auto& t : m->get_server_tools("aw")) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ping_twice", "echo", "bare", "exit_mid_call", "slow"}));
  EXPECT_EQ(m->get_status().at("aw").tool_count, 5u);

  auto wrappers = create_mcp_tools("aw", m->get_server_tools("aw"), m);
  auto bare = std::find_if(wrappers.begin(), wrappers.end(), [](const auto& t) { return t->name() == "mcp__aw__bare"; });
  ASSERT_NE(bare, wrappers.end());
  EXPECT_EQ((*bare)->parameters(), (Value{{"type", "object"}, {"properties", Value::object()}}));
  EXPECT_EQ(zuv::platform::block_on((*bare)->execute(Value::object(), {})).content, "bare ran");
}

TEST_F(AwkwardServer, AServerThatExitsMidCallFailsItsCallsAtOnce) {
  auto m = connected(awkward_stdio("aw", 120));
  const auto t0 = std::chrono::steady_clock::now();
  auto out = call(m, "aw", "exit_mid_call");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "MCP tool error: MCP server exited: exit code 3");
  EXPECT_LT(waited, std::chrono::seconds(60));  // not the 120 s limit
  EXPECT_FALSE(m->get_status().at("aw").connected);

  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(m, "aw", "echo").content, "MCP tool error: MCP server exited: exit code 3");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));

  platform::block_on(m->connect("aw"));  // added again: a new process
  EXPECT_TRUE(m->get_status().at("aw").connected);
  EXPECT_TRUE(call(m, "aw", "echo").success);
}

// The server forgets its sessions on restart and refuses the old id with the
// status of the case; the client starts a new session once and retries.
// Within a call the server's own requests arrive on the call's event stream.
TEST_F(AwkwardServer, AStreamableHttpServerThatRestartedGetsANewSession) {
  for (const char* status : {"400", "404"}) {
    SCOPED_TRACE(status);
    std::optional<LoopbackNodeServer> server;
    server.emplace(std::vector<std::string>{awkward_entry().string(), "http", status});
    const int port = server->port();
    McpServerConfig c;
    c.name = "web";
    c.transport.value = McpTransportConfig::StreamableHttp{"http://127.0.0.1:" + std::to_string(port) + "/mcp", {}};
    c.tool_timeout_secs = 30;
    auto m = connected(c);
    EXPECT_EQ(call(m, "web", "echo", Value{{"text", "before"}}).content, R"({"text":"before"})");
    // Its requests within a call come on the call's event stream and are answered there.
    EXPECT_EQ(call(m, "web", "ping_twice").content, "pinged twice; roots/list refused (-32601)");

    server->stop();
    server.reset();
    server.emplace(std::vector<std::string>{awkward_entry().string(), "http", status}, port);
    auto after = call(m, "web", "echo", Value{{"text", "after"}});
    EXPECT_TRUE(after.success) << after.content;
    EXPECT_EQ(after.content, R"({"text":"after"})");
    EXPECT_TRUE(m->get_status().at("web").connected);
    EXPECT_EQ(call(m, "web", "echo", Value{{"text", "again"}}).content, R"({"text":"again"})");
  }
}

}  // namespace
}  // namespace zuv::mcp::test
