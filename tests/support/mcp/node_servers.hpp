#pragma once
// The npm MCP servers of tests/node (installed by scripts/install) and the
// small server written there on the official SDK: their entry scripts, why
// one cannot run (for ZUV_REQUIRE_PEER: a skip, or a failure under CI), and
// HTTP servers started on 127.0.0.1 under the loopback preload.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server_config.hpp"
#include "platform/subprocess.hpp"
#include "support/peers.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::mcp::test {

inline constexpr const char* kNode = "/usr/bin/node";

std::filesystem::path node_dir();  // tests/node
std::filesystem::path everything_entry();
std::filesystem::path filesystem_entry();
std::filesystem::path awkward_entry();  // tests/node/awkward_server.mjs, on the SDK
// Why a test needing `entry` cannot run, or nothing when it can.
std::optional<std::string> node_missing(const std::filesystem::path& entry);

// Stdio entries for the two servers; the filesystem server may touch `root` only.
McpServerConfig everything_stdio(const std::string& name, std::uint64_t timeout_secs = 30);
McpServerConfig filesystem_stdio(const std::string& name, const std::filesystem::path& root);
McpServerConfig awkward_stdio(const std::string& name, std::uint64_t timeout_secs = 60);

// A node server listening on 127.0.0.1: `port` 0 picks a free port. Throws
// std::runtime_error when it does not come up within 30 s.
class LoopbackNodeServer {
 public:
  LoopbackNodeServer(std::vector<std::string> args, int port = 0);
  int port() const { return port_; }
  // Stops the server and returns what it logged.
  std::string stop();

 private:
  testing::TempWorkspace dir_{"zuv-node-http"};
  std::optional<platform::Subprocess> proc_;
  int port_ = 0;
};

// server-everything's streamable HTTP transport on an ephemeral loopback port.
class EverythingHttp : public LoopbackNodeServer {
 public:
  EverythingHttp() : LoopbackNodeServer({everything_entry().string(), "streamableHttp"}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp"; }
};

}  // namespace zuv::mcp::test
