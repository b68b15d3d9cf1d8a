#pragma once
// The services a session owns besides its runs, each handed out by reference:
// its lane queue, the MCP servers of the live session, and its registries
// (hooks, slash commands, agent definitions, the tool names). The session
// builds them from what its build sequence made and outlives them; they never
// reach back into the session itself.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/commands.hpp"
#include "hooks/hooks.hpp"
#include "lane/dead_letter.hpp"
#include "lane/metrics.hpp"
#include "llm/llm.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"
#include "queue/config.hpp"

namespace zuv::session_lane_queue {
class SessionLaneQueue;
}
namespace zuv::subagent {
class AgentRegistry;
}
namespace zuv::mcp {
class McpManager;
struct McpServerConfig;
struct McpServerStatus;
}
namespace zuv::tools {
class ToolExecutor;
}

namespace zuv::session {

// Thin fronts over the session's lane queue (session_queue.cpp). Without one,
// submit and submit_batch throw zuv::Error "No queue configured on this
// session" (the commands are dropped unrun) and the others answer empty,
// zero or false.
class SessionQueue {
 public:
  // The queue is the session's (its runs' loop parts hold it); null for none.
  explicit SessionQueue(session_lane_queue::SessionLaneQueue* queue) : queue_(queue) {}

  platform::OneshotReceiver<queue::CommandOutcome> submit(queue::SessionLane lane,
                                                          std::unique_ptr<queue::SessionCommand> command);
  std::vector<platform::OneshotReceiver<queue::CommandOutcome>> submit_batch(
      queue::SessionLane lane, std::vector<std::unique_ptr<queue::SessionCommand>> commands);
  void set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config);
  queue::SessionQueueStats stats() const;
  std::optional<zuv_lane::MetricsSnapshot> metrics() const;
  std::vector<zuv_lane::DeadLetter> dead_letters() const;
  bool complete_external_task(const std::string& task_id, queue::ExternalTaskResult result);
  std::vector<queue::ExternalTask> pending_external_tasks() const;
  // Whether the session's options carried queue settings.
  bool configured() const { return queue_ != nullptr; }

 private:
  session_lane_queue::SessionLaneQueue* queue_;
};

// The MCP servers of the live session (session_mcp.cpp; callers include
// mcp/mcp.hpp for the status records).
class SessionMcp {
 public:
  // The executor is the session's, which outlives this; `wire_rules` gives
  // the rules of the session's model at the time of a call.
  SessionMcp(std::shared_ptr<mcp::McpManager> manager, tools::ToolExecutor& tool_executor, std::string session_id,
             std::function<llm::WireRules()> wire_rules)
      : manager_(std::move(manager)),
        tool_executor_(tool_executor),
        session_id_(std::move(session_id)),
        wire_rules_(std::move(wire_rules)) {}

  // Registers and connects the server with the session's manager and its
  // tools, as "mcp__{server}__{tool}", with this session's registry only.
  // Returns how many tools the server lists; warns (llm::warn_tool_count)
  // when the session's tools are then more than its model takes. Throws CodeError::Tool {name,
  // "Failed to connect MCP server: {}"}; the entry then stays registered.
  // A name holding NUL is refused before anything is registered
  // (CodeError::Session "MCP server name must not contain NUL characters").
  // The session must outlive the await (so must remove's).
  platform::Async<std::size_t> add(mcp::McpServerConfig config);
  // Drops the session's tools of that server, then closes the connection (for
  // every session sharing the manager). Throws CodeError::Tool {name,
  // "Failed to disconnect MCP server: {}"} when closing fails.
  platform::Async<void> remove(std::string name);
  std::map<std::string, mcp::McpServerStatus> status() const;
  const mcp::McpManager& manager() const { return *manager_; }

 private:
  // Often the agent's, shared by its sessions; never null.
  std::shared_ptr<mcp::McpManager> manager_;
  tools::ToolExecutor& tool_executor_;
  std::string session_id_;
  std::function<llm::WireRules()> wire_rules_;
};

// The session's registries (session_registry.cpp): hooks, slash commands,
// agent definitions and the names of its tools.
class SessionRegistries {
 public:
  SessionRegistries(std::shared_ptr<hooks::HookEngine> hook_engine,
                    std::unique_ptr<commands::CommandRegistry> command_registry,
                    std::shared_ptr<subagent::AgentRegistry> agent_registry, tools::ToolExecutor& tool_executor,
                    std::string session_id);

  // ---- hooks ----
  std::size_t hook_count() const;
  void register_hook(hooks::Hook hook);
  std::optional<hooks::Hook> unregister_hook(const std::string& hook_id);
  void register_hook_handler(const std::string& hook_id, std::shared_ptr<hooks::HookHandler> handler);
  void unregister_hook_handler(const std::string& hook_id);

  // ---- tools ----
  // Every tool of the session's registry, in the registry's order.
  std::vector<std::string> tool_names() const;

  // ---- slash commands ----
  // Exclusive access to the command registry while the guard lives; a prompt
  // that meets a slash command meanwhile waits.
  class CommandRegistryGuard {
   public:
    CommandRegistryGuard(std::unique_lock<std::mutex> lock, commands::CommandRegistry& registry)
        : lock_(std::move(lock)), registry_(&registry) {}
    commands::CommandRegistry& operator*() const { return *registry_; }
    commands::CommandRegistry* operator->() const { return registry_; }

   private:
    std::unique_lock<std::mutex> lock_;
    commands::CommandRegistry* registry_;
  };
  CommandRegistryGuard command_registry();
  void register_command(std::shared_ptr<commands::SlashCommand> command);
  // Runs a slash command once no guard is held; the command may itself
  // register commands meanwhile.
  std::optional<commands::CommandOutput> dispatch_command(const std::string& prompt, commands::CommandContext& ctx);

  // ---- agent definitions ----
  // Loads the directory's agent definitions into the session's agent
  // registry, replacing namesakes; returns how many were loaded.
  std::size_t register_agent_dir(const std::filesystem::path& dir);
  const subagent::AgentRegistry& agent_registry() const { return *agent_registry_; }

 private:
  // Shared with the runs when it is their hook executor.
  std::shared_ptr<hooks::HookEngine> hook_engine_;
  std::mutex command_mu_;
  std::unique_ptr<commands::CommandRegistry> command_registry_;
  // Shared with the task tools, which look up the definitions they start.
  std::shared_ptr<subagent::AgentRegistry> agent_registry_;
  tools::ToolExecutor& tool_executor_;
  std::string session_id_;
};

}  // namespace zuv::session
