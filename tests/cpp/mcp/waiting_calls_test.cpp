// Many MCP tool calls waiting at once on a slow server, over stdio and over
// streamable HTTP, hold no thread: the server keeps every call until all of
// them have reached it, and the process's threads are counted meanwhile.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp.hpp"
#include "platform/runtime.hpp"
#include "support/py_http_server.hpp"
#include "support/temp_workspace.hpp"

using namespace zuv;
using namespace zuv::mcp;

namespace {

// Tools: "hold" answers once "release" is called; "held" answers once `n`
// calls of "hold" are waiting, with their count. The replies both servers give:
constexpr std::string_view kReplies = R"PY(
import json, sys

def init(mid):
    return {"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
            "serverInfo": {"name": "slow", "version": "1"}}}
def listing(mid):
    schema = {"type": "object"}
    return {"jsonrpc": "2.0", "id": mid, "result": {"tools": [
        {"name": "hold", "inputSchema": schema}, {"name": "held", "inputSchema": schema},
        {"name": "release", "inputSchema": schema}]}}
def answer(mid, text):
    return {"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}}
)PY";

// Over stdio: one thread.
constexpr std::string_view kStdioServer = R"PY(
held, barriers = [], []
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    mid, method = msg["id"], msg["method"]
    if method == "initialize":
        send(init(mid))
    elif method == "tools/list":
        send(listing(mid))
    else:
        name, args = msg["params"]["name"], msg["params"].get("arguments") or {}
        if name == "hold":
            held.append(mid)
        elif name == "held":
            barriers.append((mid, args["n"]))
        else:
            for h in held:
                send(answer(h, "released"))
            held = []
            send(answer(mid, "done"))
        for b in list(barriers):
            if len(held) >= b[1]:
                send(answer(b[0], str(len(held))))
                barriers.remove(b)
)PY";

// Over streamable HTTP with JSON replies, for PyHttpServer (a thread per connection).
constexpr std::string_view kHttpServer = R"PY(
class Handler(Quiet):
    def send_json(self, obj):
        self.reply(200, json.dumps(obj).encode(), "application/json")
    def do_GET(self):
        self.reply(405)
    def do_DELETE(self):
        self.reply(200)
    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in msg:
            return self.reply(202)
        mid, method = msg["id"], msg["method"]
        if method == "initialize":
            return self.send_json(init(mid))
        if method == "tools/list":
            return self.send_json(listing(mid))
        name, args = msg["params"]["name"], msg["params"].get("arguments") or {}
        if name == "hold":
            gate.hold()
            text = "released"
        elif name == "held":
            text = str(gate.held(args["n"]))
        else:
            gate.release()
            text = "done"
        self.send_json(answer(mid, text))
)PY";

// Reads this process's own status file up to the line labelled "Threads:". substr(8) drops that
// label and stoul skips the blank space before the number. A result of 0 means that no such line
// was found.
std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// A result without content reads as an empty string, so a comparison with the expected text fails
// normally. Content whose first part is not text makes std::get throw std::bad_variant_access,
// which fails the test as well.
std::string text_of(const CallToolResult& r) {
  return r.content.empty() ? "" : std::get<ToolContent::Text>(r.content.front().value).text;
}

// The parameter names the transport. Everything that differs between the two runs is decided in
// config(), and the test body is the same for both.
class McpWaitingCalls : public ::testing::TestWithParam<const char*> {
 protected:
  // Besides filling in the configuration, this prepares the server behind it: the stdio case
  // writes the script that the command will run, the HTTP case starts the server at once because
  // its URL is part of the configuration.
  McpServerConfig config() {
    McpServerConfig c;
    c.name = "slow";
    // Each "hold" call stays unanswered until all the others have arrived and "release" has been
    // called, so the tool time-out has to be longer than that whole stretch.
    c.tool_timeout_secs = 120;
    if (std::string(GetParam()) == "stdio") {
      // The shared replies come first because the server code after them uses their imports and
      // calls init, listing and answer.
      dir_.write("server.py", std::string(kReplies) + std::string(kStdioServer));
      // With -u Python does not buffer its standard streams.
      c.transport.value = McpTransportConfig::Stdio{"/usr/bin/python3", {"-u", (dir_ / "server.py").string()}};
      return c;
    }
    http_server_.emplace(dir_.path(), std::string(kReplies) + std::string(kHttpServer));
    c.transport.value = McpTransportConfig::StreamableHttp{http_server_->url() + "/mcp", {}};
    return c;
  }

  // Members are destroyed in reverse order, so the HTTP server goes first, while the directory it
  // was started with still exists.
  zuv::testing::TempWorkspace dir_{"zuv-mcp-slow"};
  std::optional<zuv::testing::PyHttpServer> http_server_;  // killed when the test ends
};

// The order of steps carries the test: start all "hold" calls, wait for "held" to confirm their
// arrival, count the threads, and only then release and join.
TEST_P(McpWaitingCalls, ManyCallsWaitOnASlowServerWithoutAThreadEach) {
  constexpr int kCalls = 200;
  auto manager = std::make_shared<McpManager>();
  manager->register_server(config());
  platform::block_on(manager->connect("slow"));

  std::vector<platform::Task<CallToolResult>> calls;
  calls.reserve(kCalls);
  // A "hold" call cannot finish before "release", so blocking on one here would stop the loop at
  // the first. Spawning puts all 200 in flight together.
  for (int i = 0; i < kCalls; ++i) calls.push_back(platform::spawn(manager->call_server_tool("slow", "hold", Value::object())));
  // Answered only once every call is waiting at the server.
  auto held = platform::block_on(manager->call_server_tool("slow", "held", Value{{"n", kCalls}}));
  // The servers answer with the number of calls they are holding, so "200" shows that none was
  // dropped or answered early.
  EXPECT_EQ(text_of(held), std::to_string(kCalls));
  // The bound grows with the processors but not with the calls: 8 processors give 2 * 8 + 16 = 32,
  // far below 200. hardware_concurrency may return 0 when the number is unknown; max then makes
  // the limit 18.
  const std::size_t limit = 2 * std::max(1u, std::thread::hardware_concurrency()) + 16;
  // The count means something only between the answer of "held" and the call of "release", while
  // all calls are still waiting.
  const std::size_t threads = thread_count();
  RecordProperty("threads", static_cast<int>(threads));
  EXPECT_LT(threads, limit) << kCalls << " calls waiting";

  // This has to come before the joins below, which would otherwise wait for answers that nothing
  // triggers.
  EXPECT_EQ(text_of(platform::block_on(manager->call_server_tool("slow", "release", Value::object()))), "done");
  for (auto& call : calls) EXPECT_EQ(text_of(call.join()), "released");
  platform::block_on(manager->disconnect("slow"));
}

// The generator supplies names of its own because GoogleTest accepts no hyphen in a parameter
// name, which rules out "streamable-http" as it stands.
INSTANTIATE_TEST_SUITE_P(Transports, McpWaitingCalls, ::testing::Values("stdio", "streamable-http"),
                         [](const auto& info) { return std::string(info.param) == "stdio" ? "Stdio" : "StreamableHttp"; });

}  // namespace
