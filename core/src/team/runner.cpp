// The team run: the lead's decomposition, the worker rounds and the
// reviewer's passes, all bounded by the team's max_rounds.
#include "team/runner.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/cancel.hpp"
#include "platform/json/json.hpp"
#include "platform/await.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::agent_teams {

namespace {

// Filled by plain text replacement, so the braces of the JSON sample need no escaping. The shape
// asked for here is the one parse_task_list reads; change both together.
constexpr const char* kLeadTemplate =
    "You are the lead agent in a team. Your goal is: {goal}\n\n"
    "Decompose this goal into concrete, self-contained tasks for your team workers.\n"
    "Each task should be independently executable by an AI coding agent.\n\n"
    "Respond with ONLY valid JSON in this exact format:\n"
    "{\"tasks\": [\"task description 1\", \"task description 2\", ...]}\n\n"
    "No markdown, no explanation, just the JSON.\n";

// The two capitalised words are what review_approves searches for in the answer.
constexpr const char* kReviewTemplate =
    "Review the following completed task:\n\n"
    "Task: {task}\nResult: {result}\n\n"
    "If the result satisfactorily completes the task, respond with \"APPROVED: <brief reason>\".\n"
    "If the result is incomplete or incorrect, respond with \"REJECTED: <specific feedback for improvement>\".\n";

// The search resumes after the inserted text, so a goal that itself contains "{goal}" is not
// expanded again and cannot loop. `from` must not be empty: it would match at every position
// without end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

[[noreturn]] void fail(std::string message) { throw CodeError::internal(std::move(message)); }

// Runs an executor call, passing a CodeError on as it is and turning any
// other failure into one.
platform::Async<std::string> call(AgentExecutor& executor, std::string prompt,
                                  const platform::CancellationToken& cancel) {
  // Checked before each call, so a loop that is already running starts no new member call once the
  // run is cancelled.
  if (cancel.is_cancelled()) throw CodeError::cancelled("team run cancelled");
  try {
    co_return co_await executor.execute(std::move(prompt));
  } catch (const std::exception&) {
    throw CodeError::from_current();
  }
}

// A member's answer, or the text of the failure that took its place.
struct Answer {
  std::string text;
  bool failed = false;
};

platform::Async<Answer> try_call(AgentExecutor& executor, std::string prompt,
                                 const platform::CancellationToken& cancel) {
  // Failures become data here so that one bad call does not end a worker's or the reviewer's loop.
  // The lead's call goes through call() directly, because without a plan there is nothing to run.
  Answer answer;
  try {
    answer.text = co_await call(executor, std::move(prompt), cancel);
  } catch (const std::exception& e) {
    answer = Answer{.text = e.what(), .failed = true};
  }
  co_return answer;
}

// One worker's loop: claim and execute until nothing is left to claim, then
// poll until the board has no outstanding work or `max_idle` polls found
// nothing.
platform::Async<void> run_worker(std::string member_id, std::shared_ptr<AgentExecutor> executor,
                                 std::shared_ptr<TeamTaskBoard> board, std::uint64_t poll_interval_ms,
                                 std::uint64_t max_idle, platform::CancellationToken cancel) {
  // Counts polls in a row that claimed nothing. With max_idle 3, the worker sleeps after the first
  // and second empty poll and leaves at the third.
  std::uint64_t idle = 0;
  while (!cancel.is_cancelled()) {
    if (auto task = board->claim(member_id)) {
      idle = 0;
      auto [result, failed] = co_await try_call(*executor, task->description, cancel);
      if (failed) {
        if (cancel.is_cancelled()) co_return;  // the claimed task stays as it is
        // The error text is stored as the result, so the task still goes to review and can be
        // rejected and claimed again instead of staying in progress.
        result = fmt::format("execution error: {}", result);
      }
      board->complete(task->id, result);
      continue;
    }
    // Tasks in review count as outstanding, and within a run the reviewer starts only after the
    // worker loops end. A worker that has completed a task therefore normally leaves through the
    // idle limit below.
    if (board->stats().outstanding() == 0) co_return;
    if (++idle >= max_idle) co_return;
    co_await platform::sleep_async(std::chrono::milliseconds(poll_interval_ms), &cancel);
  }
}

// The reviewer's passes; returns how many passes found work outstanding.
platform::Async<std::uint64_t> run_reviewer(AgentExecutor& executor, TeamTaskBoard& board, std::uint64_t max_passes,
                                            std::uint64_t poll_interval_ms, const platform::CancellationToken& cancel) {
  std::uint64_t passes = 0;
  while (!cancel.is_cancelled()) {
    // by_status returns copies, so no board lock is held while the reviewer's answers are awaited.
    for (const TeamTask& task : board.by_status(TaskStatus::InReview)) {
      auto [verdict, failed] =
          co_await try_call(executor, review_prompt(task.description, task.result.value_or("")), cancel);
      if (failed) {
        if (cancel.is_cancelled()) co_return passes;  // no verdict on a cancelled review
        // Goes through the same verdict check as a real answer, so a failed review sends the task
        // back to the workers.
        verdict = "REJECTED: execution error";
      }
      if (review_approves(verdict)) board.approve(task.id);
      else board.reject(task.id);
    }
    // This comes before the count, so a pass that settles everything adds nothing: if all tasks
    // are approved at once, the result is 0. A rejected task stays outstanding, and no worker loop
    // of this run is active now, so with max_passes 3 it leads to three passes and a return of 3.
    if (board.stats().outstanding() == 0) co_return passes;
    if (++passes >= max_passes) co_return passes;
    co_await platform::sleep_async(std::chrono::milliseconds(poll_interval_ms), &cancel);
  }
  co_return passes;
}

}  // namespace

std::string lead_prompt(const std::string& goal) { return replace_all(kLeadTemplate, "{goal}", goal); }

std::string review_prompt(const std::string& task, const std::string& result) {
  return replace_all(replace_all(kReviewTemplate, "{task}", task), "{result}", result);
}

bool review_approves(const std::string& answer) {
  const std::size_t approved = answer.find("APPROVED");
  if (approved == std::string::npos) return false;
  // A missing "REJECTED" gives npos, which is larger than any position, so "APPROVED: ok" passes.
  // "REJECTED: not APPROVED" compares 14 with 0 and fails.
  return approved < answer.find("REJECTED");
}

std::vector<std::string> parse_task_list(const std::string& text) {
  // Cutting from the first to the last brace drops any prose or code fence the lead put around the
  // object.
  const std::size_t open = text.find('{');
  if (open == std::string::npos) fail(fmt::format("lead response contains no JSON object: {}", text));
  const std::size_t close = text.rfind('}');
  // The order test catches text such as "} {", where the only closing brace comes before the
  // opening one and the length below would wrap around.
  if (close == std::string::npos || close < open) fail("lead response JSON object is unclosed");
  Value value;
  try {
    value = json::from_str<Value>(std::string_view(text).substr(open, close - open + 1));
  } catch (const std::exception& e) {
    fail(fmt::format("failed to parse lead JSON response: {}", e.what()));
  }
  // The order matters: the key is looked up only on an object, and its type is tested only once it
  // exists.
  if (!value.is_object() || !value.contains("tasks") || !value["tasks"].is_array())
    fail("lead JSON response missing 'tasks' array");
  std::vector<std::string> out;
  // Elements that are not strings are skipped, so ["a", 1, "b"] gives two tasks. An empty array is
  // accepted and gives none.
  for (const Value& item : value["tasks"])
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

TeamRunner::TeamRunner(AgentTeam team) : team_(std::move(team)) {}

TeamRunner TeamRunner::with_agent(AgentTeam team, std::shared_ptr<const agent_api::Agent> agent,
                                  std::string workspace, std::shared_ptr<const subagent::AgentRegistry> registry) {
  TeamRunner runner(std::move(team));
  runner.default_context_ = DefaultAgentContext{std::move(agent), std::move(workspace), std::move(registry)};
  return runner;
}

void TeamRunner::bind_session(const std::string& member_id, std::shared_ptr<AgentExecutor> executor) {
  // Tested before the map is touched, so a failing call leaves an earlier binding in place.
  if (!team_.has_member(member_id)) fail(fmt::format("member '{}' not found in team '{}'", member_id, team_.name()));
  executors_.insert_or_assign(member_id, std::move(executor));
}

// A null result means different things to run_until_done: an error for the lead, a skipped worker,
// or a run without review.
std::shared_ptr<AgentExecutor> TeamRunner::executor_of(const std::string& member_id) const {
  auto it = executors_.find(member_id);
  return it == executors_.end() ? nullptr : it->second;
}

platform::Async<TeamRunResult> TeamRunner::run_until_done(std::string goal, platform::CancellationToken cancel) const {
  // A cancel reaches the call each member has in progress.
  auto stop_calls = cancel.on_cancel([this] {
    // Goes through every binding, so an executor shared by several members is cancelled once for
    // each. It reads executors_ without a lock, so members must not be bound while a run is
    // active.
    for (const auto& [id, executor] : executors_) executor->cancel();
  });
  // Must stay in scope for as long as lead_id, which refers into it. Only the first lead is used.
  const std::vector<TeamMember> leads = team_.members_by_role(TeamRole::Lead);
  if (leads.empty()) fail("team has no Lead member");
  const std::string& lead_id = leads.front().id;
  std::shared_ptr<AgentExecutor> lead = executor_of(lead_id);
  if (!lead) fail(fmt::format("no executor bound for lead member '{}'", lead_id));

  const std::string plan = co_await call(*lead, lead_prompt(goal), cancel);
  const std::vector<std::string> descriptions = parse_task_list(plan);
  const std::shared_ptr<TeamTaskBoard> board = team_.task_board();
  // A full board drops the rest without notice.
  for (const std::string& d : descriptions) board->post(d, lead_id);

  std::vector<std::pair<std::string, std::shared_ptr<AgentExecutor>>> workers;
  for (const TeamMember& m : team_.members_by_role(TeamRole::Worker))
    if (auto e = executor_of(m.id)) workers.emplace_back(m.id, std::move(e));
  std::shared_ptr<AgentExecutor> reviewer;
  if (auto reviewers = team_.members_by_role(TeamRole::Reviewer); !reviewers.empty())
    reviewer = executor_of(reviewers.front().id);

  // One setting bounds three things: the outer rounds, each worker's empty polls in a row, and the
  // reviewer's passes per round. With a value of 3, the reported rounds can reach 9.
  const std::uint64_t max_rounds = team_.config().max_rounds;
  const std::uint64_t poll_ms = team_.config().poll_interval_ms;
  std::uint64_t rounds = 0;
  for (std::uint64_t round = 0; round < max_rounds && !cancel.is_cancelled(); ++round) {
    // Each worker loop is a coroutine on the workers; each says when it ended.
    auto [ended_tx, ended_rx] = platform::unbounded_channel<bool>();
    // Captures nothing on purpose: parameters are stored in the coroutine's frame, while captures
    // would die with this lambda at the end of the iteration, possibly before a detached loop has
    // finished.
    auto worker = [](platform::Async<void> loop, platform::Sender<bool> ended) -> platform::Async<void> {
      try {
        co_await std::move(loop);
      } catch (const platform::ThreadExit&) {
        // Must come before the catch-all, which would otherwise swallow the thread's exit.
        throw;
      } catch (...) {
        // A worker that died leaves its claimed task in progress; the run goes on.
      }
      // Sent after a normal end and after a swallowed failure alike, because the wait below
      // expects one message per worker.
      ended.send(true);
    };
    for (const auto& [id, executor] : workers)
      platform::spawn(worker(run_worker(id, executor, board, poll_ms, max_rounds, cancel), ended_tx)).detach();
    // Holds the round until the worker loops have reported, so the reviewer does not run alongside
    // them. With no bound workers it passes straight through.
    for (std::size_t left = workers.size(); left > 0; --left) co_await platform::recv_async(ended_rx);
    if (reviewer) rounds += co_await run_reviewer(*reviewer, *board, max_rounds, poll_ms, cancel);
    // Only rejected tasks justify another round. Without a reviewer nothing in the run rejects, so
    // finished work stays in review and `rounds` stays 0.
    if (board->stats().rejected == 0) break;
  }
  // The board keeps what the members finished before the cancel.
  if (cancel.is_cancelled()) throw CodeError::cancelled("team run cancelled");
  // Tasks still open, in progress or in review appear in neither list; a caller finds them only on
  // the board.
  co_return TeamRunResult{board->by_status(TaskStatus::Done), board->by_status(TaskStatus::Rejected), rounds};
}

}  // namespace zuv::agent_teams
