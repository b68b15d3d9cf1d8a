#pragma once
// The registry of MCP server entries and of the clients connected to them:
// connects a server (token, transport, handshake, tool list), keeps the last
// connection error per server, hands out cached tools, routes a call named
// "mcp__{server}__{tool}" to its client and reports per-server status.
// Each of its three maps has its own lock, never held while talking to a
// server. Every operation that talks to a server is awaited and holds no
// thread while it waits; the manager must outlive the await.
//
// Module mcp: the MCP client, its transports, OAuth and the registry of servers.
// May use: llm, platform and common.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/server_config.hpp"
#include "mcp/types.hpp"
#include "platform/async.hpp"
#include "platform/secrets.hpp"

namespace zuv::mcp {

class McpClient;
class McpTransport;

struct McpServerStatus {
  std::string name;
  bool connected = false;
  bool enabled = true;
  std::size_t tool_count = 0;
  std::optional<std::string> error;
};

// `text` with each character outside the providers' tool-name pattern
// ([a-zA-Z0-9_-]) made one "_" (a multi-byte UTF-8 character too): the form
// a server's name takes in the names of its tools.
std::string tool_name_chars(std::string_view text);

// The schema of a tool's arguments as the providers take it: "type"
// "object" at the top level, with the rest of the server's top level but the
// alternatives (anyOf, oneOf, allOf); a null schema is an object without
// properties. Nothing for a schema of another type (a type list without
// "object", "string", a value that is not an object).
std::optional<Value> object_schema(const Value& input_schema);

class McpManager {
 public:
  McpManager();
  ~McpManager();

  void register_server(McpServerConfig config);
  // Throws zuv::Error; the failure's message is kept for get_status. A
  // server whose name takes the same form in tool names (tool_name_chars) as
  // that of another connected server is refused (Config): their tools would
  // share names.
  platform::Async<void> connect(std::string name);
  platform::Async<void> disconnect(std::string name);

  std::vector<McpServerConfig> all_configs() const;
  std::vector<std::pair<std::string, McpTool>> get_all_tools() const;
  std::vector<McpTool> get_server_tools(const std::string& name) const;
  std::map<std::string, McpServerStatus> get_status() const;

  // In a forked child, a server whose connection was inherited (a stdio
  // server of the parent's) is connected anew here first.
  platform::Async<CallToolResult> call_tool(std::string full_name, std::optional<Value> arguments);
  // The tool of that name on the server of that name, both as the server's
  // configuration and tool list give them.
  platform::Async<CallToolResult> call_server_tool(std::string server, std::string tool,
                                                   std::optional<Value> arguments);
  // "mcp__{server}__{tool}" split at the first "__" after the prefix.
  static std::pair<std::string, std::string> parse_tool_name(const std::string& full_name);

 private:
  // Errors come without the entry's secrets (platform::SecretMask).
  platform::Async<std::shared_ptr<McpClient>> do_connect(std::string name) const;
  platform::Async<std::shared_ptr<McpClient>> connect_client(std::string name, const McpServerConfig& config,
                                                             platform::SecretMask& secrets) const;

  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::shared_ptr<McpClient>> clients_;
  mutable std::shared_mutex configs_mu_;
  std::map<std::string, McpServerConfig> configs_;
  mutable std::shared_mutex errors_mu_;
  std::map<std::string, std::string> errors_;
};

}  // namespace zuv::mcp
