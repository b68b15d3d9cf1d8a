// MCP servers of agents and sessions, with real npm servers over stdio and the
// model behind a loopback server speaking the provider's wire format: the
// configuration's servers connected at agent creation, a run in which the
// model calls an MCP tool, servers added to and removed from a live session,
// session-level servers merged into the agent's manager, refresh_mcp_tools.
#include <algorithm>

#include "cpp/agent_api/session_fixture.hpp"
#include "base/base.hpp"
#include "mcp/mcp.hpp"
#include "support/mcp/node_servers.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"

namespace zuv::session::test {
namespace {

using mcp::test::everything_entry;
using mcp::test::filesystem_entry;
using mcp::test::node_missing;

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::size_t count_prefixed(const std::vector<std::string>& names, const std::string& prefix) {
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

class McpSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    ZUV_REQUIRE_PEER(node_missing(filesystem_entry()));
    ZUV_REQUIRE_PEER(node_missing(everything_entry()));
  }

  // The fixture's configuration with MCP server blocks: one that cannot
  // start, one disabled, and the filesystem server on the workspace.
  std::string hcl_with_servers() const {
    return hcl() + R"(
mcp_servers {
  name = "broken"
  transport = "stdio"
  command = "/nonexistent/zuv-no-such-server"
}
mcp_servers {
  name = "off"
  transport = "stdio"
  command = "/usr/bin/node"
  enabled = false
}
mcp_servers {
  name = "fs"
  transport = "stdio"
  command = "/usr/bin/node"
  args = [")" + filesystem_entry().string() + R"(", ")" + ws.str() + R"("]
  tool_timeout_secs = 30
}
)";
  }
};

TEST_F(McpSessionTest, ConfiguredServersJoinTheAgentAndTheModelCallsTheirTools) {
  testing::LogCapture logs;
  auto a = platform::block_on(agent_api::Agent::create(hcl_with_servers()));
  ASSERT_TRUE(a->global_mcp);
  // The server that cannot start is skipped with a warning; the disabled one is not even registered.
  auto status = a->global_mcp->get_status();
  EXPECT_EQ(status.count("off"), 0u);
  ASSERT_EQ(status.count("broken"), 1u);
  EXPECT_FALSE(status.at("broken").connected);
  EXPECT_TRUE(status.at("broken").error);
  EXPECT_TRUE(status.at("fs").connected);
  EXPECT_TRUE(logs.contains("Failed to connect to MCP server \u2014 skipping"));
  auto agent_tools = a->mcp_tools();
  ASSERT_FALSE(agent_tools.empty());
  EXPECT_TRUE(std::all_of(agent_tools.begin(), agent_tools.end(), [](const auto& p) { return p.first == "fs"; }));

  ws.write("notes.txt", "the MCP server read this\n");
  const std::string path = (ws / "notes.txt").string();
  server.enqueue(Reply::sse({tool_stream("toolu_m", "mcp__fs__read_text_file", Value{{"path", path}})}));
  server.enqueue(Reply::sse({text_stream("Read it.")}));
  auto s = open(a, permissive());
  EXPECT_TRUE(has(s->registries().tool_names(), "mcp__fs__read_text_file"));
  EXPECT_EQ(&s->mcp().manager(), a->global_mcp.get());

  auto result = platform::block_on(s->send("read the notes"));
  EXPECT_EQ(result.text, "Read it.");
  EXPECT_EQ(result.tool_calls_count, 1u);
  ASSERT_EQ(server.request_count(), 2u);
  // The model was offered the tool with the server's own schema, and the
  // tool's text came back to it.
  const Value first = body(0);
  bool offered = false;
  for (const auto& t : first["tools"])
    if (t["name"] == "mcp__fs__read_text_file") offered = t["input_schema"]["properties"].contains("path");
  EXPECT_TRUE(offered);
  EXPECT_NE(server.request(1).body.find("the MCP server read this"), std::string::npos);
}

TEST_F(McpSessionTest, LiveSessionAddsListsAndRemovesServers) {
  auto a = agent();  // no servers configured: the session gets a manager of its own
  EXPECT_FALSE(a->global_mcp);
  auto s = open(a, permissive());
  const std::size_t builtins = s->registries().tool_names().size();

  testing::LogCapture logs;
  const std::size_t n = platform::block_on(s->mcp().add(mcp::test::everything_stdio("every")));
  ASSERT_GT(n, 3u);
  EXPECT_EQ(count_prefixed(s->registries().tool_names(), "mcp__every__"), n);
  EXPECT_TRUE(logs.contains("MCP server added to live session"));
  auto status = s->mcp().status();
  EXPECT_TRUE(status.at("every").connected);
  EXPECT_EQ(status.at("every").tool_count, n);
  EXPECT_FALSE(status.at("every").error);

  // The same server again: one copy of each tool.
  EXPECT_EQ(platform::block_on(s->mcp().add(mcp::test::everything_stdio("every"))), n);
  EXPECT_EQ(s->registries().tool_names().size(), builtins + n);

  auto echo = platform::block_on(s->tool("mcp__every__echo", Value{{"message", "live"}}));
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.output, "Echo: live");

  platform::block_on(s->mcp().remove("every"));
  EXPECT_EQ(count_prefixed(s->registries().tool_names(), "mcp__every__"), 0u);
  EXPECT_EQ(s->registries().tool_names().size(), builtins);
  status = s->mcp().status();
  EXPECT_FALSE(status.at("every").connected);
  EXPECT_EQ(status.at("every").tool_count, 0u);

  // A name never added: nothing to do, still logged.
  platform::block_on(s->mcp().remove("never"));
  EXPECT_TRUE(logs.contains("MCP server removed from live session"));

  // A server that cannot start: a tool error, the entry kept with its error.
  mcp::McpServerConfig bad;
  bad.name = "bad";
  bad.transport.value = mcp::McpTransportConfig::Stdio{"/nonexistent/zuv-no-such-server", {}};
  try {
    platform::block_on(s->mcp().add(bad));
    FAIL() << "no error";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Tool);
    EXPECT_EQ(e.tool_name(), "bad");
    EXPECT_TRUE(e.detail().starts_with("Failed to connect MCP server: ")) << e.detail();
  }
  status = s->mcp().status();
  EXPECT_FALSE(status.at("bad").connected);
  EXPECT_TRUE(status.at("bad").error);
  EXPECT_EQ(s->registries().tool_names().size(), builtins);
}

TEST_F(McpSessionTest, SessionServersMergeIntoTheAgentAndReachLaterSessionsAfterARefresh) {
  auto a = platform::block_on(agent_api::Agent::create(hcl_with_servers()));
  auto before = open(a, permissive());

  auto own = std::make_shared<mcp::McpManager>();
  own->register_server(mcp::test::everything_stdio("every"));
  auto options = permissive();
  options.mcp_manager = own;
  auto merged = open(a, std::move(options));
  // The session uses the agent's manager, which now holds the merged server;
  // the agent-level list (and so this session's tools) is unchanged until a refresh.
  EXPECT_EQ(&merged->mcp().manager(), a->global_mcp.get());
  EXPECT_TRUE(a->global_mcp->get_status().at("every").connected);
  EXPECT_EQ(count_prefixed(merged->registries().tool_names(), "mcp__every__"), 0u);

  a->refresh_mcp_tools();
  auto after = open(a, permissive());
  EXPECT_GT(count_prefixed(after->registries().tool_names(), "mcp__every__"), 0u);
  EXPECT_GT(count_prefixed(after->registries().tool_names(), "mcp__fs__"), 0u);

  // Removing a server through one session closes it for the agent: the other
  // sessions keep their tool entries, whose calls now fail in the tool.
  platform::block_on(after->mcp().remove("fs"));
  EXPECT_EQ(count_prefixed(after->registries().tool_names(), "mcp__fs__"), 0u);
  ASSERT_GT(count_prefixed(before->registries().tool_names(), "mcp__fs__"), 0u);
  auto gone = platform::block_on(before->tool("mcp__fs__list_allowed_directories", Value::object()));
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.output, "MCP tool error: MCP server not connected: fs");
  a->refresh_mcp_tools();
  auto tools = a->mcp_tools();
  EXPECT_TRUE(std::none_of(tools.begin(), tools.end(), [](const auto& p) { return p.first == "fs"; }));
}

TEST_F(McpSessionTest, AllServersDisabledGiveAnEmptyManager) {
  auto a = platform::block_on(
      agent_api::Agent::create(hcl() + "mcp_servers {\n  name = \"off\"\n  transport = \"stdio\"\n  command = \"x\"\n"
                                       "  enabled = false\n}\n"));
  ASSERT_TRUE(a->global_mcp);
  EXPECT_TRUE(a->global_mcp->get_status().empty());
  EXPECT_TRUE(a->mcp_tools().empty());
}

}  // namespace
}  // namespace zuv::session::test
