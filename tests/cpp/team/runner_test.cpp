// The team run over fake executors: the lead's task list, the worker rounds,
// the reviewer's verdicts and passes, the round limit and the run's errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "fake_executor.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "team/runner.hpp"

namespace zuv::agent_teams {
namespace {

using test::answering;
using test::FakeExecutor;

// Polls every 5 ms instead of the default 200, since several tests run the reviewer through all
// its passes and would otherwise spend their time sleeping.
TeamConfig fast(std::uint64_t max_rounds = 3) {
  TeamConfig c;
  c.max_rounds = max_rounds;
  c.poll_interval_ms = 5;
  return c;
}

// A team with a lead, `workers` workers and a reviewer, unbound.
TeamRunner make_runner(std::size_t workers, TeamConfig config = fast()) {
  AgentTeam team("crew", config);
  team.add_member("lead", TeamRole::Lead);
  // Ids run from worker-1 upwards and are the names the tests pass to bind_session. With 0 workers
  // the team has just its lead and reviewer.
  for (std::size_t i = 1; i <= workers; ++i) team.add_member("worker-" + std::to_string(i), TeamRole::Worker);
  team.add_member("reviewer", TeamRole::Reviewer);
  return TeamRunner(std::move(team));
}

std::vector<std::string> descriptions(const std::vector<TeamTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.description);
  return out;
}

// Runs the team and returns the error's detail. A run that succeeds gives "(no error)", which
// fails the comparison with an expected message. `kind` is written only when a CodeError is
// caught; other exceptions pass through.
std::string run_error(const TeamRunner& runner, CodeError::Variant* kind = nullptr) {
  try {
    platform::block_on(runner.run_until_done("goal"));
  } catch (const CodeError& e) {
    if (kind) *kind = e.variant();
    return e.detail();
  }
  return "(no error)";
}

TEST(ParseTaskList, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> tasks;
    std::string error;  // prefix of the error message; empty for success
  };
  // The rows fit a cut from the first opening brace to the last closing one: prose and code fences
  // around the object are ignored, braces inside a string do no harm, and two objects in one
  // answer fail as a single malformed text. Entries of `tasks` that are not strings are skipped,
  // and an empty array is a success with no tasks.
  const std::vector<Case> table = {
      {R"({"tasks": ["a", "b"]})", {"a", "b"}, ""},
      {"Here you go:\n```json\n{\"tasks\": [\"only\"]}\n```\nThanks", {"only"}, ""},
      {R"({"tasks": ["s", 7, null, {"x": 1}, "t"]})", {"s", "t"}, ""},
      {R"({"tasks": []})", {}, ""},
      {R"({"note": "{nested}", "tasks": ["n"]})", {"n"}, ""},
      {"no json here", {}, "lead response contains no JSON object: no json here"},
      {"", {}, "lead response contains no JSON object: "},
      {"{\"tasks\": [", {}, "lead response JSON object is unclosed"},
      {"} before {", {}, "lead response JSON object is unclosed"},
      {R"({"tasks": ["a"]} and {"tasks": ["b"]})", {}, "failed to parse lead JSON response: "},
      {R"({"tasks": "a string"})", {}, "lead JSON response missing 'tasks' array"},
      {R"({"task": ["a"]})", {}, "lead JSON response missing 'tasks' array"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text);
    try {
      auto got = parse_task_list(c.text);
      EXPECT_TRUE(c.error.empty()) << "expected error " << c.error;
      EXPECT_EQ(got, c.tasks);
    } catch (const CodeError& e) {
      EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
      // Must stop the test here when no error was expected, because back() below is undefined on
      // an empty string.
      ASSERT_FALSE(c.error.empty()) << "unexpected error " << e.detail();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.detail().rfind(c.error, 0), 0u) << e.detail();
      // An expected text ending in a space is only a prefix, as with the parse error whose
      // remainder is not fixed here. The other messages must match in full.
      if (c.error.back() != ' ') {
        EXPECT_EQ(e.detail(), c.error);
      }
    }
  }
}

TEST(ReviewVerdict, FirstOfApprovedOrRejectedDecides) {
  // Only the order of the two upper-case words counts, not the sense of the sentence: "Not
  // APPROVED" approves. An answer with neither word, an empty one or a lower-case "approved" does
  // not.
  const std::vector<std::pair<std::string, bool>> table = {
      {"APPROVED: fine", true},
      {"REJECTED: missing tests", false},
      {"REJECTED: this cannot be APPROVED yet", false},
      {"APPROVED, nothing REJECTED", true},
      {"Not APPROVED", true},
      {"approved", false},
      {"looks good", false},
      {"", false},
  };
  for (const auto& [answer, approves] : table) EXPECT_EQ(review_approves(answer), approves) << answer;
}

TEST(Prompts, TemplatesAreFilledEverywhereAndInOrder) {
  const std::string lead = lead_prompt("ship it");
  EXPECT_EQ(lead.rfind("You are the lead agent in a team. Your goal is: ship it\n\n", 0), 0u);
  EXPECT_NE(lead.find("{\"tasks\": [\"task description 1\", \"task description 2\", ...]}\n\n"), std::string::npos);
  EXPECT_NE(lead.find("No markdown, no explanation, just the JSON.\n"), std::string::npos);
  // A description holding "{result}" gets the result there too.
  EXPECT_EQ(review_prompt("fix {result}", "R"),
            "Review the following completed task:\n\nTask: fix R\nResult: R\n\n"
            "If the result satisfactorily completes the task, respond with \"APPROVED: <brief reason>\".\n"
            "If the result is incomplete or incorrect, respond with \"REJECTED: <specific feedback for "
            "improvement>\".\n");
}

TEST(TeamRun, ApprovingReviewerFinishesInOneRound) {
  TeamRunner runner = make_runner(2);
  auto lead = answering(R"(Plan: {"tasks": ["alpha", "beta", "gamma"]})");
  // One executor serves both workers, so its prompt list covers the work of the two together.
  // Echoing the prompt lets each result be traced back to its task.
  auto worker = std::make_shared<FakeExecutor>([](const std::string& p) { return "did " + p; });
  auto reviewer = answering("APPROVED: good");
  runner.bind_session("lead", lead);
  runner.bind_session("worker-1", worker);
  runner.bind_session("worker-2", worker);
  runner.bind_session("reviewer", reviewer);

  TeamRunResult r = platform::block_on(runner.run_until_done("build it"));
  // The finished tasks come back in the order they were posted, whichever worker was quicker.
  EXPECT_EQ(descriptions(r.done_tasks), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(r.rejected_tasks.empty());
  // The reviewer's passes that leave work unfinished are what show up in `rounds`; here everything
  // is approved without one, so it stays 0.
  EXPECT_EQ(r.rounds, 0u);
  for (const auto& t : r.done_tasks) {
    EXPECT_EQ(t.result, "did " + t.description);
    EXPECT_EQ(t.posted_by, "lead");
    ASSERT_TRUE(t.assigned_to);
    EXPECT_TRUE(*t.assigned_to == "worker-1" || *t.assigned_to == "worker-2");
  }
  ASSERT_EQ(lead->prompts().size(), 1u);
  EXPECT_EQ(lead->prompts()[0], lead_prompt("build it"));
  // Compared as a multiset because two workers claim side by side and their prompts may be
  // recorded in any order.
  auto worked = worker->prompts();
  EXPECT_EQ(std::multiset<std::string>(worked.begin(), worked.end()),
            (std::multiset<std::string>{"alpha", "beta", "gamma"}));
  ASSERT_EQ(reviewer->prompts().size(), 3u);
  EXPECT_EQ(reviewer->prompts()[0], review_prompt("alpha", "did alpha"));
}

TEST(TeamRun, RejectedTaskIsWorkedAgainInTheNextRound) {
  TeamRunner runner = make_runner(1, fast(4));
  runner.bind_session("lead", answering(R"({"tasks": ["easy", "hard"]})"));
  // Atomic because the answer function runs on the blocking pool, not on the test's thread. It is
  // captured by reference and outlives the run, which block_on finishes before the test ends.
  std::atomic<int> attempts{0};
  auto worker = std::make_shared<FakeExecutor>([&](const std::string& p) {
    return p == "hard" ? "hard attempt " + std::to_string(++attempts) : "easy done";
  });
  runner.bind_session("worker-1", worker);
  // The first result of "hard" is rejected, every later one approved.
  auto reviewer = std::make_shared<FakeExecutor>([](const std::string& p) {
    // The newline closes the match, so only the first attempt is rejected and a result such as
    // "hard attempt 10" would not be taken for it.
    return p.find("Result: hard attempt 1\n") != std::string::npos ? "REJECTED: try again" : "APPROVED: ok";
  });
  runner.bind_session("reviewer", reviewer);

  TeamRunResult r = platform::block_on(runner.run_until_done("goal"));
  EXPECT_EQ(descriptions(r.done_tasks), (std::vector<std::string>{"easy", "hard"}));
  EXPECT_TRUE(r.rejected_tasks.empty());
  EXPECT_EQ(r.done_tasks[1].result, "hard attempt 2");
  // The first pass keeps polling the rejected task until its limit.
  EXPECT_EQ(r.rounds, 4u);
  // The worker got the same description again, not the reviewer's feedback.
  EXPECT_EQ(worker->prompts(), (std::vector<std::string>{"easy", "hard", "hard"}));
  // One review of "easy" and two of "hard". The passes that poll while "hard" is rejected do not
  // ask the reviewer about it again, since it has left review.
  EXPECT_EQ(reviewer->prompts().size(), 3u);
}

TEST(TeamRun, AlwaysRejectingReviewerEndsAtTheRoundLimit) {
  TeamRunner runner = make_runner(1, fast(3));
  runner.bind_session("lead", answering(R"({"tasks": ["x", "y"]})"));
  auto worker = answering("attempt");
  runner.bind_session("worker-1", worker);
  // The verdict is the first of the two words.
  runner.bind_session("reviewer", answering("REJECTED: this would only be APPROVED with tests"));
  TeamRunResult r = platform::block_on(runner.run_until_done("goal"));
  EXPECT_TRUE(r.done_tasks.empty());
  EXPECT_EQ(descriptions(r.rejected_tasks), (std::vector<std::string>{"x", "y"}));
  // Three worker rounds, each followed by three reviewer passes that leave tasks unfinished: 3 x 3
  // = 9. The limit therefore applies twice, once to the rounds and once to the passes within each.
  EXPECT_EQ(r.rounds, 9u);
  // Both tasks are worked again in each of the three rounds: 2 x 3 = 6 calls.
  EXPECT_EQ(worker->prompts().size(), 6u);
  EXPECT_EQ(r.rejected_tasks[0].result, "attempt");
  EXPECT_FALSE(r.rejected_tasks[0].assigned_to);
}

TEST(TeamRun, FailingMembers) {
  TeamRunner runner = make_runner(1, fast(2));
  runner.bind_session("lead", answering(R"({"tasks": ["t"]})"));
  // The return type is spelled out because a lambda that only throws would deduce void and not
  // convert to the answer function.
  runner.bind_session("worker-1", std::make_shared<FakeExecutor>([](const std::string&) -> std::string {
                        throw CodeError::llm("rate limited");
                      }));
  auto reviewer = std::make_shared<FakeExecutor>([](const std::string& p) -> std::string {
    // Any other result text gets an approval, which would leave rejected_tasks empty and fail the
    // test. The rejection thus also proves what the reviewer was shown.
    if (p.find("Result: execution error: LLM error: rate limited\n") == std::string::npos) return "APPROVED";
    // A plain runtime_error, not a CodeError, so the run must cope with exceptions from outside
    // its own error type.
    throw std::runtime_error("reviewer down");
  });
  runner.bind_session("reviewer", reviewer);
  TeamRunResult r = platform::block_on(runner.run_until_done("goal"));
  // A failing reviewer counts as a rejection, in every round.
  ASSERT_EQ(r.rejected_tasks.size(), 1u);
  // A worker's exception does not end the run: its text becomes the task's result and goes to
  // review like any other answer.
  EXPECT_EQ(r.rejected_tasks[0].result, "execution error: LLM error: rate limited");
  // Two rounds of two passes each: 2 x 2 = 4.
  EXPECT_EQ(r.rounds, 4u);
}

TEST(TeamRun, LeadPhaseErrorsLeaveTheBoardUnchanged) {
  {
    AgentTeam team("crew", fast());
    // The team has a member but none with the Lead role, which has to be reported before any
    // executor is looked for.
    team.add_member("w", TeamRole::Worker);
    TeamRunner runner(std::move(team));
    EXPECT_EQ(run_error(runner), "team has no Lead member");
  }
  {
    TeamRunner runner = make_runner(1);
    // The lead exists here but nothing was bound to it, so the message names the member.
    EXPECT_EQ(run_error(runner), "no executor bound for lead member 'lead'");
  }
  {
    TeamRunner runner = make_runner(1);
    runner.bind_session("lead", std::make_shared<FakeExecutor>([](const std::string&) -> std::string {
                          throw CodeError::llm("provider down");
                        }));
    // Value-initialised so it can be compared even if the run throws nothing and run_error leaves
    // it alone.
    CodeError::Variant kind{};
    EXPECT_EQ(run_error(runner, &kind), "provider down");
    EXPECT_EQ(kind, CodeError::Variant::Llm) << "the lead's error is passed on unchanged";
    EXPECT_EQ(runner.task_board()->len(), 0u);
  }
  {
    TeamRunner runner = make_runner(1);
    auto worker = answering("w");
    runner.bind_session("lead", answering("I refuse to answer in JSON"));
    runner.bind_session("worker-1", worker);
    EXPECT_EQ(run_error(runner), "lead response contains no JSON object: I refuse to answer in JSON");
    EXPECT_EQ(runner.task_board()->len(), 0u);
    // The lead's answer is parsed before any worker starts, so an unusable one costs no worker
    // call.
    EXPECT_TRUE(worker->prompts().empty());
  }
}

TEST(TeamRun, LimitsAndMissingMembers) {
  // max_rounds 0: the lead is asked and tasks posted, nobody works.
  {
    TeamRunner runner = make_runner(1, fast(0));
    auto worker = answering("w");
    runner.bind_session("lead", answering(R"({"tasks": ["a", "b"]})"));
    runner.bind_session("worker-1", worker);
    runner.bind_session("reviewer", answering("APPROVED"));
    TeamRunResult r = platform::block_on(runner.run_until_done("g"));
    // With no round run, both tasks stay open and belong to neither list; an empty result does not
    // mean an empty board.
    EXPECT_TRUE(r.done_tasks.empty() && r.rejected_tasks.empty());
    EXPECT_EQ(r.rounds, 0u);
    EXPECT_EQ(runner.task_board()->stats().open, 2u);
    EXPECT_TRUE(worker->prompts().empty());
  }
  // No reviewer bound: finished tasks stay in review.
  {
    TeamRunner runner = make_runner(1);
    runner.bind_session("lead", answering(R"({"tasks": ["a"]})"));
    runner.bind_session("worker-1", answering("w"));
    TeamRunResult r = platform::block_on(runner.run_until_done("g"));
    EXPECT_TRUE(r.done_tasks.empty() && r.rejected_tasks.empty());
    // Without a reviewer there are no passes to count, although the worker has run and its task
    // waits in review.
    EXPECT_EQ(r.rounds, 0u);
    EXPECT_EQ(runner.task_board()->stats().in_review, 1u);
  }
  // No worker bound: the reviewer makes all its passes, nothing is rejected.
  {
    TeamRunner runner = make_runner(1, fast(3));
    runner.bind_session("lead", answering(R"({"tasks": ["a"]})"));
    runner.bind_session("reviewer", answering("APPROVED"));
    TeamRunResult r = platform::block_on(runner.run_until_done("g"));
    EXPECT_TRUE(r.done_tasks.empty() && r.rejected_tasks.empty());
    // The task stays open, so each of the three passes finds nothing to review. With nothing
    // rejected there is no further round, which is why this is 3 and not 9.
    EXPECT_EQ(r.rounds, 3u);
  }
  // Sixty descriptions: the board takes fifty and the run goes on.
  {
    TeamRunner runner = make_runner(3);
    std::string list = "{\"tasks\": [";
    // Builds "t0" to "t59", with a comma before each entry but the first.
    for (int i = 0; i < 60; ++i) list += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    list += "]}";
    runner.bind_session("lead", answering(list));
    for (int i = 1; i <= 3; ++i) runner.bind_session("worker-" + std::to_string(i), answering("ok"));
    runner.bind_session("reviewer", answering("APPROVED"));
    TeamRunResult r = platform::block_on(runner.run_until_done("g"));
    EXPECT_EQ(r.done_tasks.size(), 50u);
    // The descriptions count from 0, so the fiftieth and last one accepted is t49; t50 to t59 are
    // dropped without an error.
    EXPECT_EQ(r.done_tasks.back().description, "t49");
  }
}

TEST(TeamRun, SecondRunKeepsTheBoard) {
  TeamRunner runner = make_runner(1);
  runner.bind_session("lead", answering(R"({"tasks": ["a"]})"));
  runner.bind_session("worker-1", answering("ok"));
  runner.bind_session("reviewer", answering("APPROVED"));
  EXPECT_EQ(platform::block_on(runner.run_until_done("g")).done_tasks.size(), 1u);
  TeamRunResult second = platform::block_on(runner.run_until_done("g"));
  // The same description is posted again as a new task, and the result covers the whole board, so
  // the task from the first run is listed too.
  ASSERT_EQ(second.done_tasks.size(), 2u);
  EXPECT_EQ(second.done_tasks[1].id, "task-2");
}

TEST(TeamRunnerSetUp, BindSessionNeedsAMember) {
  TeamRunner runner = make_runner(1);
  try {
    runner.bind_session("ghost", answering("x"));
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
    EXPECT_EQ(e.detail(), "member 'ghost' not found in team 'crew'");
  }
  // The refused bind must leave nothing behind for the unknown id.
  EXPECT_FALSE(runner.has_executor("ghost"));
  // Rebinding replaces the earlier executor.
  auto first = answering(R"({"tasks": []})");
  auto second = answering(R"({"tasks": []})");
  runner.bind_session("lead", first);
  runner.bind_session("lead", second);
  TeamRunResult r = platform::block_on(runner.run_until_done("g"));
  // An empty task list is a valid answer: the run ends normally without a counted pass.
  EXPECT_EQ(r.rounds, 0u);
  EXPECT_TRUE(first->prompts().empty());
  EXPECT_EQ(second->prompts().size(), 1u);
}

// A worker whose call runs until the team run cancels it.
class BlockingExecutor final : public AgentExecutor {
 public:
  // Waits on the pool for `stop`, so the call ends in one of two ways: cancel() wakes it and it
  // throws, or it gives up after 30 seconds and returns "finished" so that a lost cancel cannot
  // hang the test for good.
  platform::Async<std::string> execute(std::string) override {
    co_return co_await platform::on_blocking_pool([this]() -> std::string {
      // Set before the wait, so that whoever sees it knows the call is under way.
      started.store(true);
      if (!stop.wait(platform::deadline_after(std::chrono::seconds(30)))) return "finished";
      throw CodeError::cancelled();
    });
  }
  // Called from outside while execute is still waiting on another thread; the shared token carries
  // the signal across.
  void cancel() override { stop.cancel(); }
  std::atomic<bool> started{false};
  platform::CancellationToken stop;
};

TEST(TeamRunnerCancel, StopsTheCallsInProgressAndStartsNoOther) {
  TeamRunner runner = make_runner(1);
  runner.bind_session("lead", answering(R"({"tasks": ["a", "b"]})"));
  auto worker = std::make_shared<BlockingExecutor>();
  auto reviewer = answering("APPROVED");
  runner.bind_session("worker-1", worker);
  runner.bind_session("reviewer", reviewer);
  platform::CancellationToken cancel;
  // Cancels only once the worker's call is running. An earlier cancel would stop the run before it
  // had a call in progress to interrupt. A separate thread is needed because block_on holds this
  // one.
  std::thread canceller([&] {
    while (!worker->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    platform::block_on(runner.run_until_done("g", cancel));
    // Not FAIL, which would return from the test at once and destroy `canceller` while still
    // joinable, and that ends the program through std::terminate.
    ADD_FAILURE() << "a cancelled team run returned";
  } catch (const CodeError& e) {
    EXPECT_NE(std::string(e.what()).find("team run cancelled"), std::string::npos) << e.what();
  }
  // Joined before the test leaves, since the thread uses `worker` and `cancel` by reference.
  canceller.join();
  // Below the worker's own limit of 30 seconds, so the run must have been ended by the cancel and
  // not by the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The claimed task is left as it was, the second never claimed, nothing reviewed.
  EXPECT_TRUE(runner.task_board()->by_status(TaskStatus::Done).empty());
  EXPECT_TRUE(reviewer->prompts().empty());
  EXPECT_EQ(runner.task_board()->by_status(TaskStatus::Open).size(), 1u);
}

TEST(TeamRunnerCancel, ACancelledLeadCallIsTheRunsError) {
  TeamRunner runner = make_runner(0);
  runner.bind_session("lead", answering(R"({"tasks": ["a"]})"));
  platform::CancellationToken cancel;
  // Cancelled before the run begins, so the lead phase itself has to notice it; the team has no
  // workers that could report it instead.
  cancel.cancel();
  try {
    platform::block_on(runner.run_until_done("g", cancel));
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_NE(std::string(e.what()).find("team run cancelled"), std::string::npos) << e.what();
  }
  // The lead's answer would have been a valid list, yet no task may be left waiting on the board.
  EXPECT_EQ(runner.task_board()->stats().outstanding(), 0u);
}

}  // namespace
}  // namespace zuv::agent_teams
