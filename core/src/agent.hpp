#pragma once
// One agent run from a prompt to a final answer: the configuration that
// shapes it, the loop that binds it to a model client and a tool executor,
// and the operations of a run (turns, tool calls, events, hooks, records).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_event.hpp"
#include "context.hpp"
#include "hooks/events.hpp"
#include "llm/client.hpp"
#include "planning/types.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "prompts.hpp"
#include "task/progress.hpp"
#include "tool_search.hpp"
#include "tools/tool.hpp"

namespace zuv::hitl {
class ConfirmationProvider;
}
namespace zuv::hooks {
class HookExecutor;
}
namespace zuv::memory {
class AgentMemory;
}
namespace zuv::permissions {
class PermissionChecker;
}
namespace zuv::security {
class SecurityProvider;
}
namespace zuv::skills {
class SkillRegistry;
}
namespace zuv::task {
class TaskManager;
}
namespace zuv::tools {
class ToolExecutor;
}

namespace zuv::agent {

// Everything that shapes a run apart from the conversation. Copies are
// independent: lists and the prompt slots are copied, collaborators shared.
struct AgentConfig {
  prompts::SystemPromptSlots prompt_slots;
  std::vector<llm::ToolDefinition> tools;
  std::uint64_t max_tool_rounds = 50;
  std::shared_ptr<security::SecurityProvider> security_provider;
  // Absent: every call asks for confirmation.
  std::shared_ptr<const permissions::PermissionChecker> permission_checker;
  // Absent: a call that needs confirmation is refused.
  std::shared_ptr<hitl::ConfirmationProvider> confirmation_manager;
  std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
  bool goal_tracking = false;
  prompts::PlanningMode planning_mode = prompts::PlanningMode::Auto;
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // the built-in skills by default
  std::optional<std::uint64_t> tool_timeout_ms;
  std::uint32_t max_parse_retries = 2;
  std::uint32_t circuit_breaker_threshold = 3;  // 0 counts as 1
  bool auto_compact = false;
  float auto_compact_threshold = 0.8f;
  std::uint64_t max_context_tokens = 200000;
  std::shared_ptr<memory::AgentMemory> memory;
  bool continuation_enabled = true;
  std::uint32_t max_continuation_turns = 3;
  // Present: picks the tools offered to the model for each call.
  std::optional<tool_search::ToolIndex> tool_index;

  // The defaults above; builds the built-in skill registry.
  AgentConfig();
  AgentConfig clone() const { return *this; }
};

// The outcome of one tool run: the tool's result, or an error message.
struct ToolError {
  std::string message;
};
using ToolOutcome = std::variant<tools::ToolResult, ToolError>;

// What the model is told about one call.
struct ToolTuple {
  std::string output;
  std::int32_t exit_code = 0;
  bool is_error = false;
  std::optional<Value> metadata;
  std::vector<llm::Attachment> images;
};

using EventSender = platform::Sender<AgentEvent>;
using OptEventSender = std::optional<EventSender>;

// Bound to one prompt (or one child run); dropped when the run ends.
class AgentLoop {
 public:
  static constexpr std::size_t TOOL_STREAM_CAPACITY = 64;
  static constexpr std::size_t RECENT_TOOLS_LIMIT = 8;

  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  tools::ToolContext tool_context;
  AgentConfig config;
  task::SharedProgressTracker progress_tracker;
  std::shared_ptr<task::TaskManager> task_manager;

  AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
            tools::ToolContext tool_context, AgentConfig config);

  AgentLoop& with_progress_tracker(task::SharedProgressTracker tracker);
  AgentLoop& with_task_manager(std::shared_ptr<task::TaskManager> manager);

  // ---- run entry ----
  // Every run throws zuv::Error when it fails: the turn limit, the model's
  // circuit breaker, cancellation and repeated malformed tool arguments.
  // Refused or failed tool calls never fail a run.

  // A run without session id and without a cancellation token from outside.
  AgentResult execute(const std::vector<llm::Message>& history, const std::string& prompt,
                      OptEventSender event_tx = std::nullopt);
  // The full run: task record, start and end logs, run-level hooks.
  AgentResult execute_with_session(const std::vector<llm::Message>& history, const std::string& prompt,
                                   const std::optional<std::string>& session_id, OptEventSender event_tx,
                                   std::optional<platform::CancellationToken> cancel = std::nullopt);
  // The turn cycle on a whole message list whose last entry is the new user
  // message; no task record, no run-level hooks.
  AgentResult execute_from_messages(std::vector<llm::Message> messages, const std::optional<std::string>& session_id,
                                    OptEventSender event_tx,
                                    std::optional<platform::CancellationToken> cancel = std::nullopt);

  // ---- planning ----
  // Whether the run plans first: planning_mode, then keyword style detection
  // and, for prompts no keyword classifies, one intent classifier call, which
  // `cancel` ends.
  bool decide_planning(const std::string& prompt, const platform::CancellationToken* cancel = nullptr);
  // Goal (with goal_tracking), plan, plan execution and achievement check.
  // `cancel` reaches the planner calls and the steps, which run under child
  // tokens of it. Throws what execute_plan throws, and "Operation cancelled
  // by user" when `cancel` fired during a planner call.
  AgentResult execute_with_planning(const std::vector<llm::Message>& history, const std::string& prompt,
                                    OptEventSender event_tx, const platform::CancellationToken& cancel);
  // Runs the steps in dependency order, steps ready together side by side in
  // child loops. Failing steps and deadlocks end the plan quietly, except
  // that it throws the last step error when no step completed and one
  // failed, and "Operation cancelled by user" once `cancel` fired.
  AgentResult execute_plan(const std::vector<llm::Message>& history, const planning::ExecutionPlan& plan,
                           OptEventSender event_tx, const platform::CancellationToken& cancel);
  // The planner calls; a failing call (a cancelled one too) or an
  // unreadable answer gives the fallback with a warning. None throws.
  planning::AgentGoal extract_goal(const std::string& prompt, const platform::CancellationToken* cancel = nullptr);
  planning::ExecutionPlan plan(const std::string& prompt, const platform::CancellationToken* cancel = nullptr);
  bool check_goal_achievement(const planning::AgentGoal& goal, const std::string& state,
                              const platform::CancellationToken* cancel = nullptr);

  // ---- turn cycle ----
  AgentResult execute_loop(const std::vector<llm::Message>& history, const std::string& prompt,
                           const std::optional<std::string>& session_id, OptEventSender event_tx,
                           const platform::CancellationToken& cancel, bool emit_end);
  AgentResult execute_loop_inner(const std::vector<llm::Message>& history, const std::string& text_to_add,
                                 const std::string& prompt, const std::optional<std::string>& session_id,
                                 OptEventSender event_tx, const platform::CancellationToken& cancel, bool emit_end);

  // Whether an answer without tool calls looks unfinished.
  static bool looks_incomplete(std::string_view text);

  // ---- tool calls ----
  static bool is_parallel_safe_write(std::string_view tool_name);
  static std::optional<std::string> extract_write_path(const Value& args);

  // Runs one call; records a task around it when the loop has a task manager.
  ToolOutcome execute_tool_queued_or_direct(const std::string& tool_name, const Value& args,
                                            const tools::ToolContext& ctx);
  ToolOutcome execute_tool_queued_or_direct_inner(const std::string& tool_name, const Value& args,
                                                  const tools::ToolContext& ctx);
  // Direct execution under tool_timeout_ms; at the deadline the call's
  // cancellation is triggered and it is abandoned.
  ToolOutcome execute_tool_timed(const std::string& tool_name, const Value& args, const tools::ToolContext& ctx);
  // A copy of tool_context; with an event sender its live output reaches the
  // run as tool_output_delta events through a forwarder task.
  tools::ToolContext streaming_tool_context(const OptEventSender& event_tx, const std::string& tool_id,
                                            const std::string& tool_name) const;
  static ToolTuple tool_result_to_tuple(ToolOutcome outcome);
  // Records the call in the progress tracker when its lock is free.
  void track_tool_result(const std::string& tool_name, const Value& args, std::int32_t exit_code) const;
  // The compact, white-space-collapsed argument text of a progress record.
  static std::string summarize_args(const Value& args);

  // ---- system prompt ----
  std::string system_prompt() const;
  std::string build_augmented_system_prompt(const std::vector<context::ContextResult>& context_results) const;

  // ---- background hooks ----
  void fire_post_tool_use(const std::string& session_id, const std::string& tool_name, const Value& args,
                          const std::string& output, bool success, std::uint64_t duration_ms) const;
  void fire_post_response(const std::string& session_id, const std::string& response_text,
                          std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                          std::uint64_t duration_ms) const;
  void fire_on_error(const std::string& session_id, hooks::ErrorType error_type, const std::string& error_message,
                     Value context) const;

 private:
  struct RunState;
  struct CallGate;

  llm::LlmResponse call_model(RunState& run, std::uint64_t turn);
  // `delivered` is set once the attempt handed a delta to the listener.
  llm::LlmResponse attempt_model(RunState& run, bool& delivered);
  std::vector<llm::ToolDefinition> offered_tools(const RunState& run) const;
  void handle_tool_calls(RunState& run, const std::vector<llm::ToolCall>& calls);
  bool try_parallel_batch(RunState& run, const std::vector<llm::ToolCall>& calls);
  void handle_one_call(RunState& run, const llm::ToolCall& call);
  ToolTuple execute_call(RunState& run, const llm::ToolCall& call);
  void finish_call(RunState& run, const llm::ToolCall& call, ToolTuple outcome,
                   platform::Clock::time_point started);
  std::optional<std::string> skill_gate(const llm::ToolCall& call) const;
  void send(const RunState& run, AgentEvent event) const;

  // Run context: memories and context results into run.system_prompt; the
  // compaction after a model answer; the providers' end-of-turn notification.
  void prepare_system_prompt(RunState& run);
  std::string recall_memory(RunState& run);
  std::vector<context::ContextResult> resolve_context(RunState& run, bool& resolved);
  void auto_compact(RunState& run, const llm::TokenUsage& usage);
  void notify_turn_complete(const RunState& run, const std::string& answer) const;
};

}  // namespace zuv::agent
