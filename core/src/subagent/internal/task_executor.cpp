// The task executor: child loops for delegated tasks, the relay of their
// events, and the background and parallel forms.
#include "subagent/internal/task_executor.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "base/base.hpp"
#include "mcp/mcp.hpp"
#include "security/security.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"
#include "platform/log.hpp"
#include "platform/await.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"
#include "tools/mcp_tool.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::subagent {

namespace log = platform::log;

namespace {

constexpr std::string_view kExecutorLog = "zuv::subagent";
constexpr std::size_t kDefaultMaxSteps = 20;

// Blocks a call when any of its parts answers deny; every other answer lets
// the call through (a guard grants nothing).
class DenyGuard final : public permissions::PermissionChecker {
 public:
  explicit DenyGuard(std::vector<std::shared_ptr<const permissions::PermissionChecker>> parts)
      : parts_(std::move(parts)) {}
  permissions::PermissionDecision check(std::string_view tool_name, const Value& arguments,
                                        const std::filesystem::path& workspace) const override {
    for (const auto& part : parts_)
      if (part->check(tool_name, arguments, workspace) == permissions::PermissionDecision::Deny)
        return permissions::PermissionDecision::Deny;
    return permissions::PermissionDecision::Ask;
  }

 private:
  std::vector<std::shared_ptr<const permissions::PermissionChecker>> parts_;
};

// The definition's policy when it has deny or allow rules, and the parent's
// deny rules: a rule policy contributes only its deny rules (its default
// decision would otherwise refuse everything unmatched), any other checker
// its deny answers.
std::shared_ptr<const permissions::PermissionChecker> child_guard(
    const permissions::PermissionPolicy& own, const std::shared_ptr<const permissions::PermissionChecker>& parent) {
  std::vector<std::shared_ptr<const permissions::PermissionChecker>> parts;
  if (!own.deny.empty() || !own.allow.empty()) parts.push_back(std::make_shared<const permissions::PermissionPolicy>(own));
  if (parent) {
    if (const auto* policy = dynamic_cast<const permissions::PermissionPolicy*>(parent.get())) {
      if (policy->enabled && !policy->deny.empty()) {
        permissions::PermissionPolicy denies;
        denies.deny = policy->deny;
        parts.push_back(std::make_shared<const permissions::PermissionPolicy>(std::move(denies)));
      }
    } else {
      parts.push_back(parent);
    }
  }
  if (parts.empty()) return nullptr;
  if (parts.size() == 1) return parts.front();
  return std::make_shared<const DenyGuard>(std::move(parts));
}

// How soon a notice is tried again while the listener has no room: the run's
// channel tells no one when it has room.
constexpr auto kPublishRetry = std::chrono::milliseconds(1);

// A publish without subscribers is dropped; who listens is the session's
// concern. While the listener has no room the notice waits, holding no
// thread: the thread that reads the run's events may be the one running it.
platform::Async<void> publish(const std::optional<tools::AgentEventSender>& events, agent::AgentEvent event,
                              const std::optional<platform::CancellationToken>& cancel) {
  if (!events) co_return;
  tools::AgentEventPtr notice = std::make_shared<const agent::AgentEvent>(std::move(event));
  while (!events->try_send(notice))
    if (!co_await platform::sleep_async(kPublishRetry, cancel ? &*cancel : nullptr)) co_return;
}

TaskResult failed(const TaskParams& params, std::string output) {
  return TaskResult{std::move(output), "", params.agent, new_task_id(), false};
}

}  // namespace

std::string new_task_id() { return "task-" + platform::uuid_v4(); }

const json::Schema<TaskParams>& json_schema(const TaskParams*) {
  static const auto s = json::Record<TaskParams>("TaskParams")
                            .field("agent", &TaskParams::agent, json::required)
                            .field("description", &TaskParams::description, json::required)
                            .field("prompt", &TaskParams::prompt, json::required)
                            .field("background", &TaskParams::background)
                            .field("max_steps", &TaskParams::max_steps, json::seq_required)
                            .field("permissive", &TaskParams::permissive);
  return s;
}

TaskExecutor::TaskExecutor(std::shared_ptr<AgentRegistry> registry, std::shared_ptr<llm::LlmClient> llm_client,
                           std::string workspace, std::shared_ptr<mcp::McpManager> mcp_manager,
                           std::shared_ptr<const permissions::PermissionChecker> parent_guard,
                           std::shared_ptr<const config::SearchConfig> search_config)
    : registry_(std::move(registry)),
      llm_client_(std::move(llm_client)),
      workspace_(std::move(workspace)),
      mcp_manager_(std::move(mcp_manager)),
      parent_guard_(std::move(parent_guard)),
      search_config_(std::move(search_config)) {}

AgentDefinition TaskExecutor::lookup(const std::string& agent) const {
  auto definition = registry_->get(agent);
  if (!definition) throw Error(fmt::format("Unknown agent type: '{}'", agent));
  return std::move(*definition);
}

platform::Async<TaskResult> TaskExecutor::execute(TaskParams params, std::optional<tools::AgentEventSender> events,
                                                  std::optional<platform::CancellationToken> cancel) const {
  AgentDefinition definition = lookup(params.agent);
  co_return co_await run(std::move(params), std::move(definition), new_task_id(), std::move(events), std::move(cancel));
}

platform::Async<TaskResult> TaskExecutor::run(TaskParams params, AgentDefinition definition, std::string task_id,
                                              std::optional<tools::AgentEventSender> events,
                                              std::optional<platform::CancellationToken> cancel) const {
  const std::string child_session = "subagent-" + task_id;
  // Named: the compiler mishandles a braced temporary in a co_await.
  agent::AgentEvent start = agent::events::SubagentStart{task_id, child_session, "", params.agent, params.description};
  co_await publish(events, std::move(start), cancel);
  // Its tools and the MCP servers' cached lists are made in memory alone.
  agent::AgentLoop loop = child_loop(params, definition, child_session);

  // The child's events go on to the broadcast as it hands them on, so that
  // subagent_end follows every one of them.
  agent::OptEventSender child_tx;
  if (events)
    child_tx.emplace(platform::direct_sender<agent::AgentEvent>(
        [out = *events](agent::AgentEvent&& event, const platform::CancellationToken*) {
          out.send(std::make_shared<const agent::AgentEvent>(std::move(event)));
        },
        [out = *events](agent::AgentEvent&& event) {
          auto owned = std::make_shared<agent::AgentEvent>(std::move(event));
          tools::AgentEventPtr shared = owned;
          if (out.try_send(shared)) return true;
          event = std::move(*owned);  // left as it was
          return false;
        }));

  TaskResult result{"", child_session, params.agent, task_id, false};
  try {
    // A named request: the compiler mishandles a braced temporary in a co_await.
    agent::RunRequest request{
        .prompt = params.prompt, .event_tx = std::move(child_tx), .cancel = cancel.value_or(platform::CancellationToken())};
    agent::AgentResult answer = co_await loop.run(std::move(request));
    result.output = std::move(answer.text);
    result.success = true;
  } catch (const std::exception& e) {
    result.output = fmt::format("Task failed: {}", error_message(e));
  }
  agent::AgentEvent end = agent::events::SubagentEnd{task_id, child_session, params.agent, result.output, result.success};
  co_await publish(events, std::move(end), cancel);
  co_return result;
}

agent::AgentLoop TaskExecutor::child_loop(const TaskParams& params, const AgentDefinition& definition,
                                          const std::string& child_session) const {
  auto executor = tools::new_with_command_env_opt(workspace_, nullptr);
  if (mcp_manager_) {
    // Only the clients' cached lists: no server is contacted here.
    std::map<std::string, std::vector<mcp::McpTool>> by_server;
    for (auto& [server, tool] : mcp_manager_->get_all_tools()) by_server[server].push_back(std::move(tool));
    for (auto& [server, list] : by_server)
      for (auto& tool : mcp::create_mcp_tools(server, std::move(list), mcp_manager_))
        executor->registry()->register_tool(std::move(tool));
  }
  executor->set_guard_policy(child_guard(definition.permissions, parent_guard_));

  agent::AgentConfig config;
  config.prompt_slots.extra = definition.prompt;
  config.tools = llm::ToolList(executor->registry()->shared_definitions());
  config.max_tool_rounds = params.max_steps ? *params.max_steps
                           : definition.max_steps ? *definition.max_steps
                                                  : kDefaultMaxSteps;
  if (params.permissive) {
    permissions::PermissionPolicy allow_all;
    allow_all.default_decision = permissions::PermissionDecision::Allow;
    config.permission_checker = std::make_shared<const permissions::PermissionPolicy>(std::move(allow_all));
  }

  tools::ToolContext context(workspace_);
  context.session_id = child_session;
  context.search_config = search_config_;
  return agent::AgentLoop(llm_client_, executor, std::move(context), std::move(config));
}

std::string TaskExecutor::execute_background(std::shared_ptr<const TaskExecutor> self, const TaskParams& params,
                                             std::optional<tools::AgentEventSender> events) {
  AgentDefinition definition = self->lookup(params.agent);
  std::string task_id = new_task_id();
  auto background = [](std::shared_ptr<const TaskExecutor> self, TaskParams params, AgentDefinition definition,
                       std::string task_id, std::optional<tools::AgentEventSender> events) -> platform::Async<void> {
    try {
      co_await self->run(std::move(params), std::move(definition), task_id, std::move(events), std::nullopt);
    } catch (const std::exception& e) {
      log::error(kExecutorLog, fmt::format("Background task {} failed: {}", task_id, error_message(e)));
    }
  };
  platform::spawn(background(std::move(self), params, std::move(definition), task_id, std::move(events))).detach();
  return task_id;
}

platform::Async<std::vector<TaskResult>> TaskExecutor::execute_parallel(
    std::shared_ptr<const TaskExecutor> self, std::vector<TaskParams> tasks,
    std::optional<tools::AgentEventSender> events, std::optional<platform::CancellationToken> cancel) {
  // Each child gets a token of its own under the caller's, so that giving up
  // on the call stops every child still running. The children are
  // coroutines on the workers; each hands its outcome back with its place.
  struct Outcome {
    std::size_t index = 0;
    std::optional<TaskResult> result;
    std::string panic;  // why the run died, when result is absent
  };
  platform::CancellationToken group = cancel ? cancel->child_token() : platform::CancellationToken();
  auto child = [](std::shared_ptr<const TaskExecutor> self, TaskParams params,
                  std::optional<tools::AgentEventSender> events, platform::CancellationToken token, std::size_t index,
                  platform::Sender<Outcome> out) -> platform::Async<void> {
    Outcome outcome;
    outcome.index = index;
    try {
      std::optional<AgentDefinition> definition;
      try {
        definition.emplace(self->lookup(params.agent));
      } catch (const std::exception& e) {
        outcome.result = failed(params, fmt::format("Task failed: {}", error_message(e)));
      }
      if (definition)
        outcome.result =
            co_await self->run(params, std::move(*definition), new_task_id(), std::move(events), std::move(token));
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      outcome.panic = CodeError::from_current().detail();
    }
    out.send(std::move(outcome));
  };
  const std::size_t count = tasks.size();
  auto [done_tx, done_rx] = platform::unbounded_channel<Outcome>();
  for (std::size_t i = 0; i < count; ++i)
    platform::spawn(child(self, std::move(tasks[i]), events, group.child_token(), i, done_tx)).detach();
  std::vector<std::optional<TaskResult>> in_order(count);
  std::vector<TaskResult> panicked;
  for (std::size_t left = count; left > 0; --left) {
    platform::RecvResult<Outcome> got = co_await platform::recv_async(done_rx);
    if (!got) break;
    if (got.value->result) {
      in_order[got.value->index] = std::move(got.value->result);
      continue;
    }
    log::error(kExecutorLog, fmt::format("Parallel task panicked: {}", got.value->panic));
    panicked.push_back(
        TaskResult{fmt::format("Task panicked: {}", got.value->panic), "", "unknown", new_task_id(), false});
  }
  std::vector<TaskResult> results;
  results.reserve(count);
  for (auto& r : in_order)
    if (r) results.push_back(std::move(*r));
  for (auto& p : panicked) results.push_back(std::move(p));
  co_return results;
}

}  // namespace zuv::subagent
