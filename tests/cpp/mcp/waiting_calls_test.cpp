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
#include "platform/subprocess.hpp"
#include "support/temp_workspace.hpp"

using namespace zuv;
using namespace zuv::mcp;

namespace {

// Tools: "hold" answers once "release" is called; "held" answers once `n`
// calls of "hold" are waiting, with their count. Over stdio (one thread) or
// streamable HTTP with JSON replies (a thread per connection, on 127.0.0.1;
// the port is the first line of its output).
constexpr const char* kServer = R"PY(
import json, sys, threading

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

if sys.argv[1] == "stdio":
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
else:
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    cond = threading.Condition()
    state = {"held": 0, "released": False}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *args):
            pass
        def reply(self, code, obj=None):
            body = b"" if obj is None else json.dumps(obj).encode()
            self.send_response(code)
            if obj is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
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
                return self.reply(200, init(mid))
            if method == "tools/list":
                return self.reply(200, listing(mid))
            name, args = msg["params"]["name"], msg["params"].get("arguments") or {}
            with cond:
                if name == "hold":
                    state["held"] += 1
                    cond.notify_all()
                    cond.wait_for(lambda: state["released"])
                    text = "released"
                elif name == "held":
                    cond.wait_for(lambda: state["held"] >= args["n"])
                    text = str(state["held"])
                else:
                    state["released"] = True
                    cond.notify_all()
                    text = "done"
            self.reply(200, answer(mid, text))

    class Server(ThreadingHTTPServer):
        request_queue_size = 512
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
)PY";

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

std::string text_of(const CallToolResult& r) {
  return r.content.empty() ? "" : std::get<ToolContent::Text>(r.content.front().value).text;
}

class McpWaitingCalls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { dir_.write("server.py", kServer); }

  McpServerConfig config() {
    McpServerConfig c;
    c.name = "slow";
    c.tool_timeout_secs = 120;
    const std::string script = (dir_ / "server.py").string();
    if (std::string(GetParam()) == "stdio") {
      c.transport.value = McpTransportConfig::Stdio{"/usr/bin/python3", {"-u", script, "stdio"}};
      return c;
    }
    platform::SubprocessOptions opts;
    opts.program = "/usr/bin/python3";
    opts.args = {"-u", script, "http"};
    opts.inherit_stderr = true;
    http_server_.emplace(platform::Subprocess::spawn(opts));
    platform::LineReader out(http_server_->take_stdout());
    std::string port;
    if (out.next_line(port) != platform::LineReader::Status::Line) throw std::runtime_error("no port from the server");
    c.transport.value = McpTransportConfig::StreamableHttp{"http://127.0.0.1:" + port + "/mcp", {}};
    return c;
  }

  zuv::testing::TempWorkspace dir_{"zuv-mcp-slow"};
  std::optional<platform::Subprocess> http_server_;  // killed when the test ends
};

TEST_P(McpWaitingCalls, ManyCallsWaitOnASlowServerWithoutAThreadEach) {
  constexpr int kCalls = 200;
  auto manager = std::make_shared<McpManager>();
  manager->register_server(config());
  platform::block_on(manager->connect("slow"));

  std::vector<platform::Task<CallToolResult>> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) calls.push_back(platform::spawn(manager->call_server_tool("slow", "hold", Value::object())));
  // Answered only once every call is waiting at the server.
  auto held = platform::block_on(manager->call_server_tool("slow", "held", Value{{"n", kCalls}}));
  EXPECT_EQ(text_of(held), std::to_string(kCalls));
  const std::size_t limit = 2 * std::max(1u, std::thread::hardware_concurrency()) + 16;
  const std::size_t threads = thread_count();
  RecordProperty("threads", static_cast<int>(threads));
  EXPECT_LT(threads, limit) << kCalls << " calls waiting";

  EXPECT_EQ(text_of(platform::block_on(manager->call_server_tool("slow", "release", Value::object()))), "done");
  for (auto& call : calls) EXPECT_EQ(text_of(call.join()), "released");
  platform::block_on(manager->disconnect("slow"));
}

INSTANTIATE_TEST_SUITE_P(Transports, McpWaitingCalls, ::testing::Values("stdio", "streamable-http"),
                         [](const auto& info) { return std::string(info.param) == "stdio" ? "Stdio" : "StreamableHttp"; });

}  // namespace
