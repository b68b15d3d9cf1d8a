// The "run_team" tool: a fresh three-member team per call, each member a
// child run of the session's TaskExecutor.
#include "subagent/internal/run_team_tool.hpp"
#include "platform/await.hpp"

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/error.hpp"
#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::subagent {

namespace {

using tools::builtin::property;

// Runs a goal through a team built for that single call and returns the outcome as text.
// RunTeamTool::execute reads the arguments, creates a team with a lead, a worker and a reviewer,
// and binds a MemberExecutor to each before the runner starts. The runner then sends prompts to
// the members, and each prompt becomes a child run of the shared TaskExecutor. When the runner
// finishes, team_report turns its result into the tool's output.
Value agent_property(const char* description) {
  Value p = property("string", description);
  p["default"] = "general";
  return p;
}

}  // namespace

// The unnamed pointer only selects the overload. The agent types and max_steps may be left out of
// an object, which keeps the defaults of RunTeamParams, but the array form needs all five
// elements.
const json::Schema<RunTeamParams>& json_schema(const RunTeamParams*) {
  static const auto s = json::Record<RunTeamParams>("RunTeamParams")
                            .field("goal", &RunTeamParams::goal, json::required)
                            .field("lead_agent", &RunTeamParams::lead_agent, json::seq_required)
                            .field("worker_agent", &RunTeamParams::worker_agent, json::seq_required)
                            .field("reviewer_agent", &RunTeamParams::reviewer_agent, json::seq_required)
                            .field("max_steps", &RunTeamParams::max_steps, json::seq_required);
  return s;
}

RunTeamParams read_run_team_params(const Value& arguments) { return json::from_value<RunTeamParams>(arguments); }

// The "general" defaults advertised here repeat the initialisers of RunTeamParams, which are what
// actually apply, so change both together.
Value run_team_params_schema() {
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"goal", property("string",
                          "Required. Goal for the team to accomplish. The Lead decomposes it into tasks, Workers "
                          "execute them, and the Reviewer approves results.")},
        {"lead_agent", agent_property("Optional. Agent type for the Lead member. Default: general.")},
        {"worker_agent", agent_property("Optional. Agent type for the Worker member. Default: general.")},
        {"reviewer_agent", agent_property("Optional. Agent type for the Reviewer member. Default: general.")},
        {"max_steps", property("integer", "Optional. Maximum steps per team member agent.")}}},
      {"required", Value::array({"goal"})},
      {"examples", Value::array({Value{{"goal", "Fix the failing integration test and explain the root cause."},
                                       {"lead_agent", "general"},
                                       {"worker_agent", "explore"},
                                       {"reviewer_agent", "general"},
                                       {"max_steps", 6}}})}};
}

// Only reads the members and passes copies on, so one executor can serve many prompts. Nothing
// carries over between them: each child gets a new task id and session, so a prompt must hold all
// the context it needs.
platform::Async<std::string> MemberExecutor::execute(std::string prompt) {
  TaskParams params;
  params.agent = agent_type_;
  params.description = "team-member";
  params.prompt = std::move(prompt);
  // Limits each child run, not the whole team: with 6, every prompt may use up to 6 tool rounds.
  // When unset, the agent definition's own limit applies, then the task executor's default.
  params.max_steps = max_steps_;
  // Gives the child a checker that allows by default; the guard built from the definition's rules
  // and the parent's is still installed on its tools.
  params.permissive = true;
  try {
    TaskResult result = co_await executor_->execute(std::move(params), agent_event_tx_, cancel_);
    // The success flag is dropped here. A child that failed while running comes back as ordinary
    // text starting "Task failed:", so the team sees that as the member's answer.
    co_return std::move(result.output);
  } catch (const std::exception& e) {
    // Reached for errors thrown before the child's loop starts, such as an agent type the registry
    // does not know.
    throw CodeError::internal(error_message(e));
  }
}

// Two done tasks, one rejected and three rounds open with "Done: 2, Rejected: 1, Rounds: 3". Done
// tasks come first, with "(no result)" where none was stored; rejected ones show only their
// description.
std::string team_report(const agent_teams::TeamRunResult& result) {
  std::string out = fmt::format("Team run complete. Done: {}, Rejected: {}, Rounds: {}\n\n", result.done_tasks.size(),
                                result.rejected_tasks.size(), result.rounds);
  for (const auto& t : result.done_tasks)
    out += fmt::format("[DONE] {}\n  Result: {}\n\n", t.description, t.result.value_or("(no result)"));
  for (const auto& t : result.rejected_tasks) out += fmt::format("[REJECTED] {}\n\n", t.description);
  return out;
}

std::string RunTeamTool::description() const {
  return "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes the goal into tasks, "
         "Workers execute them concurrently, and the Reviewer approves or rejects results (with rejected tasks "
         "retried). Use when: the goal has an unknown number of subtasks, results need quality verification, or "
         "tasks may need retry with feedback.";
}

platform::Async<tools::ToolOutput> RunTeamTool::execute(const Value& arguments, const tools::ToolContext& context) const {
  RunTeamParams params;
  try {
    // Parsed before any team exists, so bad arguments start no child run.
    params = read_run_team_params(arguments);
  } catch (const std::exception& e) {
    throw Error::wrap("Invalid run_team parameters", e);
  }
  // A fresh id per call keeps the teams of separate calls apart.
  agent_teams::AgentTeam team(fmt::format("team-{}", platform::uuid_v4()), agent_teams::TeamConfig{});
  team.add_member("lead", agent_teams::TeamRole::Lead);
  team.add_member("worker", agent_teams::TeamRole::Worker);
  team.add_member("reviewer", agent_teams::TeamRole::Reviewer);
  // The team is moved into the runner, so all members must have been added by now.
  agent_teams::TeamRunner runner(std::move(team));
  // The ids must match those given to add_member. The pointers refer to params, a local that lives
  // until the coroutine ends.
  const std::pair<const char*, const std::string*> members[] = {
      {"lead", &params.lead_agent}, {"worker", &params.worker_agent}, {"reviewer", &params.reviewer_agent}};
  for (const auto& [id, agent_type] : members) {
    try {
      // The agent type is stored without a lookup, so an unknown name shows up only when that
      // member gets its first prompt.
      runner.bind_session(id, std::make_shared<MemberExecutor>(executor_, *agent_type, params.max_steps,
                                                               context.agent_event_tx, context.cancel));
    } catch (const std::exception& e) {
      throw Error::wrap(fmt::format("Failed to bind {} session", id), e);
    }
  }
  // A local, not a conditional's temporary inside the co_await: GCC 12 does
  // not keep such a temporary in the coroutine's frame.
  const platform::CancellationToken cancel = context.cancel ? *context.cancel : platform::CancellationToken();
  agent_teams::TeamRunResult result;
  try {
    result = co_await runner.run_until_done(params.goal, cancel);
  } catch (const std::exception& e) {
    throw Error::wrap("Team run failed", e);
  }
  // A finished run counts as a successful call even when tasks were rejected; the report text
  // tells the caller which ones.
  co_return tools::ToolOutput::ok(team_report(result));
}

}  // namespace zuv::subagent
