// MCP servers added to and removed from a live session: the session's manager
// makes or closes the connection, the session's own registry gains or loses
// the server's tools.
#include <fmt/format.h>

#include "base/base.hpp"
#include "mcp/mcp.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "session/internal/session_internal.hpp"
#include "session/session_services.hpp"
#include "tools/executor.hpp"
#include "tools/mcp_tool.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

platform::Async<std::size_t> SessionMcp::add(mcp::McpServerConfig config) {
  if (auto refusal = platform::nul_refusal("MCP server name", config.name)) throw CodeError::session(*refusal);
  const std::string name = config.name;
  manager_->register_server(std::move(config));
  try {
    co_await manager_->connect(name);
  } catch (const std::exception& e) {
    throw CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", error_message(e)));
  }
  // The tools offered, without those left out for their schemas.
  auto tools = mcp::create_mcp_tools(name, manager_->get_server_tools(name), manager_);
  const std::size_t count = tools.size();
  for (auto& tool : tools) tool_executor_.register_dynamic_tool(std::move(tool));
  llm::warn_tool_count(tool_executor_.registry()->shared_definitions()->size(), wire_rules_());
  log::info(kLogTarget, "MCP server added to live session",
            {{"session_id", session_id_}, {"server", name}, {"tools", static_cast<std::uint64_t>(count)}});
  co_return count;
}

platform::Async<void> SessionMcp::remove(std::string name) {
  // By server, not by name prefix: the tools of "a__b" also begin with "mcp__a__".
  tool_executor_.unregister_tools_if(
      [&](std::string_view, const tools::Tool& t) { return mcp::is_tool_of_server(t, name); });
  try {
    co_await manager_->disconnect(name);
  } catch (const std::exception& e) {
    throw CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", error_message(e)));
  }
  log::info(kLogTarget, "MCP server removed from live session", {{"session_id", session_id_}, {"server", name}});
}

std::map<std::string, mcp::McpServerStatus> SessionMcp::status() const { return manager_->get_status(); }

}  // namespace zuv::session
