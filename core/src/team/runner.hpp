#pragma once
// The team runner: binds each member of a team to an executor that answers a
// prompt, and runs a goal through the team: the lead splits it into tasks on
// the board, workers claim and execute them concurrently, the reviewer
// approves or rejects each result, and rejected tasks are worked again, in
// bounded rounds. Members are bound to sessions of an agent or to any other
// AgentExecutor. Touches the workspace only through the members' runs.
// The members that open agent sessions are defined in
// orchestrator/orchestrator_team_members.cpp, above the agent API (which this module must
// not include: the session set-up uses the team through "run_team").
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "platform/async.hpp"
#include "platform/cancel.hpp"

#include "prompts/prompts.hpp"
#include "team/team.hpp"

namespace zuv::agent_api {
class Agent;
}
namespace zuv::session {
class AgentSession;
}
namespace zuv::subagent {
class AgentRegistry;
}

namespace zuv::agent_teams {

// One member's way of answering a prompt; shared, possibly by several members
// and called from several threads at once.
class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  // The member's final answer, awaited. Throws CodeError. An executor whose
  // work blocks runs it on the blocking pool (platform::on_blocking_pool).
  virtual platform::Async<std::string> execute(std::string prompt) = 0;
  // Stops the call in progress, if any (a team run being cancelled).
  virtual void cancel() {}
};

// An executor over a session: each prompt is sent on it without a caller's
// history (the session's own history grows) and answered with the run's text;
// the send's failure is passed on unchanged.
std::shared_ptr<AgentExecutor> session_executor(std::shared_ptr<session::AgentSession> session);

// Per-member overrides of the sessions the runner opens itself.
struct TeamMemberOptions {
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::string> workspace;  // the runner's default workspace when absent
  std::optional<std::string> model;      // "provider/model"
  std::optional<prompts::SystemPromptSlots> prompt_slots;
};

// What add_lead, add_worker and add_reviewer open member sessions from.
struct DefaultAgentContext {
  std::shared_ptr<const agent_api::Agent> agent;
  std::string workspace;
  std::shared_ptr<const subagent::AgentRegistry> registry;
};

struct TeamRunResult {
  std::vector<TeamTask> done_tasks;      // posting order
  std::vector<TeamTask> rejected_tasks;  // posting order
  std::uint64_t rounds = 0;              // the reviewer's pass counts, summed
};

// The lead prompt and the review prompt of a run.
std::string lead_prompt(const std::string& goal);
std::string review_prompt(const std::string& task, const std::string& result);
// The reviewer's verdict: the earlier of "APPROVED" and "REJECTED" in the
// answer decides (exact case); an answer with neither rejects.
bool review_approves(const std::string& answer);

// The task descriptions of the lead's answer: the string elements of the
// array "tasks" of the JSON text from the first "{" to the last "}". Throws
// CodeError (Internal): "lead response contains no JSON object: {}", "lead
// response JSON object is unclosed", "failed to parse lead JSON response: {}",
// "lead JSON response missing 'tasks' array".
std::vector<std::string> parse_task_list(const std::string& text);

class TeamRunner {
 public:
  // Owns the team from now on; no executors, no default context.
  explicit TeamRunner(AgentTeam team);
  // The same with a default context for add_lead, add_worker and add_reviewer.
  static TeamRunner with_agent(AgentTeam team, std::shared_ptr<const agent_api::Agent> agent, std::string workspace,
                               std::shared_ptr<const subagent::AgentRegistry> registry);

  // Set-up. Every failure is a CodeError (Internal unless said otherwise),
  // and a failing call binds and adds nothing.
  // Replaces the member's earlier binding. Throws "member '{}' not found in team '{}'".
  void bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor);
  // Opens a session of `agent` for the definition `agent_name` in
  // `workspace`, then binds it. Throws "agent '{}' not found in registry",
  // the session set-up's own error, then bind_session's. The runner, the
  // agent and the registry must outlive the await.
  platform::Async<void> bind_agent(std::string member_id, const agent_api::Agent& agent, std::string workspace,
                                   std::string agent_name, const subagent::AgentRegistry& registry);
  // Open a session from the default context and add it as "lead" (lead),
  // "worker-{n}" (worker; the counter goes up first, also for a failing call)
  // or "reviewer" (reviewer), replacing an earlier member of that id. Throw
  // "no default agent context; use TeamRunner::with_agent", "agent '{}' not
  // found in registry" or the session set-up's error. The runner must
  // outlive the await.
  platform::Async<void> add_lead(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);
  platform::Async<void> add_worker(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);
  platform::Async<void> add_reviewer(std::string agent_name, std::optional<TeamMemberOptions> options = std::nullopt);

  const AgentTeam& team() const { return team_; }
  AgentTeam& team() { return team_; }
  std::shared_ptr<TeamTaskBoard> task_board() const { return team_.task_board(); }
  bool has_executor(const std::string& member_id) const { return executors_.count(member_id) > 0; }

  // Runs the goal to its end: the lead's and the reviewer's calls awaited by
  // it, each worker loop a coroutine on the workers. Throws CodeError only
  // before the first round: "team has no Lead member", "no executor bound for
  // lead member '{}'", the lead executor's own error, or parse_task_list's.
  // The board keeps its tasks. Cancelling `cancel` stops every member's call
  // in progress and starts no other; the run then throws CodeError Cancelled
  // ("team run cancelled"), and the board keeps what the members finished
  // before. The runner must outlive the await.
  platform::Async<TeamRunResult> run_until_done(
      std::string goal, platform::CancellationToken cancel = platform::CancellationToken()) const;

 private:
  platform::Async<void> add_with_role(std::string member_id, TeamRole role, std::string agent_name,
                                      std::optional<TeamMemberOptions> options);
  std::shared_ptr<AgentExecutor> executor_of(const std::string& member_id) const;

  AgentTeam team_;
  std::map<std::string, std::shared_ptr<AgentExecutor>> executors_;
  std::optional<DefaultAgentContext> default_context_;
  std::uint64_t worker_counter_ = 0;
};

}  // namespace zuv::agent_teams
