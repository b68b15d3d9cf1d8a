// The streamable HTTP transport against a loopback server speaking the real
// wire format: JSON and event-stream replies, the session id, the DELETE at
// close and a refused notification stream.
#include <gtest/gtest.h>

#include <atomic>

#include "mcp/client.hpp"
#include "mcp/mcp.hpp"
#include "mcp/internal/transport/streamable_http.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"

using namespace zuv;
using namespace zuv::mcp;
using zuv::mcp::transport::streamable_http::StreamableHttpTransport;
using zuv::testing::HttpServer;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;

namespace {

Reply script(const RecordedRequest& r) {
  if (r.method == "GET") return Reply::status(405, "");
  if (r.method == "DELETE") return Reply::status(405, "");
  if (r.body.find("\"initialize\"") != std::string::npos)
    return Reply::json(
        200,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})",
        {{"Mcp-Session-Id", "sess-42"}, {"Content-Type", "application/json; charset=utf-8"}});
  if (r.body.find("notifications/initialized") != std::string::npos) return Reply::status(202, "");
  if (r.body.find("tools/list") != std::string::npos)
    return Reply::sse({": comment\n\n", "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n",
                       "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"roots/list\"}\r\n\r\n",
                       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\",\"inputSchema\":{}}]}}\n",
                       "\n"},
                      std::chrono::milliseconds(5), {{"Mcp-Session-Id", "\x80" "bad"}});
  if (r.body.find("\"boom\"") != std::string::npos) return Reply::status(500, "server broke");
  if (r.body.find("\"comments\"") != std::string::npos) return Reply::sse({": only a comment\n\n"});
  return Reply::status(202, "");
}

}  // namespace

TEST(McpStreamableHttp, HandshakeSessionIdStreamedRepliesAndDelete) {
  HttpServer server;
  server.set_handler(script);
  auto transport = StreamableHttpTransport::connect_with_timeout(server.url() + "/mcp//", {{"X-Key", "k"}}, 10);
  McpClient client("h", transport);
  platform::block_on(client.initialize());
  EXPECT_EQ(transport->session_id(), "sess-42");
  auto tools = platform::block_on(client.list_tools());
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(transport->session_id(), "sess-42");  // a value with a byte above 0x7E is not taken

  try {
    platform::block_on(transport->request(JsonRpcRequest::make(5, "boom")));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP server returned HTTP 500 Internal Server Error: server broke");
  }
  try {
    platform::block_on(transport->request(JsonRpcRequest::make(6, "comments")));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "SSE stream ended without a JSON-RPC response");
  }
  try {
    platform::block_on(transport->request(JsonRpcRequest::make(7, "other")));  // 202 with an empty body
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to parse JSON-RPC response");
  }
  platform::block_on(transport->close());
  EXPECT_FALSE(transport->is_connected());

  std::vector<RecordedRequest> posts;
  std::size_t gets = 0, deletes = 0;
  for (auto& r : server.requests()) {
    EXPECT_EQ(r.path(), "/mcp");
    if (r.method == "POST") posts.push_back(r);
    if (r.method == "GET") ++gets;
    if (r.method == "DELETE") {
      ++deletes;
      EXPECT_EQ(r.header("Mcp-Session-Id"), "sess-42");
    }
  }
  EXPECT_EQ(gets, 1u);  // refused once: never asked again
  EXPECT_EQ(deletes, 1u);
  ASSERT_GE(posts.size(), 3u);
  EXPECT_FALSE(posts[0].header("Mcp-Session-Id"));
  EXPECT_EQ(posts[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(posts[0].header("X-Key"), "k");
  EXPECT_EQ(posts[1].header("Mcp-Session-Id"), "sess-42");  // the notification carries it too
  EXPECT_EQ(posts[2].header("Mcp-Session-Id"), "sess-42");
  EXPECT_EQ(posts[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"zuv-code","version":"1.7.2"},"protocolVersion":"2024-11-05"}})");
}

TEST(McpStreamableHttp, CloseWithoutSessionSendsNothingAndUnreachableFailsWithTheUrl) {
  HttpServer server;
  server.set_handler(script);
  auto t = StreamableHttpTransport::connect_with_timeout(server.url(), {}, 5);
  platform::block_on(t->close());
  try {
    platform::block_on(t->request(JsonRpcRequest::make(1, "x")));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Transport not connected");
  }
  for (auto& r : server.requests()) EXPECT_NE(r.method, "DELETE");

  const std::string dead = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/m";
  server.stop();
  auto d = StreamableHttpTransport::connect_with_timeout(dead, {}, 5);
  try {
    platform::block_on(d->request(JsonRpcRequest::make(1, "x")));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().find("Streamable HTTP POST to http://user:***@127.0.0.1:" +
                               std::to_string(server.port()) + "/m failed: "),
              0u)
        << e.message();
    EXPECT_NE(e.message().find("Connection refused"), std::string::npos) << e.message();
  }
}

TEST(McpStreamableHttp, BearerTokenOnlyOverHttpsOrLoopback) {
  HttpServer server;
  server.set_handler(script);
  McpManager m;
  McpServerConfig c;
  c.name = "h";
  c.transport.value = McpTransportConfig::StreamableHttp{server.url(), {{"Authorization", "configured"}}};
  c.oauth = OAuthConfig{"a", "https://t.invalid", "id", std::nullopt, {}, "r", "tok"};
  m.register_server(c);
  platform::block_on(m.connect("h"));
  EXPECT_EQ(server.request(0).header("Authorization"), "Bearer tok");
  c.transport.value = McpTransportConfig::StreamableHttp{"http://mcp.example.com/x", {}};
  m.register_server(c);
  EXPECT_THROW(platform::block_on(m.connect("h")), Error);
  EXPECT_EQ(m.get_status()["h"].error,
            "The OAuth bearer token is sent only over https or to a loopback host, not to http://mcp.example.com/x");
}

// A server that knows no session after the handshake and refuses a new one:
// one new "initialize" is tried, then the server counts as not connected.
TEST(McpStreamableHttp, ALostSessionThatCannotBeRenewedDisconnects) {
  HttpServer server;
  std::atomic<int> initializes{0};
  server.set_handler([&](const RecordedRequest& r) {
    if (r.method != "POST") return Reply::status(405, "");
    if (r.body.find("\"initialize\"") != std::string::npos && initializes.fetch_add(1) == 0)
      return Reply::json(
          200,
          R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"h","version":"1"}}})",
          {{"Mcp-Session-Id", "s-1"}});
    if (r.body.find("notifications/initialized") != std::string::npos) return Reply::status(202, "");
    if (r.body.find("tools/list") != std::string::npos && r.header("Mcp-Session-Id") == "s-1")
      return Reply::json(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":{}}]}})");
    return Reply::status(404, "Session not found");
  });
  McpManager m;
  McpServerConfig c;
  c.name = "h";
  c.transport.value = McpTransportConfig::StreamableHttp{server.url() + "/mcp", {}};
  c.tool_timeout_secs = 10;
  m.register_server(c);
  platform::block_on(m.connect("h"));
  EXPECT_TRUE(m.get_status()["h"].connected);
  try {
    platform::block_on(m.call_tool("mcp__h__t", Value::object()));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP server lost the session and a new one could not be started");
    EXPECT_NE(e.long_form().find("MCP server returned HTTP 404 Not Found: Session not found"), std::string::npos)
        << e.long_form();
  }
  EXPECT_EQ(initializes.load(), 2);
  EXPECT_FALSE(m.get_status()["h"].connected);
  try {
    platform::block_on(m.call_tool("mcp__h__t", Value::object()));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Transport not connected");
  }
  EXPECT_EQ(initializes.load(), 2);
}
