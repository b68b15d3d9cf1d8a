#pragma once
// A small MCP server for the tests: a /usr/bin/python3 script written into a
// temp dir, speaking line-delimited JSON-RPC on stdio. It logs every line it
// receives to `received.log` beside it, writes a blank line and a stray text
// line before its first answer, and sends a notification before each answer.
// Its six tools come in two pages.
#include <map>
#include <string>

#include "mcp/server_config.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::testing {

class FakeMcpServer {
 public:
  FakeMcpServer();
  // A stdio entry that starts this server.
  mcp::McpServerConfig config(std::string name, std::uint64_t timeout_secs = 10,
                              std::map<std::string, std::string> env = {}) const;
  std::string received() const { return dir_.read("received.log"); }
  std::string script() const { return (dir_ / "server.py").string(); }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  TempWorkspace dir_{"zuv-mcp"};
};

}  // namespace zuv::testing
