#pragma once
// The agent: a loaded configuration with what all of its sessions share: the
// default model's client, the loop settings with the skill registry, and the
// agent-level MCP tools. Created from a configuration file or HCL text.
//
// Module agent_api: the agent API: the agent, session options and the session factory.
// May use: memory, agent, agent_memory, base, config, hooks, llm, mcp, prompts, queue, security,
// session, skills, subagent, tools, tools/builtin, platform and common.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "agent_api/options.hpp"
#include "config/config.hpp"
#include "llm/llm.hpp"
#include "platform/async.hpp"
#include "session/session.hpp"

namespace zuv::mcp {
class McpManager;
struct McpServerConfig;
struct McpTool;
}  // namespace zuv::mcp
namespace zuv::subagent {
struct AgentDefinition;
}  // namespace zuv::subagent
namespace zuv::tools {
class ToolRegistry;
}  // namespace zuv::tools

namespace zuv::agent_api {

// The answer of a direct tool call on a session.
using ToolCallResult = session::ToolCallResult;

// (server name, tool) pairs of the connected MCP servers.
using McpToolList = std::vector<std::pair<std::string, std::shared_ptr<const mcp::McpTool>>>;

// Shared through shared handles; read-only after creation except for the MCP
// tool list, which refresh_mcp_tools replaces whole.
class Agent {
 public:
  std::shared_ptr<llm::LlmClient> llm_client;  // the default model's client
  config::CodeConfig code_config;
  agent::AgentConfig config;
  // Present exactly when the configuration names MCP servers (even when all
  // of them are disabled); sessions of the agent use it.
  std::shared_ptr<mcp::McpManager> global_mcp;

  // `config_source` is a path whose extension is exactly "hcl" or "json"
  // (after "~/" expansion from HOME, else USERPROFILE), or HCL text. Throws
  // CodeError: Config "Config file not found: {}" or "config file path must
  // not contain NUL characters"; Internal "Failed to load
  // config: {}" or "Failed to parse config as HCL string" with the
  // configuration's error as cause; or from_config's error.
  static platform::Async<std::shared_ptr<Agent>> create(std::string config_source);
  // Throws CodeError (Internal) "default_model must be set in 'provider/model'
  // format with a valid API key" when the default model has no usable settings,
  // Config "{sessions_dir | skill_dirs | agent_dirs | ...} must not contain NUL
  // characters". The configured MCP servers are connected while it is awaited;
  // they and skill directories that fail to load are warnings.
  static platform::Async<std::shared_ptr<Agent>> from_config(config::CodeConfig code_config);

  // The configuration of a source, as create() resolves it (same errors).
  static config::CodeConfig resolve_config_source(std::string_view config_source);
  // "~/rest" joined below HOME (else USERPROFILE); any other text, or no home
  // variable, unchanged.
  static std::string expand_home(std::string_view source);

  // Takes the manager's current tool list (what each connected server listed
  // when it connected) as the agent-level list. Without a manager nothing
  // happens. Never fails.
  void refresh_mcp_tools();
  // A copy of the agent-level MCP tools; sessions register exactly these.
  McpToolList mcp_tools() const;

  // Session entry points (agent_api/agent_api_session_factory.cpp). Each gives the session
  // a client of its own; they throw CodeError from model resolution, and
  // resume_session also CodeError::Session for a missing store or runtime, a
  // store failure and an unknown id. A new session's own MCP servers join the
  // agent's (connected while it is awaited); the agent must outlive the await.
  platform::Async<std::shared_ptr<session::AgentSession>> session(
      std::string workspace, std::optional<SessionOptions> options = std::nullopt) const;
  // The definition fills what the options leave unset: its policy becomes the
  // permission checker when it has deny or allow rules, max_steps the round
  // limit, its model "{provider or anthropic}/{model}", its prompt the extra
  // prompt slot (a caller's extra is kept).
  platform::Async<std::shared_ptr<session::AgentSession>> session_for_agent(
      std::string workspace, subagent::AgentDefinition definition,
      std::optional<SessionOptions> options = std::nullopt) const;
  std::shared_ptr<session::AgentSession> resume_session(const std::string& session_id, SessionOptions options) const;
  std::shared_ptr<llm::LlmClient> resolve_session_llm_client(const SessionOptions& options,
                                                             const std::string& session_id) const;
  // The build sequence; never fails.
  std::shared_ptr<session::AgentSession> build_session(const std::string& workspace,
                                                       std::shared_ptr<llm::LlmClient> llm_client,
                                                       const SessionOptions& options) const;

 private:
  // Registers and connects the enabled entries one by one into a new
  // global_mcp; failures are warnings. Then takes the tool list.
  platform::Async<void> connect_mcp_servers(const std::vector<mcp::McpServerConfig>& servers);
  // Registers the manager's MCP tools as "mcp__{server}__{tool}"; names that
  // would shadow a built-in are refused by the registry.
  void register_session_mcp_tools(tools::ToolRegistry& registry, const std::shared_ptr<mcp::McpManager>& manager) const;
  // Registers and connects every entry of a session's own manager with the
  // agent's; failures are warnings.
  platform::Async<void> merge_session_mcp_servers(const mcp::McpManager& session_manager) const;

  mutable std::mutex mcp_tools_mu_;
  McpToolList global_mcp_tools_;
};

}  // namespace zuv::agent_api
