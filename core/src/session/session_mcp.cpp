// MCP servers added to and removed from a live session: the session's manager
// makes or closes the connection, the session's own registry gains or loses
// the server's tools.
#include <fmt/format.h>

#include "base/error.hpp"
#include "mcp/manager.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"
#include "tools/executor.hpp"
#include "tools/mcp_tool.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

std::size_t AgentSession::add_mcp_server(mcp::McpServerConfig config) {
  if (auto refusal = platform::nul_refusal("MCP server name", config.name)) throw CodeError::session(*refusal);
  const std::string name = config.name;
  f_.mcp_manager->register_server(std::move(config));
  try {
    f_.mcp_manager->connect(name);
  } catch (const std::exception& e) {
    throw CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", error_message(e)));
  }
  auto tools = f_.mcp_manager->get_server_tools(name);
  const std::size_t count = tools.size();
  for (auto& tool : mcp::create_mcp_tools(name, std::move(tools), f_.mcp_manager))
    f_.tool_executor->register_dynamic_tool(std::move(tool));
  log::info(kLogTarget, "MCP server added to live session",
            {{"session_id", f_.session_id}, {"server", name}, {"tools", static_cast<std::uint64_t>(count)}});
  return count;
}

void AgentSession::remove_mcp_server(const std::string& name) {
  // By server, not by name prefix: the tools of "a__b" also begin with "mcp__a__".
  f_.tool_executor->unregister_tools_if(
      [&](std::string_view, const tools::Tool& t) { return mcp::is_tool_of_server(t, name); });
  try {
    f_.mcp_manager->disconnect(name);
  } catch (const std::exception& e) {
    throw CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", error_message(e)));
  }
  log::info(kLogTarget, "MCP server removed from live session", {{"session_id", f_.session_id}, {"server", name}});
}

std::map<std::string, mcp::McpServerStatus> AgentSession::mcp_status() const { return f_.mcp_manager->get_status(); }

}  // namespace zuv::session
