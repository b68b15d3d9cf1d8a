// The names MCP tools are offered under: valid for the providers
// (^[a-zA-Z0-9_-]{1,64}$), unchanged where they were valid, never shared by
// two tools; and their schemas as object schemas.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mcp/mcp.hpp"
#include "platform/hash.hpp"
#include "tools/mcp_tool.hpp"

namespace zuv::tool_names_test {
namespace {

using mcp::mcp_tool_name;

bool valid(const std::string& name) { return std::regex_match(name, std::regex("^[a-zA-Z0-9_-]{1,64}$")); }

std::string hash8(const std::string& raw) { return platform::sha256_hex(raw).substr(0, 8); }

TEST(McpToolNames, MadeValidInOnePlace) {
  struct Case {
    std::string server, tool, name;
  };
  const std::string long_tool = "read_" + std::string(70, 'x');
  const std::string long_raw = "mcp__srv__" + long_tool;
  const std::vector<Case> cases = {
      {"srv", "read_file", "mcp__srv__read_file"},      // valid: unchanged
      {"my-srv", "Read-File_2", "mcp__my-srv__Read-File_2"},
      {"srv", "files.read", "mcp__srv__files_read"},    // each other character becomes "_"
      {"my.srv", "a b/c", "mcp__my_srv__a_b_c"},
      {"srv", "caf\xC3\xA9", "mcp__srv__caf_"},          // one "_" for a two-byte character
      {"srv", long_tool, long_raw.substr(0, 55) + "_" + hash8(long_raw)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string name = mcp_tool_name(c.server, c.tool);
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(valid(name)) << name;
  }
  // A name of exactly 64 valid characters stays; one more is cut and hashed.
  const std::string at_limit(64 - 10, 'a');
  EXPECT_EQ(mcp_tool_name("srv", at_limit), "mcp__srv__" + at_limit);
  EXPECT_EQ(mcp_tool_name("srv", at_limit + "b").size(), 64u);
  // Two long names alike in their first 55 characters stay apart.
  EXPECT_NE(mcp_tool_name("srv", long_tool + "_one"), mcp_tool_name("srv", long_tool + "_two"));
}

TEST(McpToolNames, TwoToolsOfAServerNeverShareAName) {
  auto manager = std::make_shared<mcp::McpManager>();
  std::vector<mcp::McpTool> list(4);
  list[0].name = "files.read";
  list[1].name = "files_read";  // valid as given: keeps its name
  list[2].name = "files/read";  // also becomes files_read
  list[3].name = "other";
  auto tools = mcp::create_mcp_tools("s", list, manager);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]->name(), "mcp__s__files_read_" + hash8("mcp__s__files.read"));
  EXPECT_EQ(tools[1]->name(), "mcp__s__files_read");
  EXPECT_EQ(tools[2]->name(), "mcp__s__files_read_" + hash8("mcp__s__files/read"));
  EXPECT_EQ(tools[3]->name(), "mcp__s__other");
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t->name());
  EXPECT_EQ(names.size(), 4u);
}

TEST(McpToolNames, SchemasAreObjectSchemas) {
  auto manager = std::make_shared<mcp::McpManager>();
  struct Case {
    Value given, offered;
  };
  const std::vector<Case> cases = {
      {Value::object(), Value{{"type", "object"}}},
      {Value{{"properties", {{"p", {{"type", "string"}}}}}, {"required", {"p"}}},
       Value{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}, {"required", {"p"}}}},
      {Value{{"type", "object"}, {"additionalProperties", false}}, Value{{"type", "object"}, {"additionalProperties", false}}},
      {Value(), Value{{"type", "object"}, {"properties", Value::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    mcp::McpTool tool;
    tool.name = "t";
    tool.inputSchema = c.given;
    EXPECT_EQ(mcp::create_mcp_tools("s", {tool}, manager)[0]->parameters(), c.offered);
  }
}

}  // namespace
}  // namespace zuv::tool_names_test
