#include "agent_api/agent_api.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/base.hpp"
#include "llm/factory.hpp"
#include "mcp/mcp.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "skills/skills.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::agent_api {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "zuv::agent";

// Whether the path's last component has exactly the extension "hcl" or "json":
// the text after its last dot, unless that dot begins the name.
bool names_config_file(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return platform::is_valid_utf8(ext) && (ext == "hcl" || ext == "json");
}


// The configuration's directories are opened later, by sessions too; a NUL
// would make the system open a shorter path. MCP server names are refused
// alike.
void refuse_nul_paths(const config::CodeConfig& c) {
  auto check = [](std::string_view what, const fs::path& p) {
    if (auto refusal = platform::nul_refusal(what, p.native())) throw CodeError::config(*refusal);
  };
  if (c.sessions_dir) check("sessions_dir", *c.sessions_dir);
  for (const auto& d : c.skill_dirs) check("skill_dirs", d);
  for (const auto& d : c.agent_dirs) check("agent_dirs", d);
  if (c.document_parser && c.document_parser->cache && c.document_parser->cache->directory)
    check("document_parser cache directory", *c.document_parser->cache->directory);
  // A server's name goes into the name of every tool it offers.
  for (const auto& s : c.mcp_servers) check("MCP server name", s.name);
}

}  // namespace

std::string Agent::expand_home(std::string_view source) {
  if (!source.starts_with("~/")) return std::string(source);
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::string(source);
  return (fs::path(home) / fs::path(std::string(source.substr(2)))).string();
}

config::CodeConfig Agent::resolve_config_source(std::string_view config_source) {
  const std::string expanded = expand_home(config_source);
  if (names_config_file(expanded)) {
    if (auto refusal = platform::nul_refusal("config file path", expanded)) throw CodeError::config(*refusal);
    std::error_code ec;
    if (!fs::exists(fs::path(expanded), ec)) throw CodeError::config(fmt::format("Config file not found: {}", expanded));
    try {
      return config::CodeConfig::from_file(expanded);
    } catch (const std::exception& e) {
      throw CodeError::internal(Error::wrap(fmt::format("Failed to load config: {}", expanded), e));
    }
  }
  try {
    return config::CodeConfig::from_hcl(config_source);
  } catch (const std::exception& e) {
    throw CodeError::internal(Error::wrap("Failed to parse config as HCL string", e));
  }
}

platform::Async<std::shared_ptr<Agent>> Agent::create(std::string config_source) {
  // File work: on the work pool when awaited on a worker.
  config::CodeConfig code_config =
      co_await platform::on_work_pool([&] { return resolve_config_source(config_source); });
  co_return co_await from_config(std::move(code_config));
}

platform::Async<std::shared_ptr<Agent>> Agent::from_config(config::CodeConfig code_config) {
  refuse_nul_paths(code_config);
  auto llm_settings = code_config.default_llm_config();
  if (!llm_settings)
    throw CodeError::internal(
        Error(ErrorKind::Config, "default_model must be set in 'provider/model' format with a valid API key"));

  auto agent = std::make_shared<Agent>();
  try {
    agent->llm_client = llm::create_client_with_config(std::move(*llm_settings));
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    throw CodeError::from_current();
  }

  if (code_config.max_tool_rounds) agent->config.max_tool_rounds = *code_config.max_tool_rounds;

  if (!code_config.mcp_servers.empty()) co_await agent->connect_mcp_servers(code_config.mcp_servers);

  // File work: on the work pool when awaited on a worker.
  agent->config.skill_registry = co_await platform::on_work_pool([&] {
    auto registry = skills::SkillRegistry::with_builtins();
    for (const auto& dir : code_config.skill_dirs) {
      try {
        registry->load_from_dir(dir);
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "Failed to load skills from directory \u2014 skipping",
                  {{"dir", dir.string()}, {"error", error_text(e)}});
      }
    }
    return registry;
  });
  agent->code_config = std::move(code_config);
  co_return agent;
}

platform::Async<void> Agent::connect_mcp_servers(const std::vector<mcp::McpServerConfig>& servers) {
  global_mcp = std::make_shared<mcp::McpManager>();
  // One at a time, in configuration order: of two servers whose names clash
  // in tool names the later one is refused, and the log tells them in that
  // order. A server that cannot start is skipped but stays registered with
  // its error for the status report.
  for (const auto& server : servers) {
    if (!server.enabled) continue;
    global_mcp->register_server(server);
    try {
      co_await global_mcp->connect(server.name);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "Failed to connect to MCP server \u2014 skipping",
                {{"server", server.name}, {"error", error_text(e)}});
    }
  }
  refresh_mcp_tools();
}

void Agent::refresh_mcp_tools() {
  if (!global_mcp) return;
  McpToolList tools;
  for (auto& [server, tool] : global_mcp->get_all_tools())
    tools.emplace_back(std::move(server), std::make_shared<const mcp::McpTool>(std::move(tool)));
  std::lock_guard lk(mcp_tools_mu_);
  global_mcp_tools_ = std::move(tools);
}

McpToolList Agent::mcp_tools() const {
  std::lock_guard lk(mcp_tools_mu_);
  return global_mcp_tools_;
}

}  // namespace zuv::agent_api
