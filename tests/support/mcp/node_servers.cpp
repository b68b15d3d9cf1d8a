/*
 * Locates the Node servers under the source tree, builds stdio entries for them and runs HTTP ones
 * as child processes. The *_stdio functions only fill in a configuration, while LoopbackNodeServer
 * spawns its process in the constructor and learns the port from a file the child writes. A test
 * is expected to ask node_missing() first, since the builders do not check that anything is
 * installed.
 */
#include "node_servers.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/peers.hpp"

namespace zuv::mcp::test {

namespace fs = std::filesystem;

fs::path node_dir() { return zuv::testing::source_dir() / "tests/node"; }

fs::path everything_entry() {
  return node_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
fs::path filesystem_entry() {
  return node_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}
fs::path awkward_entry() { return node_dir() / "awkward_server.mjs"; }

// Reports the first thing missing, in the order node, entry script, SDK. The SDK is required
// whichever entry is asked for.
std::optional<std::string> node_missing(const fs::path& entry) {
  if (!fs::exists(kNode)) return "node is not installed";
  if (!fs::exists(entry)) return entry.string() + " is not installed (scripts/install runs npm install in tests/node)";
  if (!fs::exists(node_dir() / "node_modules/@modelcontextprotocol/sdk"))
    return "the MCP SDK is not installed (scripts/install runs npm install in tests/node)";
  return std::nullopt;
}

McpServerConfig everything_stdio(const std::string& name, std::uint64_t timeout_secs) {
  McpServerConfig c;
  c.name = name;
  c.transport.value = McpTransportConfig::Stdio{kNode, {everything_entry().string(), "stdio"}};
  c.tool_timeout_secs = timeout_secs;
  return c;
}

McpServerConfig filesystem_stdio(const std::string& name, const fs::path& root) {
  McpServerConfig c;
  c.name = name;
  c.transport.value = McpTransportConfig::Stdio{kNode, {filesystem_entry().string(), root.string()}};
  c.tool_timeout_secs = 30;
  return c;
}

McpServerConfig awkward_stdio(const std::string& name, std::uint64_t timeout_secs) {
  McpServerConfig c;
  c.name = name;
  c.transport.value = McpTransportConfig::Stdio{kNode, {awkward_entry().string(), "stdio"}};
  c.tool_timeout_secs = timeout_secs;
  return c;
}

LoopbackNodeServer::LoopbackNodeServer(std::vector<std::string> args, int port) {
  const fs::path port_file = dir_ / "port";
  platform::SubprocessOptions o;
  o.program = kNode;
  // --import and its module are options of node itself, so they must stand before the server
  // script and its arguments.
  o.args = {"--import", (node_dir() / "loopback.mjs").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PORT", std::to_string(port)}, {"ZUV_LISTEN_PORT_FILE", port_file.string()}};
  o.cwd = dir_.str();
  // Merging stderr into stdout lets stop() return both from a single stream.
  o.stderr_to_stdout = true;
  proc_.emplace(platform::Subprocess::spawn(o));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    // Extraction fails while the file is missing or still empty, so the loop tries again every 20
    // ms. A child that has exited ends the wait early instead of using up the 30 seconds.
    if (in >> port_) return;
    if (!proc_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // args.front() names the server here, so `args` must not be empty.
  throw std::runtime_error("node server " + args.front() + " did not start");
}

std::string LoopbackNodeServer::stop() {
  // Signal 15 (SIGTERM) gives the server up to five seconds to exit by itself before signal 9
  // (SIGKILL) forces it. The output is read only after that.
  proc_->kill(15);
  proc_->wait(platform::deadline_after(std::chrono::seconds(5)));
  proc_->kill(9);
  platform::LineReader out(proc_->take_stdout());
  return out.read_all();
}

}  // namespace zuv::mcp::test
