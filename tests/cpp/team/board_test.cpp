// The task board's state machine by table, its capacity and claim order, and
// team membership with its channel settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.hpp"
#include "team/team.hpp"

namespace zuv::agent_teams {
namespace {

using S = TaskStatus;

// Keeps the order the board returned, so a comparison with a literal vector checks the ordering as
// well as the membership.
std::vector<std::string> ids(const std::vector<TeamTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// Brings task-1 of a fresh board with one posted task into `status`.
void bring_to(TeamTaskBoard& b, S status) {
  // Done and Rejected are reached by recursion through InReview, the one status from which approve
  // and reject succeed. ASSERT_TRUE returns only from this helper, so a failed step is recorded
  // but the calling test carries on.
  switch (status) {
    case S::Open: return;
    case S::InProgress: ASSERT_TRUE(b.claim("w")); return;
    case S::InReview: ASSERT_TRUE(b.claim("w")); ASSERT_TRUE(b.complete("task-1", "r1")); return;
    case S::Done: bring_to(b, S::InReview); ASSERT_TRUE(b.approve("task-1")); return;
    case S::Rejected: bring_to(b, S::InReview); ASSERT_TRUE(b.reject("task-1")); return;
  }
}

// One row per starting status and operation. For a refused operation, `to` equals `from`: the call
// must return false and leave the status alone.
struct Transition {
  S from;
  const char* op;
  bool returns;
  S to;
};

// By this table complete is accepted from each of the five statuses and always leads to InReview,
// even from Done, while approve and reject succeed only from InReview.
TEST(TeamTaskBoard, TransitionsByTable) {
  const std::vector<Transition> table = {
      {S::Open, "complete", true, S::InReview},      {S::Open, "approve", false, S::Open},
      {S::Open, "reject", false, S::Open},           {S::InProgress, "complete", true, S::InReview},
      {S::InProgress, "approve", false, S::InProgress}, {S::InProgress, "reject", false, S::InProgress},
      {S::InReview, "approve", true, S::Done},       {S::InReview, "reject", true, S::Rejected},
      {S::InReview, "complete", true, S::InReview},  {S::Done, "complete", true, S::InReview},
      {S::Done, "approve", false, S::Done},          {S::Done, "reject", false, S::Done},
      {S::Rejected, "approve", false, S::Rejected},  {S::Rejected, "complete", true, S::InReview},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(status_text(row.from)) + " " + row.op);
    // Each row gets a new board, so the posted task is always task-1 and no status carries over
    // from the row before.
    TeamTaskBoard b;
    ASSERT_EQ(b.post("d", "lead"), "task-1");
    bring_to(b, row.from);
    // Copied into a std::string because == between a const char* and a literal would compare
    // addresses, not text.
    const std::string op = row.op;
    bool got = op == "complete" ? b.complete("task-1", "r2") : op == "approve" ? b.approve("task-1") : b.reject("task-1");
    EXPECT_EQ(got, row.returns);
    EXPECT_EQ(b.get("task-1")->status, row.to);
    // bring_to stores "r1", so on the rows that start in review or later, finding "r2" proves that
    // a repeated complete overwrites the earlier result.
    if (op == "complete") {
      EXPECT_EQ(b.get("task-1")->result, "r2");
    }
  }
}

TEST(TeamTaskBoard, UnknownIdsChangeNothing) {
  TeamTaskBoard b;
  b.post("d", "lead");
  EXPECT_FALSE(b.complete("task-2", "x"));
  // Ids are matched with case, so TASK-1 does not find task-1.
  EXPECT_FALSE(b.complete("TASK-1", "x"));
  EXPECT_FALSE(b.approve("task-9"));
  EXPECT_FALSE(b.reject(""));
  EXPECT_FALSE(b.get("task-0"));
  EXPECT_EQ(b.get("task-1")->status, S::Open);
  // The result is optional and stays empty until a complete succeeds; the refused calls above must
  // not fill it.
  EXPECT_FALSE(b.get("task-1")->result);
}

TEST(TeamTaskBoard, FiftyTasksThenFullWithoutUsingIds) {
  TeamTaskBoard b;
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(b.post("t" + std::to_string(i), "lead"), "task-" + std::to_string(i));
  // Done tasks still count against the capacity.
  for (int i = 1; i <= 50; ++i) {
    auto t = b.claim("w");
    ASSERT_TRUE(t);
    b.complete(t->id, "r");
    b.approve(t->id);
  }
  // A full board refuses a post by returning no id. The next line checks that a task posted with
  // an assignee meets the same limit.
  EXPECT_EQ(b.post("one more", "lead"), std::nullopt);
  EXPECT_EQ(b.post("and another", "lead", "w"), std::nullopt);
  EXPECT_EQ(b.len(), 50u);
  EXPECT_EQ(b.stats().done, 50u);
  EXPECT_FALSE(b.get("task-51"));
}

TEST(TeamTaskBoard, ClaimOrderAndExclusions) {
  TeamTaskBoard b;
  EXPECT_FALSE(b.claim("w")) << "empty board";
  b.post("first", "lead");
  b.post("second", "lead");
  b.post("preassigned", "lead", "w9");
  auto pre = b.get("task-3");
  // Naming an assignee in post starts the task in progress at once, which keeps it out of reach of
  // claim.
  EXPECT_EQ(pre->status, S::InProgress);
  EXPECT_EQ(pre->assigned_to, "w9");
  EXPECT_EQ(ids(b.by_assignee("w9")), std::vector<std::string>{"task-3"});

  // task-1 rejected, task-2 still open: the earlier rejected one goes first.
  ASSERT_EQ(b.claim("w1")->id, "task-1");
  b.complete("task-1", "first try");
  ASSERT_TRUE(b.reject("task-1"));
  auto rejected = b.get("task-1");
  // Reject clears the assignee but keeps the last result, so the task drops out of
  // by_assignee("w1") while "first try" stays readable.
  EXPECT_FALSE(rejected->assigned_to);
  EXPECT_EQ(rejected->result, "first try");
  EXPECT_TRUE(b.by_assignee("w1").empty());

  auto again = b.claim("w2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "task-1");
  EXPECT_EQ(again->assigned_to, "w2");
  EXPECT_EQ(again->status, S::InProgress);
  // w2 still holds task-1 here: a claim does not require the worker to finish its earlier task
  // first.
  EXPECT_EQ(b.claim("w2")->id, "task-2");
  EXPECT_FALSE(b.claim("w2")) << "only in-progress tasks left, the preassigned one included";
}

TEST(TeamTaskBoard, ByStatusStatsAndCopies) {
  TeamTaskBoard b;
  EXPECT_TRUE(b.by_status(S::Done).empty());
  const TaskStats empty = b.stats();
  EXPECT_EQ(empty.open + empty.in_progress + empty.in_review + empty.done + empty.rejected, 0u);
  // The calls below spread five tasks over the five statuses, one in each: task-1 in progress,
  // task-2 in review, task-3 done, task-4 rejected and task-5 untouched. A count that mixed up two
  // statuses would show as 0 or 2.
  for (int i = 0; i < 5; ++i) b.post("t", "lead");
  b.claim("w");                       // task-1 in progress
  b.claim("w");                       // task-2
  b.complete("task-2", "r");          // in review
  b.complete("task-3", "r");          // in review, straight from open
  b.approve("task-3");                // done
  b.complete("task-4", "r");
  b.reject("task-4");                 // rejected
  const TaskStats s = b.stats();
  EXPECT_EQ(s.open, 1u);
  EXPECT_EQ(s.in_progress, 1u);
  EXPECT_EQ(s.in_review, 1u);
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.rejected, 1u);
  // Everything but done is outstanding, rejected included: 1 open + 1 in progress + 1 in review +
  // 1 rejected = 4.
  EXPECT_EQ(s.outstanding(), 4u);
  EXPECT_EQ(ids(b.by_status(S::Open)), std::vector<std::string>{"task-5"});
  // Completing keeps the assignee, so task-2 is still listed under w while in review. task-3 and
  // task-4 were completed without a claim and belong to nobody.
  EXPECT_EQ(ids(b.by_assignee("w")), (std::vector<std::string>{"task-1", "task-2"}));

  auto copy = b.get("task-1");
  copy->description = "changed";
  EXPECT_EQ(b.get("task-1")->description, "t") << "tasks are handed out as copies";
  // Not a strict comparison, since both stamps may fall on the same clock tick.
  EXPECT_GE(b.get("task-1")->updated_at, b.get("task-1")->created_at);
  EXPECT_GT(b.get("task-1")->created_at, 1700000000);
}

TEST(TeamTaskBoard, StatusTexts) {
  const std::vector<std::pair<S, std::string>> table = {
      {S::Open, "open"}, {S::InProgress, "in_progress"}, {S::InReview, "in_review"}, {S::Done, "done"},
      {S::Rejected, "rejected"}};
  for (const auto& [status, text] : table) {
    EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(parse_status(text), status);
  }
  // Parsing is exact: a capital letter, a lost underscore, an empty text and a trailing space each
  // give no status.
  for (const char* bad : {"Open", "inprogress", "", "done "}) EXPECT_FALSE(parse_status(bad)) << bad;
}

TEST(TeamTaskBoard, ConcurrentClaimsNeverShareATask) {
  TeamTaskBoard b;
  for (int i = 0; i < 50; ++i) b.post("t", "lead");
  // Sized before the threads start, and each thread appends only to its own element, so the
  // vectors need no lock. The lambda takes w by value because the loop goes on changing it.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&, w] {
      while (auto t = b.claim("w" + std::to_string(w))) got[w].push_back(t->id);
    });
  // Joining must come before `got` is read, as the threads write to it until their last claim
  // returns nothing.
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 50u);
  // On sorted input std::unique returns the end only if no two neighbours are equal. Together with
  // the size of 50, this means each task was claimed exactly once.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

TEST(AgentTeam, MembersRolesAndBoards) {
  AgentTeam team("t", TeamConfig{});
  team.add_member("a", TeamRole::Worker);
  // Adding an id again replaces its role instead of adding a second member: the count is 2 for a
  // and l, and no Worker is left.
  team.add_member("a", TeamRole::Reviewer);
  team.add_member("l", TeamRole::Lead);
  EXPECT_EQ(team.member_count(), 2u);
  EXPECT_TRUE(team.members_by_role(TeamRole::Worker).empty());
  ASSERT_EQ(team.members_by_role(TeamRole::Reviewer).size(), 1u);
  EXPECT_EQ(team.members_by_role(TeamRole::Reviewer)[0].id, "a");
  EXPECT_FALSE(team.remove_member("zz"));
  EXPECT_TRUE(team.remove_member("a"));
  EXPECT_FALSE(team.remove_member("a"));
  EXPECT_EQ(team.member_count(), 1u);

  // Each team numbers its own board from 1; a board handle outlives the team.
  AgentTeam other("u", TeamConfig{});
  // The shared pointer keeps the board alive after `other` is moved into a temporary team that is
  // destroyed at the end of its block.
  std::shared_ptr<TeamTaskBoard> kept = other.task_board();
  EXPECT_EQ(team.task_board()->post("x", "l"), "task-1");
  EXPECT_EQ(other.task_board()->post("y", "l"), "task-1");
  { AgentTeam moved = std::move(other); }
  EXPECT_EQ(kept->len(), 1u);
}

TEST(AgentTeam, RolesAndChannelBuffer) {
  for (auto [role, text] : {std::pair{TeamRole::Lead, "lead"}, {TeamRole::Worker, "worker"},
                            {TeamRole::Reviewer, "reviewer"}}) {
    EXPECT_STREQ(role_text(role), text);
    EXPECT_EQ(parse_role(text), role);
  }
  EXPECT_FALSE(parse_role("Lead"));
  TeamConfig zero;
  zero.channel_buffer = 0;
  try {
    AgentTeam team("t", zero);
    // FAIL returns from the test, so a constructor that accepts the value cannot pass unnoticed by
    // skipping the catch.
    FAIL() << "a zero channel buffer was taken";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Config);
    EXPECT_EQ(e.detail(), "channel_buffer must be at least 1");
  }
  // Pins the defaults, so changing one in TeamConfig has to be matched here.
  const TeamConfig d;
  EXPECT_EQ(d.max_tasks, 50u);
  EXPECT_EQ(d.channel_buffer, 128u);
  EXPECT_EQ(d.max_rounds, 10u);
  EXPECT_EQ(d.poll_interval_ms, 200u);
}

}  // namespace
}  // namespace zuv::agent_teams
