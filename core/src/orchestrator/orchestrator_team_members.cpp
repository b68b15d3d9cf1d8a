// The team runner's member sessions opened from an agent: bind_agent, the
// add_lead / add_worker / add_reviewer set-up and the session executor. They
// live here, above the agent API, because the team module sits below it: the
// session set-up registers the "run_team" tool, which uses the team.
#include <fmt/format.h>

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "subagent/subagent.hpp"
#include "team/runner.hpp"

namespace zuv::agent_teams {

namespace {

// A name the registry lacks ends in a NotFound error, so callers get a usable definition or an
// exception. Both callers run this before they open a session, which means a misspelled agent name
// costs no session.
subagent::AgentDefinition lookup(const subagent::AgentRegistry& registry, const std::string& agent_name) {
  auto definition = registry.get(agent_name);
  if (!definition)
    throw CodeError::internal(Error(ErrorKind::NotFound, fmt::format("agent '{}' not found in registry", agent_name)));
  return std::move(*definition);
}

// Adapts an agent session to the executor interface the runner drives. It shares ownership of the
// session, which therefore lives at least as long as the executor.
class SessionExecutor final : public AgentExecutor {
 public:
  explicit SessionExecutor(std::shared_ptr<session::AgentSession> session) : session_(std::move(session)) {}
  // The session's run awaited: no thread is held while it waits on the model.
  platform::Async<std::string> execute(std::string prompt) override {
    agent::AgentResult result = co_await session_->send(std::move(prompt));
    // The text is copied out because result ends with this coroutine's frame.
    co_return std::string(result.text);
  }
  void cancel() override { session_->cancel(); }

 private:
  std::shared_ptr<session::AgentSession> session_;
};

}  // namespace

std::shared_ptr<AgentExecutor> session_executor(std::shared_ptr<session::AgentSession> session) {
  return std::make_shared<SessionExecutor>(std::move(session));
}

// The strings are taken by value and live in the coroutine frame. The agent and the registry are
// references, so the caller must keep both alive until the await has finished.
platform::Async<void> TeamRunner::bind_agent(std::string member_id, const agent_api::Agent& agent,
                                             std::string workspace, std::string agent_name,
                                             const subagent::AgentRegistry& registry) {
  subagent::AgentDefinition definition = lookup(registry, agent_name);
  auto session = co_await agent.session_for_agent(std::move(workspace), std::move(definition));
  // Reached only once the lookup and the session opening have succeeded; a failed call binds
  // nothing.
  bind_session(member_id, session_executor(std::move(session)));
}

platform::Async<void> TeamRunner::add_lead(std::string agent_name, std::optional<TeamMemberOptions> options) {
  co_await add_with_role("lead", TeamRole::Lead, std::move(agent_name), std::move(options));
}

platform::Async<void> TeamRunner::add_worker(std::string agent_name, std::optional<TeamMemberOptions> options) {
  // The number is used up even when the call fails.
  ++worker_counter_;
  // The id is built before the first suspension, so a second call made while this one waits gets a
  // different number.
  co_await add_with_role(fmt::format("worker-{}", worker_counter_), TeamRole::Worker, std::move(agent_name),
                         std::move(options));
}

platform::Async<void> TeamRunner::add_reviewer(std::string agent_name, std::optional<TeamMemberOptions> options) {
  co_await add_with_role("reviewer", TeamRole::Reviewer, std::move(agent_name), std::move(options));
}

platform::Async<void> TeamRunner::add_with_role(std::string member_id, TeamRole role, std::string agent_name,
                                                std::optional<TeamMemberOptions> options) {
  if (!default_context_)
    throw CodeError::internal("no default agent context; use TeamRunner::with_agent");
  subagent::AgentDefinition definition = lookup(*default_context_->registry, agent_name);
  // A workspace in the options wins over the default context's, even when it is an empty string.
  std::string workspace = options && options->workspace ? *options->workspace : default_context_->workspace;
  std::optional<agent_api::SessionOptions> session_options;
  // Session options are passed on only when one of these three is set. Options that carry just a
  // workspace leave session_options empty.
  if (options && (options->model || options->prompt_slots || options->max_tool_rounds)) {
    session_options.emplace();
    session_options->model = options->model;
    session_options->prompt_slots = options->prompt_slots;
    session_options->max_tool_rounds = options->max_tool_rounds;
  }
  auto session = co_await default_context_->agent->session_for_agent(std::move(workspace), std::move(definition),
                                                                     std::move(session_options));
  // The member is registered after the session has opened, so an error up to here leaves both the
  // team and executors_ unchanged.
  team_.add_member(member_id, role);
  // An executor already stored under this id is replaced, as with a second lead.
  executors_.insert_or_assign(member_id, session_executor(std::move(session)));
}

}  // namespace zuv::agent_teams
