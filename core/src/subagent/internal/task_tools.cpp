// The "task" and "parallel_task" tools: descriptions, schemas, argument
// reading and the texts they answer with.
#include "subagent/internal/task_tools.hpp"
#include "platform/await.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime.hpp"
#include "subagent/internal/run_team_tool.hpp"
#include "subagent/internal/task_executor.hpp"
#include "subagent/subagent.hpp"
#include "tools/builtin/args.hpp"
#include "tools/registry.hpp"

namespace zuv::subagent {

namespace {

using tools::builtin::property;

// Shared by the descriptions of both tools below. The text is fixed and not drawn from the
// registry, so a change to these three built-ins has to be repeated here. The hidden built-ins,
// title and summary, are not mentioned.
constexpr const char* kAgentsNote =
    "Built-in agents: explore (read-only codebase search), general (full access multi-step), plan (read-only "
    "planning). Custom agents from agent_dirs are also available.";

// The arguments are an object around the list, because a tool call passes named fields. Each
// element has the same type as the argument of a single task.
struct ParallelTaskParams {
  std::vector<TaskParams> tasks;
};

// The schema is built on the first call and kept for the life of the program, so the reference
// handed out stays valid.
const json::Schema<ParallelTaskParams>& json_schema(const ParallelTaskParams*) {
  static const auto s =
      json::Record<ParallelTaskParams>("ParallelTaskParams").field("tasks", &ParallelTaskParams::tasks, json::required);
  return s;
}

// Turns whatever the reader throws into one zuv::Error whose message is `what`, with the reader's
// own error as its cause. The model's arguments go through here before a child is started, so a
// malformed call starts nothing.
template <class T>
T read_params(const Value& arguments, const char* what) {
  try {
    return json::from_value<T>(arguments);
  } catch (const std::exception& e) {
    throw Error::wrap(what, e);
  }
}

}  // namespace

// The two defaults repeat the initialisers of TaskParams, both false, and have to change together
// with them. They are added to finished properties because property() takes only a type and a
// description. max_steps names no default, since its absence is a state of its own (nullopt).
Value task_params_schema() {
  Value background = property("boolean", "Optional. Run the task in the background. Default: false.");
  background["default"] = false;
  Value permissive = property("boolean", "Optional. Allow tool execution without confirmation. Default: false.");
  permissive["default"] = false;
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"agent", property("string",
                           "Required. Canonical agent type to use (for example: explore, general, plan). Always "
                           "provide this exact field name: 'agent'.")},
        {"description", property("string",
                                 "Required. Short task label for display and tracking. Always provide this exact "
                                 "field name: 'description'.")},
        {"prompt", property("string",
                            "Required. Detailed instruction for the delegated subagent. Always provide this exact "
                            "field name: 'prompt'.")},
        {"background", std::move(background)},
        {"max_steps", property("integer", "Optional. Maximum number of steps for this task.")},
        {"permissive", std::move(permissive)}}},
      {"required", Value::array({"agent", "description", "prompt"})},
      {"examples",
       Value::array({Value{{"agent", "explore"},
                           {"description", "Find Python files"},
                           {"prompt", "Search the workspace for Python source files and summarize the layout."}},
                     Value{{"agent", "general"},
                           {"description", "Investigate test failure"},
                           {"prompt", "Inspect the failing tests and explain the root cause."},
                           {"max_steps", 6},
                           {"permissive", true}}})}};
}

// Offers less per task than task_params_schema: no background, max_steps or permissive. The whole
// batch is waited for in any case.
Value parallel_task_params_schema() {
  Value item{{"type", "object"},
             {"additionalProperties", false},
             {"required", Value::array({"agent", "description", "prompt"})},
             {"properties",
              {{"agent", property("string", "Required. Canonical agent type for this task.")},
               {"description", property("string", "Required. Short task label for display and tracking.")},
               {"prompt", property("string", "Required. Detailed instruction for the delegated subagent.")}}}};
  // minItems only tells the model what is expected; ParallelTaskTool::execute checks for an empty
  // list itself.
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"tasks",
         {{"type", "array"},
          {"description",
           "List of tasks to execute in parallel. Each task runs as an independent subagent concurrently."},
          {"items", std::move(item)},
          {"minItems", 1}}}}},
      {"required", Value::array({"tasks"})},
      {"examples",
       Value::array({Value{{"tasks", Value::array({Value{{"agent", "explore"},
                                                         {"description", "Find Python files"},
                                                         {"prompt", "List all Python source files under src/."}},
                                                   Value{{"agent", "explore"},
                                                         {"description", "Find tests"},
                                                         {"prompt", "List test files and summarize their purpose."}}})}}})}};
}

std::string TaskTool::description() const {
  return fmt::format("Delegate a task to a specialized subagent. {}", kAgentsNote);
}

// Reads the arguments into an object of its own first, then takes one of two paths: a detached run
// answered with its id, or a run awaited to its end and answered with the child's output.
platform::Async<tools::ToolOutput> TaskTool::execute(const Value& arguments, const tools::ToolContext& context) const {
  auto params = read_params<TaskParams>(arguments, "Invalid task parameters");
  // context.cancel is not handed on here, so cancelling this call does not reach the detached
  // child. The output holds only the id, which the child's events carry too; an unknown agent type
  // still throws at this point.
  if (params.background) {
    std::string id = TaskExecutor::execute_background(executor_, params, context.agent_event_tx);
    co_return tools::ToolOutput::ok(fmt::format("Task started in background. Task ID: {}", id));
  }
  // The foreground child gets the call's token, so cancelling the call cancels the child as well.
  // params is moved away and must not be read afterwards.
  TaskResult result = co_await executor_->execute(std::move(params), context.agent_event_tx, context.cancel);
  // Only the text and the success flag reach the model; session_id, agent and task_id are dropped.
  // A child that failed gives "Task failed: ..." as content with success false, not an exception.
  tools::ToolOutput out;
  out.content = std::move(result.output);
  out.success = result.success;
  co_return out;
}

std::string ParallelTaskTool::description() const {
  return fmt::format(
      "Execute multiple subagent tasks in parallel. All tasks run concurrently and results are returned when "
      "all complete. {}",
      kAgentsNote);
}

// An empty list is a failed output, while malformed arguments throw. Everything else ends in one
// report, once the last child has finished.
platform::Async<tools::ToolOutput> ParallelTaskTool::execute(const Value& arguments, const tools::ToolContext& context) const {
  auto params = read_params<ParallelTaskParams>(arguments, "Invalid parallel task parameters");
  if (params.tasks.empty()) co_return tools::ToolOutput::error("No tasks provided");
  // Taken before the list is moved into execute_parallel, which leaves params.tasks empty.
  const std::size_t count = params.tasks.size();
  auto results =
      co_await TaskExecutor::execute_parallel(executor_, std::move(params.tasks), context.agent_event_tx, context.cancel);
  std::string content = fmt::format("Executed {} tasks in parallel:\n\n", count);
  // The number is the place in results, not a task id. Results of runs that died come last, so if
  // the second of three tasks dies, the third one is shown as "Task 2".
  for (std::size_t i = 0; i < results.size(); ++i) {
    const TaskResult& r = results[i];
    // A first task that succeeded is headed "--- Task 1 (explore) [OK] ---", with its output on
    // the lines below.
    content += fmt::format("--- Task {} ({}) {} ---\n{}\n\n", i + 1, r.agent, r.success ? "[OK]" : "[ERR]", r.output);
  }
  // Successful even when every task failed; the [OK] and [ERR] marks are the only sign of how each
  // one went.
  co_return tools::ToolOutput::ok(std::move(content));
}

// The tools own the executor jointly, so it lives as long as one of them does. search_config is
// read from the context once, here, so a pointer put there later does not reach the children.
void register_task_with_mcp(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                            std::shared_ptr<AgentRegistry> agents, std::string workspace,
                            std::shared_ptr<mcp::McpManager> mcp_manager,
                            std::shared_ptr<const permissions::PermissionChecker> parent_guard) {
  auto executor = std::make_shared<const TaskExecutor>(std::move(agents), std::move(llm_client), std::move(workspace),
                                                       std::move(mcp_manager), std::move(parent_guard),
                                                       registry.context().search_config);
  registry.register_tool(std::make_shared<TaskTool>(executor));
  registry.register_tool(std::make_shared<ParallelTaskTool>(executor));
  registry.register_tool(std::make_shared<RunTeamTool>(executor));
}

}  // namespace zuv::subagent
