/*
 * Supplies a scripted MCP peer and the configuration that launches it. The constructor writes the
 * Python script into the temp dir, and config() only describes how to start it, so no process runs
 * until a client uses that entry. The script finds its own directory at run time and leaves its
 * files there, which is where received() looks for the log.
 */
#include "fake_server.hpp"

namespace zuv::testing {

namespace {
// The script handles one line at a time, so a "slow" call holds up any request behind it. Messages
// without an id are logged but get no answer. A first tools/list returns three tools and the
// cursor "c"; asking again with "c" returns the other three. "echo" sorts the keys of its
// arguments so that the text is predictable, and shows "<absent>" when the member is missing.
// "mixed" sets isError and returns text, image and resource parts, ending in trailing white space.
// "fails" has no branch of its own and falls to the last else, which sends an error and a result
// together.
constexpr const char* kScript = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
log = open(os.path.join(here, "received.log"), "a")
with open(os.path.join(here, "pid"), "w") as f:
    f.write(str(os.getpid()))
out = sys.stdout
first = True
def send(obj):
    out.write(json.dumps(obj) + "\n"); out.flush()
TOOLS = [
  {"name": "echo", "description": "Echoes its text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}, "annotations": {"x": 1}},
  {"name": "env", "inputSchema": {"type": "object"}},
  {"name": "slow", "description": "", "inputSchema": None},
  {"name": "mixed", "inputSchema": {}},
  {"name": "fails", "inputSchema": {}},
  {"name": "a__b", "inputSchema": {}},
]
for line in sys.stdin:
    log.write(line); log.flush()
    msg = json.loads(line)
    if "id" not in msg:
        continue
    if first:
        out.write("\n   \nserver log text\n"); first = False
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "debug", "data": "x"}})
    mid, method, params = msg["id"], msg["method"], msg.get("params")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2025-01-01", "capabilities": {"tools": {"listChanged": True}}, "serverInfo": {"name": "fake", "version": "1.2"}}})
    elif method == "tools/list":
        if (params or {}).get("cursor") == "c":
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS[3:]}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS[:3], "nextCursor": "c"}})
    elif method == "tools/call":
        name, args = params["name"], params.get("arguments", "<absent>")
        if name == "echo":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(args, sort_keys=True)}]}})
        elif name == "env":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": os.environ.get(args["name"], "<unset>")}]}})
        elif name == "slow":
            time.sleep(args.get("secs", 3))
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "late"}]}})
        elif name == "mixed":
            send({"jsonrpc": "2.0", "id": mid, "result": {"isError": True, "content": [
                {"type": "text", "text": "one"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"},
                {"type": "resource", "resource": {"uri": "file:///r", "text": "res text"}},
                {"type": "resource", "resource": {"uri": "file:///b", "blob": "AAAA"}},
                {"type": "text", "text": "tail \n\n "}]}})
        elif name == "a__b":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "a__b ran"}]}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no such tool"}, "result": {"content": []}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
)PY";
}  // namespace

// The script must be on disk before a client starts the entry from config(), which names it by
// path.
FakeMcpServer::FakeMcpServer() { dir_.write("server.py", kScript); }

mcp::McpServerConfig FakeMcpServer::config(std::string name, std::uint64_t timeout_secs,
                                           std::map<std::string, std::string> env) const {
  mcp::McpServerConfig c;
  c.name = std::move(name);
  // Python's -u turns off output buffering, so lines reach the client at once. The path points
  // into this object's temp dir, so the entry belongs to this instance.
  c.transport.value = mcp::McpTransportConfig::Stdio{"/usr/bin/python3", {"-u", script()}};
  c.env = std::move(env);
  c.tool_timeout_secs = timeout_secs;
  return c;
}

}  // namespace zuv::testing
