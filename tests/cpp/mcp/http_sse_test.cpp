// The HTTP+SSE transport against a loopback server: health probe, POSTed
// messages answered in their bodies, notifications from the event stream.
#include <gtest/gtest.h>

#include <set>

#include "mcp/client.hpp"
#include "mcp/internal/transport/http_sse.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"

using namespace zuv;
using namespace zuv::mcp;
using zuv::mcp::transport::http_sse::HttpSseTransport;
using zuv::testing::HttpServer;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;

TEST(McpHttpSse, PostsMessagesAndReadsNotificationsFromTheStream) {
  HttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.path() == "/health") return Reply::status(404, "");
    if (r.path() == "/sse")
      // A character split across chunks, CRLF line ends, a comment and a "data:" without the space.
      return Reply::sse({": hi\r\n\r\n", "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"data\":\"\xC3",
                         "\xA9\"}}\r\n\r\n", "data:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"},
                        std::chrono::milliseconds(5));
    if (r.body.find("\"initialize\"") != std::string::npos)
      return Reply::json(200,
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"s","version":"2"}}})");
    if (r.body.find("\"tools/list\"") != std::string::npos) return Reply::status(404, "no list here");
    return Reply::status(202, "");
  });
  auto t = platform::block_on(HttpSseTransport::connect_with_timeout(server.url() + "/", {{"X-Api", "v"}, {"Bad\nName", "x"}}, 10));
  auto rx = t->notifications();
  McpClient client("s", t);
  EXPECT_EQ(platform::block_on(client.initialize()).serverInfo.version, "2");
  try {
    platform::block_on(client.list_tools());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP server returned HTTP 404 Not Found: no list here");
  }
  auto first = rx.recv(platform::deadline_after(std::chrono::seconds(5)));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<McpNotification::Message>(first->value));
  EXPECT_EQ(std::get<McpNotification::Message>(first->value).data, "\xC3\xA9");
  auto second = rx.recv(platform::deadline_after(std::chrono::seconds(5)));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(second->value));
  platform::block_on(t->close());
  EXPECT_FALSE(t->is_connected());

  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path(), "/health");
  bool saw_post = false;
  for (const auto& r : reqs) {
    if (r.method != "POST") continue;
    saw_post = true;
    EXPECT_EQ(r.path(), "/message");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Api"), "v");
  }
  EXPECT_TRUE(saw_post);
}

TEST(McpHttpSse, UnreachableServerFailsRequestsWithoutUserInfo) {
  HttpServer server;
  const std::string url = "http://me:secret@127.0.0.1:" + std::to_string(server.port());
  const std::string shown = server.url();
  server.stop();
  auto t = platform::block_on(HttpSseTransport::connect_with_timeout(url, {}, 5));
  try {
    platform::block_on(t->request(JsonRpcRequest::make(1, "x")));
    ADD_FAILURE();
  } catch (const Error& e) {
    // The message names why: the manager keeps it alone.
    EXPECT_EQ(e.message().find("HTTP request to http://me:***@127.0.0.1:" + std::to_string(server.port()) +
                               "/message failed: "),
              0u)
        << e.message();
    EXPECT_NE(e.message().find("Connection refused"), std::string::npos) << e.message();
    EXPECT_EQ(e.long_form().find("secret"), std::string::npos);
  }
  platform::block_on(t->close());
}

// The three paths go after the base URL's path and ahead of its query, with
// the path's trailing "/" removed, whatever the query holds.
TEST(McpHttpSse, PathsGoBeforeTheQueryOfTheBaseUrl) {
  struct Case {
    const char* base;   // after the server's address
    const char* query;  // as every request carries it
  };
  const Case cases[] = {{"/mcp?token=X", "?token=X"}, {"/mcp//?a=1&b=/x", "?a=1&b=/x"}, {"/mcp/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    HttpServer server;
    server.set_handler([](const RecordedRequest& r) {
      if (r.method == "POST")
        return Reply::json(200,
                           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"s","version":"2"}}})");
      return Reply::status(404, "");
    });
    auto t = platform::block_on(HttpSseTransport::connect_with_timeout(server.url() + c.base, {}, 10));
    McpClient client("s", t);
    platform::block_on(client.initialize());
    platform::block_on(t->close());
    std::set<std::string> targets;
    for (const auto& r : server.requests()) targets.insert(r.method + " " + r.target);
    const std::string q = c.query;
    EXPECT_TRUE(targets.count("GET /mcp/health" + q)) << ::testing::PrintToString(targets);
    EXPECT_TRUE(targets.count("POST /mcp/message" + q)) << ::testing::PrintToString(targets);
    for (const auto& target : targets)
      EXPECT_TRUE(target == "GET /mcp/health" + q || target == "POST /mcp/message" + q || target == "GET /mcp/sse" + q)
          << target;
  }
}
