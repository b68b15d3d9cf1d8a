#pragma once
// The tool "run_team": hands a goal to a fresh team of a lead, one worker and
// a reviewer, each member call being a child run of the session's
// TaskExecutor, and reports the outcome as text.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "subagent/internal/task_executor.hpp"
#include "team/runner.hpp"
#include "tools/tools.hpp"

namespace zuv::subagent {

struct RunTeamParams {
  std::string goal;
  std::string lead_agent = "general";
  std::string worker_agent = "general";
  std::string reviewer_agent = "general";
  std::optional<std::size_t> max_steps;
};
// Object or 5-element array form; "missing field `goal`", "invalid length {},
// expected struct RunTeamParams with 5 elements", "invalid length {},
// expected fewer elements in array", "invalid type: null, expected a string".
const json::Schema<RunTeamParams>& json_schema(const RunTeamParams*);
// Reads the arguments; throws the reader's zuv::Error.
RunTeamParams read_run_team_params(const Value& arguments);

// One team member: every prompt is a fresh permissive child run
// ("team-member") of the member's agent type; the child's answer is the
// member's, also when the child failed. Cancelling `cancel` cancels the
// member's runs.
class MemberExecutor final : public agent_teams::AgentExecutor {
 public:
  MemberExecutor(std::shared_ptr<const TaskExecutor> executor, std::string agent_type,
                 std::optional<std::size_t> max_steps, std::optional<tools::AgentEventSender> agent_event_tx,
                 std::optional<platform::CancellationToken> cancel = std::nullopt)
      : executor_(std::move(executor)),
        agent_type_(std::move(agent_type)),
        max_steps_(max_steps),
        agent_event_tx_(std::move(agent_event_tx)),
        cancel_(std::move(cancel)) {}
  // Throws CodeError (Internal) with the executor's error message.
  platform::Async<std::string> execute(std::string prompt) override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
  std::string agent_type_;
  std::optional<std::size_t> max_steps_;
  std::optional<tools::AgentEventSender> agent_event_tx_;
  std::optional<platform::CancellationToken> cancel_;
};

// "Team run complete. Done: {}, Rejected: {}, Rounds: {}\n\n", then a block
// per done task and per rejected task.
std::string team_report(const agent_teams::TeamRunResult& result);

Value run_team_params_schema();

class RunTeamTool final : public tools::Tool {
 public:
  explicit RunTeamTool(std::shared_ptr<const TaskExecutor> executor) : executor_(std::move(executor)) {}
  std::string name() const override { return "run_team"; }
  std::string description() const override;
  Value parameters() const override { return run_team_params_schema(); }
  // Throws zuv::Error "Invalid run_team parameters", "Failed to bind {lead |
  // worker | reviewer} session" or "Team run failed", each with its cause.
  platform::Async<tools::ToolOutput> execute(const Value& arguments, const tools::ToolContext& context) const override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

}  // namespace zuv::subagent
