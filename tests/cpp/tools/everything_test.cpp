// The npm reference server "server-everything" over stdio, when installed
// (tests/node, by scripts/install). Its gzip-file-as-resource tool fetches an
// outside URL: it is never called.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mcp/mcp.hpp"
#include "platform/runtime.hpp"
#include "support/mcp/node_servers.hpp"
#include "tools/mcp_tool.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

using namespace zuv;
using namespace zuv::mcp;
using namespace zuv::mcp::test;

namespace {

class Everything : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUV_REQUIRE_PEER(node_missing(everything_entry()));
  }

  std::shared_ptr<McpManager> connect(std::uint64_t timeout_secs = 30) {
    McpServerConfig c = everything_stdio("every", timeout_secs);
    c.env = {{"ZUV_EVERYTHING_PROBE", "probe-value"}};
    auto m = std::make_shared<McpManager>();
    m->register_server(c);
    platform::block_on(m->connect("every"));
    return m;
  }

  std::shared_ptr<tools::Tool> tool(const std::shared_ptr<McpManager>& m, const std::string& name) {
    for (auto& t : create_mcp_tools("every", m->get_server_tools("every"), m))
      if (t->name() == "mcp__every__" + name) return t;
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
};

}  // namespace

TEST_F(Everything, ListsItsToolsUnderPrefixedNames) {
  auto m = connect();
  auto tools = create_mcp_tools("every", m->get_server_tools("every"), m);
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back(t->name());
  for (const char* want : {"mcp__every__echo", "mcp__every__get-sum", "mcp__every__get-env", "mcp__every__get-tiny-image"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  auto echo = tool(m, "echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->parameters().is_object());
  EXPECT_FALSE(echo->description().empty());
}

TEST_F(Everything, CallsWithTextAndImageResultsAndErrors) {
  auto m = connect();
  tools::ToolContext ctx;
  auto echo = zuv::platform::block_on(tool(m, "echo")->execute(Value{{"message", "hello there"}}, ctx));
  EXPECT_TRUE(echo.success);
  EXPECT_EQ(echo.content, "Echo: hello there");
  auto sum = zuv::platform::block_on(tool(m, "get-sum")->execute(Value{{"a", 2}, {"b", 40}}, ctx));
  EXPECT_TRUE(sum.success);
  EXPECT_NE(sum.content.find("42"), std::string::npos) << sum.content;
  auto image = zuv::platform::block_on(tool(m, "get-tiny-image")->execute(Value::object(), ctx));
  EXPECT_TRUE(image.success);
  EXPECT_NE(image.content.find("[Image: image/png]"), std::string::npos) << image.content;
  EXPECT_TRUE(image.images.empty());
  // Bad arguments: the server reports a failure either as an error result or a JSON-RPC error.
  auto bad = zuv::platform::block_on(tool(m, "echo")->execute(Value{{"message", 5}}, ctx));
  EXPECT_FALSE(bad.success);
  try {
    platform::block_on(m->call_tool("mcp__every__no-such-tool", Value::object()));
  } catch (const Error&) {
  }
}

// Its resource links are a content kind this client does not read: each
// becomes a line naming the link, and the text before them is kept.
TEST_F(Everything, ResourceLinksBecomeLinesBesideTheText) {
  auto m = connect();
  auto links = zuv::platform::block_on(tool(m, "get-resource-links")->execute(Value{{"count", 2}}, {}));
  EXPECT_TRUE(links.success) << links.content;
  EXPECT_EQ(links.content,
            "Here are 2 resource links to resources available in this server:\n"
            "[resource_link: Blob Resource 1 (demo://resource/dynamic/blob/1)]\n"
            "[resource_link: Text Resource 2 (demo://resource/dynamic/text/2)]");
}

TEST_F(Everything, PassesTheEntryEnvironment) {
  auto m = connect();
  auto env = zuv::platform::block_on(tool(m, "get-env")->execute(Value::object(), {}));
  EXPECT_TRUE(env.success);
  EXPECT_NE(env.content.find("\"ZUV_EVERYTHING_PROBE\": \"probe-value\""), std::string::npos);
}

TEST_F(Everything, SlowCallsTimeOut) {
  // The limit covers node's start-up and the handshake too, so it is ample for
  // a busy machine, and the operation far longer than the limit.
  auto m = connect(20);
  auto slow = zuv::platform::block_on(tool(m, "trigger-long-running-operation")->execute(Value{{"duration", 60}, {"steps", 2}}, {}));
  EXPECT_FALSE(slow.success);
  EXPECT_EQ(slow.content, "MCP tool error: MCP request timed out after 20s");
  // The server still answers later calls.
  EXPECT_TRUE(zuv::platform::block_on(tool(m, "echo")->execute(Value{{"message", "after"}}, {})).success);
}
