#pragma once
// The agent loop: the configuration that shapes a run, the parts the runs of
// one owner share (configuration, tool executor, tool context, trackers,
// lanes), and a loop: those parts with the model client and the tools of one
// run, and its run entry. Each run keeps its own state in one record
// (agent/run_state.hpp). The rest of a run lives in this folder: the turn
// cycle (agent_loop.cpp, agent_run_entry.cpp), the tool pipeline (agent/tool_pipeline.hpp),
// the planned run (agent/planned_run.hpp), the run context
// (agent/internal/run_context.hpp) and the system prompt (agent/system_prompt.hpp).
// Nothing outside the folder reaches past the run entry.
//
// Module agent: the agent loop: turns, tool pipeline, planned runs, run events and the system
// prompt.
// May use: lane, agent_memory, base, conversation, hooks, llm, planning, prompts, queue, security,
// skills, task, tools, platform and common.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_lanes.hpp"
#include "agent/event.hpp"
#include "hooks/hooks.hpp"
#include "llm/llm.hpp"
#include "planning/planning.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "prompts/prompts.hpp"
#include "task/task.hpp"
#include "tools/tool_search.hpp"
#include "tools/tools.hpp"

namespace zuv::hitl {
class ConfirmationProvider;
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
namespace zuv::tools {
class ToolExecutor;
}

namespace zuv::agent {

// Everything that shapes a run apart from the conversation. Copies are
// independent: lists and the prompt slots are copied, collaborators shared
// (and so is the tool list, which cannot change: assigning one replaces it).
struct AgentConfig {
  prompts::SystemPromptSlots prompt_slots;
  llm::ToolList tools;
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

using EventSender = platform::Sender<AgentEvent>;
using OptEventSender = std::optional<EventSender>;

// Hands the events on to `tx` as a run hands on its own: a listener without
// room makes the caller wait, not its thread; a receiver that is gone loses them.
platform::Async<void> hand_on(const EventSender& tx, std::vector<AgentEvent> events);

struct RunState;
class PlanRun;

// What the runs of one owner share, built once: a session builds it when it
// is made and hands it to the loop of every run. Copied into every child loop
// of a plan.
struct LoopParts {
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  tools::ToolContext tool_context;
  // Never null.
  std::shared_ptr<const AgentConfig> config;
  task::SharedProgressTracker progress_tracker;
  std::shared_ptr<task::TaskManager> task_manager;
  // Present: tool calls run on the session's lanes, and a top-level run with
  // a listener relays the session's event broadcast to it.
  std::shared_ptr<CommandLanes> command_queue;
};

// How much of a run the loop carries out.
enum class RunScope {
  // The planning decision, task record, start and end logs and run-level
  // hooks around the turn cycle or the planned run.
  Full,
  // The turn cycle on `history` whose last entry is the new user message
  // (`prompt` is ignored); the start and end logs, no task record, no
  // run-level hooks.
  FromHistory,
  // The planned run alone: goal, plan, its steps, achievement check.
  Planned,
  // The steps of `plan` alone.
  Plan,
  // The turn cycle alone on `history` plus the prompt as new user message.
  Turns,
};

class EventRelay;

// One run of a loop.
// Every member has a default, so a request names only what it sets.
struct RunRequest {
  llm::History history{};
  std::string prompt{};
  std::optional<std::string> session_id{};
  OptEventSender event_tx{};
  platform::CancellationToken cancel{};
  RunScope scope = RunScope::Full;
  // The plan a RunScope::Plan run carries out; empty without one.
  planning::ExecutionPlan plan{};
};

// Bound to one prompt (or one child run); dropped when the run ends.
class AgentLoop {
 public:
  // A loop offering the config's tools.
  AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
            tools::ToolContext tool_context, AgentConfig config);
  // A loop on a configuration shared with others; `config` must not be null.
  AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
            tools::ToolContext tool_context, std::shared_ptr<const AgentConfig> config);
  // A loop on parts shared with others, offering `tools`.
  AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<const LoopParts> parts, llm::ToolList tools);

  // Each gives the loop parts of its own.
  AgentLoop& with_progress_tracker(task::SharedProgressTracker tracker);
  AgentLoop& with_task_manager(std::shared_ptr<task::TaskManager> manager);
  AgentLoop& with_command_queue(std::shared_ptr<CommandLanes> queue);
  // Nobody reads the run's events beyond their record (the tools in flight),
  // so neither the session's broadcast nor live tool output is relayed to them.
  AgentLoop& with_unwatched_events();

  const LoopParts& parts() const { return *parts_; }
  const std::shared_ptr<llm::LlmClient>& llm_client() const { return llm_client_; }
  // The tools offered to the model (before the config's tool index picks).
  const llm::ToolList& tools() const { return tools_; }
  bool events_watched() const { return events_watched_; }

  // ---- the run entry ----
  // Every run throws zuv::Error when it fails: the turn limit, the model's
  // circuit breaker, cancellation and repeated malformed tool
  // arguments. Refused or failed tool calls never fail a run. On a worker
  // the run holds no thread while it waits on its model, and what blocks
  // (hooks, tools, providers, planning) runs on the blocking pool. The loop
  // must outlive the await.
  platform::Async<AgentResult> run(RunRequest request);

 private:
  // The full run: the planning decision, task record, start and end logs,
  // run-level hooks around the turn cycle or the planned run.
  platform::Async<AgentResult> run_full(RunRequest request);
  // The turn cycle on a whole message list whose last entry is the new user
  // message; no task record, no run-level hooks.
  platform::Async<AgentResult> run_from_history(RunRequest request);
  // The planned run (planned_run.cpp): goal (with goal_tracking), plan, plan
  // execution and achievement check. Throws what execute_plan throws, and
  // "Operation cancelled by user" when `cancel` fired during a planner call.
  platform::Async<AgentResult> execute_with_planning(llm::History history, std::string prompt, OptEventSender event_tx,
                                                     platform::CancellationToken cancel, EventRelay* relay);
  // Runs a plan's steps in dependency order (planned_run.cpp), steps ready
  // together side by side in child loops. Failing steps and deadlocks end the
  // plan quietly, except that it throws the last step error when no step
  // completed and one failed, and a Cancelled error once `cancel` fired.
  platform::Async<AgentResult> execute_plan(llm::History history, planning::ExecutionPlan plan, OptEventSender event_tx,
                                            platform::CancellationToken cancel);
  // How a turn cycle ends: with the run's end event, or without it (a plan's
  // step). A top-level run's relay is ended before that event, so what the
  // session's broadcast held by then comes first.
  struct TurnsEnd {
    bool emit_end = false;
    EventRelay* relay = nullptr;
  };
  // The turn cycle. `text_to_add`, when not empty, becomes the new user message.
  platform::Async<AgentResult> run_turns(llm::History history, std::string text_to_add, std::string prompt,
                                         std::optional<std::string> session_id, OptEventSender event_tx,
                                         platform::CancellationToken cancel, TurnsEnd end);
  // The cycle itself on a run set up by run_turns.
  platform::Async<AgentResult> turns(RunState& run, const std::string& text_to_add, TurnsEnd end);
  template <class Change>
  AgentLoop& change_parts(Change change);
  // The steps of a plan run the turn cycle, some in child loops (planned_run.cpp).
  friend class PlanRun;

  std::shared_ptr<const LoopParts> parts_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  llm::ToolList tools_;
  bool events_watched_ = true;
};

}  // namespace zuv::agent
