/*
 * Checks how a plan picks its ready steps, detects a deadlock, measures progress and sets a status
 * by id, and how steps and goals are turned into JSON. The tests build plans from step() in a
 * fixed order and then look at ids, counts or positions, so reordering a plan's steps can break
 * checks that index into it. Each test makes its own plans and shares no state with the others.
 */
#include <gtest/gtest.h>

#include "planning/planning.hpp"
#include "platform/json/json.hpp"

namespace zuv::planning {
namespace {

Task step(std::string id, TaskStatus status = TaskStatus::Pending, std::vector<std::string> deps = {}) {
  Task t;
  t.id = std::move(id);
  // Reads t.id because id has already been moved from.
  t.content = "do " + t.id;
  t.status = status;
  t.dependencies = std::move(deps);
  return t;
}

std::vector<std::string> ready_ids(const ExecutionPlan& p) {
  std::vector<std::string> out;
  for (const Task* t : p.get_ready_steps()) out.push_back(t->id);
  return out;
}

TEST(PlanModel, ReadyStepsNeedEveryDependencyCompleted) {
  ExecutionPlan p;
  p.steps = {step("a", TaskStatus::Completed), step("b", TaskStatus::Failed), step("c", TaskStatus::Skipped),
             step("on-a", TaskStatus::Pending, {"a"}),      step("on-b", TaskStatus::Pending, {"b"}),
             step("on-c", TaskStatus::Pending, {"c"}),      step("on-missing", TaskStatus::Pending, {"zzz"}),
             step("free"),                                   step("done-free", TaskStatus::Completed)};
  // Failed, skipped and unknown dependencies all keep a step back, and "done-free" is left out
  // because it is no longer pending.
  EXPECT_EQ(ready_ids(p), (std::vector<std::string>{"on-a", "free"}));
  // Blocked steps count too: the four "on-" steps and "free".
  EXPECT_EQ(p.pending_count(), 5u);
  EXPECT_FALSE(p.has_deadlock());

  // The ready steps are the plan's own, so a status set through them sticks.
  p.get_ready_steps()[0]->status = TaskStatus::InProgress;
  EXPECT_EQ(p.steps[3].status, TaskStatus::InProgress);
}

TEST(PlanModel, DeadlocksAndProgress) {
  ExecutionPlan empty;
  EXPECT_FALSE(empty.has_deadlock());
  // With no steps the ratio would be 0/0, so zero is expected.
  EXPECT_EQ(empty.progress(), 0.0f);
  EXPECT_TRUE(empty.get_ready_steps().empty());

  ExecutionPlan cycle;
  cycle.steps = {step("x", TaskStatus::Pending, {"y"}), step("y", TaskStatus::Pending, {"x"})};
  EXPECT_TRUE(cycle.get_ready_steps().empty());
  // Steps are still pending but none can start, which is what separates this from the empty plan.
  EXPECT_TRUE(cycle.has_deadlock());

  ExecutionPlan missing;
  missing.steps = {step("a", TaskStatus::Completed), step("b", TaskStatus::Pending, {"nope"})};
  EXPECT_TRUE(missing.has_deadlock());

  ExecutionPlan thirds;
  thirds.steps = {step("a", TaskStatus::Completed), step("b", TaskStatus::Skipped), step("c")};
  // The skipped step stays in the total but adds nothing: one completed of three.
  EXPECT_FLOAT_EQ(thirds.progress(), 1.0f / 3.0f);
  EXPECT_EQ(thirds.pending_count(), 1u);
  EXPECT_FALSE(thirds.has_deadlock());
}

TEST(PlanModel, DuplicateIdsUseTheFirstStep) {
  ExecutionPlan p;
  p.steps = {step("a"), step("a", TaskStatus::Completed), step("b", TaskStatus::Pending, {"a"})};
  EXPECT_EQ(ready_ids(p), (std::vector<std::string>{"a"}));  // judged by the pending first "a"
  p.mark_status("a", TaskStatus::Completed);
  EXPECT_EQ(p.steps[0].status, TaskStatus::Completed);
  p.mark_status("a", TaskStatus::Failed);
  // Would be Failed if the mark reached every step with this id.
  EXPECT_EQ(p.steps[1].status, TaskStatus::Completed);
  const ExecutionPlan before = p;
  p.mark_status("unknown", TaskStatus::Failed);
  // An unknown id changes nothing and does not throw.
  EXPECT_EQ(p, before);
}

TEST(PlanModel, RequiredToolsKeepInsertionOrderWithoutDuplicates) {
  ExecutionPlan p;
  for (const char* t : {"bash", "read", "bash", "Bash"}) p.add_required_tool(t);
  // Matching is case-sensitive, so "Bash" stays while the second "bash" is dropped.
  EXPECT_EQ(p.required_tools, (std::vector<std::string>{"bash", "read", "Bash"}));
}

TEST(PlanModel, StepAndGoalJson) {
  Task t = json::from_str<Task>(R"({"id":"s1","description":"read it","status":"pending","extra":1})");
  // "description" is accepted in place of "content", and the unknown key "extra" is ignored.
  EXPECT_EQ(t.content, "read it");
  EXPECT_EQ(t.priority, TaskPriority::Medium);
  EXPECT_FALSE(t.tool);
  EXPECT_TRUE(t.dependencies.empty());
  // Unlike priority, status has no default.
  EXPECT_THROW(json::from_str<Task>(R"({"id":"s1","description":"x"})"), Error);

  t.tool = "bash";
  // Output uses "content" whichever key was read, and empty dependencies are omitted.
  EXPECT_EQ(json::to_string(t), R"({"id":"s1","content":"read it","status":"pending","priority":"medium","tool":"bash"})");
  t.dependencies = {"s0"};
  EXPECT_EQ(json::to_string(t),
            R"({"id":"s1","content":"read it","status":"pending","priority":"medium","tool":"bash","dependencies":["s0"]})");

  AgentGoal g = AgentGoal::create("goal");
  EXPECT_GT(g.created_at, 1600000000);
  EXPECT_FALSE(g.achieved);
  // Reads as null while the goal is not achieved.
  EXPECT_EQ(json::to_value(g)["achieved_at"], nullptr);
}

}  // namespace
}  // namespace zuv::planning
