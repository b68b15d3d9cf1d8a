// Two servers whose names take one form in tool names ("my.srv" and
// "my_srv" both name their tools mcp__my_srv__...): the second to connect is
// refused with an error naming both, its status says so, and the first
// stays connected; once the first is gone the second connects.
#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/mcp/fake_server.hpp"

namespace zuv::mcp {
namespace {

TEST(McpServerNames, ServersWhoseToolsWouldShareNamesAreRefused) {
  testing::FakeMcpServer server;
  EXPECT_EQ(tool_name_chars("my.srv"), "my_srv");
  EXPECT_EQ(tool_name_chars("caf\xC3\xA9-1"), "caf_-1");  // one "_" for a two-byte character

  McpManager m;
  m.register_server(server.config("my.srv"));
  m.register_server(server.config("my_srv"));
  m.register_server(server.config("other"));
  platform::block_on(m.connect("my.srv"));
  platform::block_on(m.connect("other"));
  try {
    platform::block_on(m.connect("my_srv"));
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Config);
    EXPECT_NE(e.message().find("'my_srv'"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("'my.srv'"), std::string::npos) << e.message();
  }
  auto status = m.get_status();
  EXPECT_TRUE(status.at("my.srv").connected);
  EXPECT_FALSE(status.at("my_srv").connected);
  EXPECT_EQ(status.at("my_srv").tool_count, 0u);
  ASSERT_TRUE(status.at("my_srv").error);
  EXPECT_NE(status.at("my_srv").error->find("'my.srv'"), std::string::npos);
  EXPECT_FALSE(m.get_server_tools("my.srv").empty());
  EXPECT_TRUE(m.get_server_tools("my_srv").empty());

  // A server connected again is no clash with itself.
  platform::block_on(m.connect("my.srv"));
  EXPECT_TRUE(m.get_status().at("my.srv").connected);

  platform::block_on(m.disconnect("my.srv"));
  platform::block_on(m.connect("my_srv"));
  status = m.get_status();
  EXPECT_TRUE(status.at("my_srv").connected);
  EXPECT_FALSE(status.at("my_srv").error);
  EXPECT_THROW(platform::block_on(m.connect("my.srv")), Error);
  EXPECT_FALSE(m.get_status().at("my.srv").connected);
}

}  // namespace
}  // namespace zuv::mcp
