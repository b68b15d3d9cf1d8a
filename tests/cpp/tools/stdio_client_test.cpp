// The stdio transport, the client and the manager against a real child
// process speaking MCP over its pipes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "support/mcp/fake_server.hpp"
#include "platform/runtime.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp.hpp"
#include "tools/mcp_tool.hpp"
#include "tools/registry.hpp"
#include "mcp/transport/stdio.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

using namespace zuv;
using namespace zuv::mcp;
using zuv::mcp::transport::stdio::StdioTransport;
using zuv::testing::FakeMcpServer;
using zuv::testing::TempWorkspace;

namespace {

std::shared_ptr<StdioTransport> start(const FakeMcpServer& server, std::uint64_t timeout = 10,
                                      std::map<std::string, std::string> env = {}) {
  return StdioTransport::spawn_with_timeout("/usr/bin/python3", {"-u", server.script()}, env, timeout);
}

pid_t server_pid(const FakeMcpServer& server) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(server.dir() / "pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// True once the pid is gone: killed and reaped, not a zombie.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string text_of(const CallToolResult& r) { return tool_result_to_string(r); }

}  // namespace

TEST(McpStdio, HandshakeBytesIdsAndToolListing) {
  FakeMcpServer server;
  zuv::testing::LogCapture logs;
  McpClient client("fake", start(server));
  auto init = platform::block_on(client.initialize());
  EXPECT_EQ(init.protocolVersion, "2025-01-01");  // accepted though it differs
  EXPECT_EQ(init.serverInfo.name, "fake");
  EXPECT_TRUE(client.initialized());
  EXPECT_TRUE(client.get_cached_tools().empty());
  auto tools = platform::block_on(client.list_tools());
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(tools[0].description, "Echoes its text");
  EXPECT_EQ(client.get_cached_tools().size(), 6u);
  auto r = platform::block_on(client.call_tool("echo", Value{{"text", "hi"}}));
  EXPECT_EQ(text_of(r), R"({"text": "hi"})");

  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"zuv-code","version":"1.7.2"},"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"c"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})"
      "\n";
  EXPECT_EQ(server.received(), expected);
  // The stray text line is reported; the blank lines are not.
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "Unknown MCP message: server log text"));
  EXPECT_FALSE(logs.contains("Unknown MCP message: \n"));
  EXPECT_TRUE(logs.contains("MCP client 'fake' initialized with server 'fake' v1.2"));
}

TEST(McpStdio, ErrorsAndNotificationsAndArguments) {
  FakeMcpServer server;
  auto transport = start(server);
  McpClient client("fake", transport);
  platform::block_on(client.initialize());
  try {
    platform::block_on(client.call_tool("fails", Value::object()));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP call_tool error: no such tool (-32601)");  // error wins over result
  }
  try {
    platform::block_on(transport->request(JsonRpcRequest::make(99, "bogus")));
  } catch (...) {
    ADD_FAILURE();
  }
  EXPECT_EQ(text_of(platform::block_on(client.call_tool("echo", Value(nullptr)))), "null");
  EXPECT_EQ(text_of(platform::block_on(client.call_tool("echo", std::nullopt))), "\"<absent>\"");
  // Server notifications reach the channel; a second taker gets an ended stream.
  auto rx = transport->notifications();
  auto n = rx.recv(platform::deadline_after(std::chrono::seconds(5)));
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::holds_alternative<McpNotification::Message>(n->value));
  auto again = transport->notifications();
  EXPECT_EQ(again.recv(platform::deadline_after(std::chrono::seconds(1))).status, platform::RecvStatus::Closed);
}

TEST(McpStdio, TimeoutRemovesThePendingRequestAndLateRepliesAreDropped) {
  FakeMcpServer server;
  // The limit covers python's start and the handshake too: ample for a busy
  // machine, and the reply far later than the limit.
  auto transport = start(server, 5);
  McpClient client("fake", transport);
  platform::block_on(client.initialize());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    platform::block_on(client.call_tool("slow", Value{{"secs", 8}}));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP request timed out after 5s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << "the reply ended the wait";
  EXPECT_EQ(transport->pending_count(), 0u);
  // The late reply (id 2) is dropped; the next request (id 3) gets its own
  // answer. The server answers in turn, so id 3 follows the late reply anyway.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(8500));
  EXPECT_EQ(text_of(platform::block_on(client.call_tool("echo", Value(1)))), "1");
  EXPECT_NE(server.received().find(R"("id":3,"method":"tools/call")"), std::string::npos);
  EXPECT_EQ(transport->pending_count(), 0u);
}

// Our own time limit is a Timeout: the tool's outcome is transient by that
// kind, whatever its words. A server's own error is its text alone and claims
// nothing; the words are judged later.
TEST(McpTool, OwnTimeLimitReachesTheOutcomeAsTransientAServerErrorDoesNot) {
  FakeMcpServer server;
  auto manager = std::make_shared<McpManager>();
  // The limit covers python's start and the handshake too (see above).
  manager->register_server(server.config("fake", 5));
  platform::block_on(manager->connect("fake"));
  tools::ToolRegistry registry(server.dir());
  for (auto& tool : create_mcp_tools("fake", manager->get_server_tools("fake"), manager))
    registry.register_tool(tool);

  // The server answers in turn: the next request waits for the late reply,
  // a second after the limit.
  auto slow = zuv::platform::block_on(registry.execute_with_context("mcp__fake__slow", Value{{"secs", 6}}, {}));
  EXPECT_EQ(slow.output, "MCP tool error: MCP request timed out after 5s");
  EXPECT_EQ(slow.exit_code, 1);
  EXPECT_TRUE(slow.transient);

  auto refused = zuv::platform::block_on(registry.execute_with_context("mcp__fake__fails", Value::object(), {}));
  EXPECT_EQ(refused.output, "MCP tool error: MCP call_tool error: no such tool (-32601)");
  EXPECT_FALSE(refused.transient);
  auto fine = zuv::platform::block_on(registry.execute_with_context("mcp__fake__echo", Value{{"text", "x"}}, {}));
  EXPECT_EQ(fine.exit_code, 0);
  EXPECT_FALSE(fine.transient);
}

TEST(McpStdio, EnvIsAddedToTheHostEnvironment) {
  FakeMcpServer server;
  ::setenv("ZUV_MCP_HOST_VAR", "from-host", 1);
  McpClient client("fake", start(server, 10, {{"ZUV_MCP_SECRET", "s3cret"}, {"HOME", "/tmp/other-home"}}));
  platform::block_on(client.initialize());
  auto env = [&](const char* name) { return text_of(platform::block_on(client.call_tool("env", Value{{"name", name}}))); };
  EXPECT_EQ(env("ZUV_MCP_SECRET"), "s3cret");
  EXPECT_EQ(env("HOME"), "/tmp/other-home");
  EXPECT_EQ(env("ZUV_MCP_HOST_VAR"), "from-host");
}

TEST(McpStdio, CloseAndDropKillAndReapTheServer) {
  {
    FakeMcpServer server;
    auto transport = start(server);
    const pid_t pid = server_pid(server);
    ASSERT_GT(pid, 0);
    platform::block_on(transport->close());
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(transport->is_connected());
    try {
      platform::block_on(transport->request(JsonRpcRequest::make(1, "tools/list")));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Transport not connected");
    }
    platform::block_on(transport->close());  // a second close is harmless
  }
  {
    FakeMcpServer server;
    auto transport = start(server);
    const pid_t pid = server_pid(server);
    ASSERT_GT(pid, 0);
    transport.reset();
    EXPECT_TRUE(gone(pid));
  }
}

TEST(McpStdio, SpawnFailureNamesCommandAndArgs) {
  try {
    StdioTransport::spawn_with_timeout("/nonexistent/zuv-mcp", {"a b", "q\"x"}, {}, 5);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              R"(Failed to spawn MCP server: /nonexistent/zuv-mcp ["a b", "q\"x"]: No such file or directory)");
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(McpManager, ParseToolName) {
  struct Case {
    const char* name;
    const char* server;
    const char* tool;
    const char* error;
  };
  const Case cases[] = {
      {"mcp__files__read_file", "files", "read_file", nullptr},
      {"mcp__a__b__c", "a", "b__c", nullptr},
      {"mcp____x", "", "x", nullptr},
      {"mcp__files", nullptr, nullptr, "Invalid MCP tool name format: mcp__files"},
      {"mcp_files__x", nullptr, nullptr, "Invalid MCP tool name: mcp_files__x"},
      {"mcp_", nullptr, nullptr, "Invalid MCP tool name: mcp_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        McpManager::parse_tool_name(c.name);
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    } else {
      auto [s, t] = McpManager::parse_tool_name(c.name);
      EXPECT_EQ(s, c.server);
      EXPECT_EQ(t, c.tool);
    }
  }
}

TEST(McpManager, ConnectWrapCallDisconnectAndReconnect) {
  FakeMcpServer server;
  auto manager = std::make_shared<McpManager>();
  EXPECT_TRUE(manager->get_status().empty());
  manager->register_server(server.config("fake"));
  auto disabled = server.config("off");
  disabled.enabled = false;
  manager->register_server(disabled);
  platform::block_on(manager->connect("fake"));
  EXPECT_THROW(platform::block_on(manager->connect("off")), Error);
  EXPECT_THROW(platform::block_on(manager->connect("ghost")), Error);

  auto status = manager->get_status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_TRUE(status["fake"].connected);
  EXPECT_EQ(status["fake"].tool_count, 6u);
  EXPECT_FALSE(status["fake"].error);
  EXPECT_EQ(status["off"].error, "MCP server is disabled: off");
  EXPECT_FALSE(status["off"].enabled);

  auto tools = create_mcp_tools("fake", manager->get_server_tools("fake"), manager);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0]->name(), "mcp__fake__echo");
  EXPECT_EQ(tools[0]->description(), "Echoes its text");
  EXPECT_EQ(tools[1]->description(), "MCP tool");
  EXPECT_EQ(tools[2]->description(), "");
  // A null schema is offered as an object without properties, as providers require.
  EXPECT_EQ(tools[2]->parameters(), (Value{{"type", "object"}, {"properties", Value::object()}}));
  EXPECT_EQ(tools[5]->name(), "mcp__fake__a__b");

  tools::ToolContext ctx;
  auto out = zuv::platform::block_on(tools[0]->execute(Value{{"text", "x"}}, ctx));
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, R"({"text": "x"})");
  auto mixed = zuv::platform::block_on(tools[3]->execute(Value::object(), ctx));
  EXPECT_FALSE(mixed.success);  // isError: flattened as usual, marked failed
  EXPECT_EQ(mixed.content, "one\n[Image: image/png]\nres text\n[Resource: file:///b]\ntail");
  EXPECT_EQ(zuv::platform::block_on(tools[5]->execute(Value::object(), ctx)).content, "a__b ran");
  auto failed = zuv::platform::block_on(tools[4]->execute(Value::object(), ctx));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.content, "MCP tool error: MCP call_tool error: no such tool (-32601)");

  platform::block_on(manager->disconnect("fake"));
  platform::block_on(manager->disconnect("fake"));  // no client: silent success
  auto after = platform::block_on(tools[0]->execute(Value::object(), ctx));
  EXPECT_EQ(after.content, "MCP tool error: MCP server not connected: fake");
  EXPECT_FALSE(manager->get_status()["fake"].connected);
  EXPECT_TRUE(manager->get_all_tools().empty());

  platform::block_on(manager->connect("fake"));  // the same wrapper works again
  EXPECT_TRUE(platform::block_on(tools[0]->execute(Value(2), ctx)).success);
  EXPECT_EQ(manager->get_all_tools().size(), 6u);
}

// A full name splits at the first "__" after the prefix, so a name alone
// cannot tell server "my__srv" apart; a wrapper calls its own server and tool
// by their own names.
TEST(McpManager, ServerNamesWithDoubleUnderscoreReachTheirOwnServer) {
  FakeMcpServer server;
  auto manager = std::make_shared<McpManager>();
  manager->register_server(server.config("my__srv"));
  platform::block_on(manager->connect("my__srv"));
  auto tools = create_mcp_tools("my__srv", manager->get_server_tools("my__srv"), manager);
  ASSERT_EQ(tools[0]->name(), "mcp__my__srv__echo");
  EXPECT_TRUE(zuv::platform::block_on(tools[0]->execute(Value::object(), {})).success);
  try {
    platform::block_on(manager->call_tool("mcp__my__srv__echo", Value::object()));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "MCP server not connected: my");
  }
}

TEST(McpManager, FailedReconnectKeepsTheOldClient) {
  FakeMcpServer server;
  auto manager = std::make_shared<McpManager>();
  manager->register_server(server.config("fake"));
  platform::block_on(manager->connect("fake"));
  auto broken = server.config("fake");
  broken.transport.value = McpTransportConfig::Stdio{"/nonexistent/server", {}};
  manager->register_server(broken);
  EXPECT_THROW(platform::block_on(manager->connect("fake")), Error);
  auto st = manager->get_status()["fake"];
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.error, "Failed to spawn MCP server: /nonexistent/server []: No such file or directory");
  EXPECT_TRUE(platform::block_on(manager->call_tool("mcp__fake__echo", Value(1))).content.size() == 1);
}

namespace {

// A server that holds "hold" calls until `count` of them wait and then answers
// them newest first, or oldest first with a pause before each later answer;
// answers "size" with the length of its blob; sends a notification a
// moment after answering "later"; and exits with code 4 a moment after
// answering "bye".
constexpr const char* kOrderServer = R"PY(
import json, sys, time
out = sys.stdout
def send(obj):
    out.write(json.dumps(obj) + "\n"); out.flush()
def text(mid, t):
    send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": t}]}})
held = []
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    mid, method, params = msg["id"], msg["method"], msg.get("params") or {}
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-01-01", "capabilities": {}, "serverInfo": {"name": "order", "version": "1"}}})
        continue
    name, args = params.get("name"), params.get("arguments") or {}
    if name == "hold":
        held.append((mid, args["tag"]))
        if len(held) == args["count"]:
            if args["order"] == "newest":
                for h in reversed(held):
                    text(*h)
            else:
                for i, h in enumerate(held):
                    if i:
                        time.sleep(0.05)
                    text(*h)
            held = []
    elif name == "size":
        text(mid, "%s:%d" % (args["tag"], len(args["blob"])))
    elif name == "later":
        text(mid, "now")
        time.sleep(0.3)
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "later"}})
    elif name == "bye":
        text(mid, "bye")
        time.sleep(0.3)
        sys.exit(4)
)PY";

struct OrderServer {
  TempWorkspace dir{"zuv-mcp-order"};
  std::shared_ptr<StdioTransport> transport;
  std::unique_ptr<McpClient> client;
  OrderServer() {
    dir.write("server.py", kOrderServer);
    transport = StdioTransport::spawn_with_timeout("/usr/bin/python3", {"-u", (dir / "server.py").string()}, {}, 30);
    client = std::make_unique<McpClient>("order", transport);
    platform::block_on(client->initialize());
  }
  // Each thread makes one call; the texts in thread order.
  std::vector<std::string> in_threads(int n, const std::function<CallToolResult(int)>& call) {
    std::vector<std::string> texts(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        try {
          texts[static_cast<std::size_t>(i)] = text_of(call(i));
        } catch (const std::exception& e) {
          texts[static_cast<std::size_t>(i)] = std::string("failed: ") + e.what();
        }
      });
    for (auto& t : threads) t.join();
    return texts;
  }
};

}  // namespace

// The reader hands every reply to its own waiter, in whatever order the
// replies come; lines larger than the pipe reach the server whole, however
// many callers write at once; and with no call waiting, notifications still
// arrive.
TEST(McpStdio, ConcurrentCallsEachGetTheirOwnReplyInWhateverOrderItComes) {
  OrderServer s;
  for (const char* order : {"newest", "oldest", "newest", "oldest"}) {
    SCOPED_TRACE(order);
    auto texts = s.in_threads(4, [&](int i) {
      return platform::block_on(s.client->call_tool("hold", Value{{"count", 4}, {"order", order}, {"tag", "t" + std::to_string(i)}}));
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
    EXPECT_EQ(s.transport->pending_count(), 0u);
  }
}

TEST(McpStdio, LinesLargerThanThePipeReachTheServerWhole) {
  OrderServer s;
  auto texts = s.in_threads(4, [&](int i) {
    const std::size_t size = 300000 + static_cast<std::size_t>(i);
    return platform::block_on(s.client->call_tool("size", Value{{"tag", std::to_string(i)}, {"blob", std::string(size, 'x')}}));
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"0:300000", "1:300001", "2:300002", "3:300003"}));
  EXPECT_EQ(text_of(platform::block_on(s.client->call_tool("size", Value{{"tag", "small"}, {"blob", "abc"}}))), "small:3");
}

// Also after calls back to back (the first round calls "later" at once, the
// second after 100 ms of calls one after another).
TEST(McpStdio, NotificationsArriveWhileNoCallWaitsAndTheNextCallStillGetsItsReply) {
  OrderServer s;
  auto rx = s.transport->notifications();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto burst_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(i ? 100 : 0);
    while (std::chrono::steady_clock::now() < burst_end)
      ASSERT_EQ(text_of(platform::block_on(s.client->call_tool("size", Value{{"tag", "b"}, {"blob", "x"}}))), "b:1");
    EXPECT_EQ(text_of(platform::block_on(s.client->call_tool("later", Value::object()))), "now");
    auto n = rx.recv(platform::deadline_after(std::chrono::seconds(10)));
    ASSERT_TRUE(n.has_value());
    const auto* message = std::get_if<McpNotification::Message>(&n->value);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->data, "later");
  }
  EXPECT_EQ(text_of(platform::block_on(s.client->call_tool("size", Value{{"tag", "after"}, {"blob", ""}}))), "after:0");
}

// After calls one after another and side by side, a server that exits while
// no call waits is seen gone without another call, and the next request fails
// with its exit code.
TEST(McpStdio, AServerThatExitsWhileNoCallWaitsIsSeenGone) {
  OrderServer s;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(text_of(platform::block_on(s.client->call_tool("size", Value{{"tag", "t"}, {"blob", "ab"}}))), "t:2");
  EXPECT_EQ(s.in_threads(3,
                         [&](int i) {
                           return platform::block_on(s.client->call_tool(
                               "hold", Value{{"tag", std::to_string(i)}, {"count", 3}, {"order", "newest"}}));
                         }),
            (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(text_of(platform::block_on(s.client->call_tool("bye", Value::object()))), "bye");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.transport->is_connected() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(s.transport->is_connected());
  try {
    platform::block_on(s.transport->request(JsonRpcRequest::make(99, "tools/list")));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MCP server exited: exit code 4");
  }
}
