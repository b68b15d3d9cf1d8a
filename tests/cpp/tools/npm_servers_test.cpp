// Two more real npm servers: server-filesystem over stdio (tools confined to a
// temporary root) and server-everything over streamable HTTP on 127.0.0.1
// (session id, the notification stream, the closing DELETE).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "mcp/mcp.hpp"
#include "platform/runtime.hpp"
#include "support/mcp/node_servers.hpp"
#include "platform/json/json.hpp"
#include "support/temp_workspace.hpp"
#include "tools/mcp_tool.hpp"

using namespace zuv;
using namespace zuv::mcp;
using namespace zuv::mcp::test;

namespace {

std::shared_ptr<McpManager> connected(McpServerConfig c) {
  auto m = std::make_shared<McpManager>();
  // The name is copied first because the configuration is moved into the manager on the next line
  // and connect still needs it.
  const std::string name = c.name;
  m->register_server(std::move(c));
  platform::block_on(m->connect(name));
  return m;
}

// Finds the tool by its full prefixed name and runs it. The wrappers are built afresh from the
// manager's current list on each call, with the server's name taken from the prefix.
tools::ToolOutput call(const std::shared_ptr<McpManager>& m, const std::string& full_name, Value args) {
  for (auto& t : create_mcp_tools(McpManager::parse_tool_name(full_name).first,
                                  m->get_server_tools(McpManager::parse_tool_name(full_name).first), m))
    if (t->name() == full_name) return zuv::platform::block_on(t->execute(args, {}));
  // This failure is not fatal: a default output goes back, so the caller's own checks still run
  // instead of following a null tool.
  ADD_FAILURE() << "no tool " << full_name;
  return {};
}

TEST(FilesystemServer, ReadsAndWritesInsideItsRootOnly) {
  ZUV_REQUIRE_PEER(node_missing(filesystem_entry()));
  // Two separate directories, of which only the first is handed to the server; the second holds a
  // file that really exists, so a refusal can't be explained by a missing path.
  zuv::testing::TempWorkspace root("zuv-fs-root"), outside("zuv-fs-outside");
  root.write("notes/a.txt", "alpha\nbeta\n");
  outside.write("secret.txt", "nope");
  auto m = connected(filesystem_stdio("fs", root.path()));

  std::vector<std::string> names;
  for (auto& t : create_mcp_tools("fs", m->get_server_tools("fs"), m)) names.push_back(t->name());
  for (const char* want : {"mcp__fs__read_text_file", "mcp__fs__write_file", "mcp__fs__list_directory",
                           "mcp__fs__list_allowed_directories"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // Equal counts mean that the status reports as many tools as were wrapped for use.
  EXPECT_EQ(m->get_status().at("fs").tool_count, names.size());

  auto read = call(m, "mcp__fs__read_text_file", Value{{"path", (root / "notes/a.txt").string()}});
  EXPECT_TRUE(read.success);
  EXPECT_EQ(read.content, "alpha\nbeta");  // trailing white space goes

  auto write = call(m, "mcp__fs__write_file", Value{{"path", (root / "made.txt").string()}, {"content", "from mcp"}});
  EXPECT_TRUE(write.success) << write.content;
  // Reads the file from disk, so the test does not rest on the server's word that it was written.
  EXPECT_EQ(root.read("made.txt"), "from mcp");

  // The listing depends on the steps before it: "notes" comes from the set-up and made.txt from
  // the write above.
  auto listing = call(m, "mcp__fs__list_directory", Value{{"path", root.str()}});
  EXPECT_NE(listing.content.find("[DIR] notes"), std::string::npos) << listing.content;
  EXPECT_NE(listing.content.find("[FILE] made.txt"), std::string::npos) << listing.content;

  // Outside the root the server answers with an error result: a failed output, not a thrown error.
  auto denied = call(m, "mcp__fs__read_text_file", Value{{"path", (outside / "secret.txt").string()}});
  EXPECT_FALSE(denied.success);
  // "nope" is the content of the outside file, so this shows that the refusal does not carry it
  // along.
  EXPECT_EQ(denied.content.find("nope"), std::string::npos);
  // Missing required arguments: refused by the server, reported as a failure.
  EXPECT_FALSE(call(m, "mcp__fs__read_text_file", Value::object()).success);
}

TEST(EverythingStreamableHttp, KeepsItsSessionAndDeletesItAtClose) {
  ZUV_REQUIRE_PEER(node_missing(everything_entry()));
  EverythingHttp server;
  McpServerConfig c;
  c.name = "web";
  c.transport.value = McpTransportConfig::StreamableHttp{server.url(), {{"X-Probe", "1"}}};
  c.tool_timeout_secs = 30;
  auto m = connected(c);

  auto tools = m->get_server_tools("web");
  EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](const McpTool& t) { return t.name == "echo"; }));
  auto echo = call(m, "mcp__web__echo", Value{{"message", "over http"}});
  EXPECT_TRUE(echo.success);
  EXPECT_EQ(echo.content, "Echo: over http");
  // 20 + 22 gives 42; only the number is looked for, since the wording around it is the server's.
  auto sum = call(m, "mcp__web__get-sum", Value{{"a", 20}, {"b", 22}});
  EXPECT_NE(sum.content.find("42"), std::string::npos) << sum.content;
  auto image = call(m, "mcp__web__get-tiny-image", Value::object());
  EXPECT_NE(image.content.find("[Image: image/png]"), std::string::npos) << image.content;
  EXPECT_TRUE(m->get_status().at("web").connected);

  // The wrappers are made while the connection is open and kept past its end. Using call() after
  // the disconnect would build them again from the manager's list instead of testing tools that
  // are already held.
  auto wrappers = create_mcp_tools("web", m->get_server_tools("web"), m);
  platform::block_on(m->disconnect("web"));
  EXPECT_FALSE(m->get_status().at("web").connected);
  // Any wrapper will do here, and its arguments don't matter: the manager answers with an error
  // output before anything is sent.
  auto after = zuv::platform::block_on(wrappers.front()->execute(Value{{"message", "x"}}, {}));
  EXPECT_EQ(after.content, "MCP tool error: MCP server not connected: web");

  // Stopping comes after the disconnect, so that the log can include the closing request.
  const std::string log = server.stop();
  std::smatch id;
  // The 36 characters are a UUID in text form, 32 hex digits and 4 hyphens. The assertion is fatal
  // because id[1] is used next, and the match refers into log, which must stay alive and
  // unchanged.
  ASSERT_TRUE(std::regex_search(log, id, std::regex("Session initialized with ID: ([0-9a-f-]{36})"))) << log;
  // Every later request carried that id: the tool calls reached the same
  // session, and the DELETE at close ended it.
  EXPECT_NE(log.find("Received session termination request for session " + id[1].str()), std::string::npos) << log;
  EXPECT_EQ(log.find("No valid session ID"), std::string::npos) << log;
}

}  // namespace
