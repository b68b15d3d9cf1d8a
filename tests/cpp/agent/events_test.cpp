/*
 * Checks the JSON form of agent events: which members an event writes, how absent and non-finite
 * values appear, and that an event survives being read back. The small tests build one event
 * struct, pass it to to_json and compare members. The large test walks a table with one row per
 * alternative of the event variant and ties the row's position, the type name and the set of
 * member names together. The last test checks that copies of an event share no JSON. No state is
 * shared between the tests.
 */
#include "agent/event.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace zuv::agent {
namespace {

using namespace events;

// Collects the member names of a JSON object as a sorted set, so comparisons ignore the order of
// the members. Explicit iterators are used because the key is read from the iterator, not from the
// value.
std::set<std::string> keys(const Value& v) {
  std::set<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  return out;
}

TEST(AgentEventJson, AgentEndMetaOnlyWhenPresent) {
  // The last two counts, the cache reads and writes, are absent. The comparison below expects them
  // as null members, whereas the absent meta must not appear at all.
  llm::TokenUsage u{1, 2, 3, std::nullopt, std::nullopt};
  auto v = to_json(AgentEnd{"done", u, std::nullopt});
  EXPECT_EQ(keys(v), (std::set<std::string>{"type", "text", "usage"}));
  EXPECT_EQ(v["type"], "agent_end");
  EXPECT_EQ(v["usage"], (Value{{"prompt_tokens", 1},
                               {"completion_tokens", 2},
                               {"total_tokens", 3},
                               {"cache_read_tokens", nullptr},
                               {"cache_write_tokens", nullptr}}));
  llm::LlmResponseMeta meta;
  meta.provider = "anthropic";
  meta.duration_ms = 12;
  auto w = to_json(AgentEnd{"done", u, meta});
  // Inside meta only the two members that were set are written; the equality would fail if an
  // unset one came out as null.
  EXPECT_EQ(w["meta"], (Value{{"provider", "anthropic"}, {"duration_ms", 12}}));
}

TEST(AgentEventJson, ToolEndWithoutMetadataAndNegativeExitCode) {
  auto v = to_json(ToolEnd{"t1", "bash", "out", -9, std::nullopt});
  // Comparing the whole object also proves that no metadata member is written. The exit code must
  // stay signed: -9 may not turn into a large positive number.
  EXPECT_EQ(v, (Value{{"type", "tool_end"}, {"id", "t1"}, {"name", "bash"}, {"output", "out"}, {"exit_code", -9}}));
  auto m = to_json(ToolEnd{"t1", "bash", "out", 0, Value{{"k", 1}}});
  EXPECT_EQ(m["metadata"], (Value{{"k", 1}}));
}

TEST(AgentEventJson, AbsentOptionalsThatAreWrittenAsNull) {
  auto c = to_json(ConfirmationReceived{"t", false, std::nullopt});
  // The ASSERT comes before the index, so a missing member is reported as such and is not mistaken
  // for a null one. A reader can rely on "reason" being there, unlike the metadata of ToolEnd.
  ASSERT_TRUE(c.contains("reason"));
  EXPECT_TRUE(c["reason"].is_null());
  auto m = to_json(MemoriesSearched{std::nullopt, {}, 0});
  ASSERT_TRUE(m.contains("query"));
  EXPECT_TRUE(m["query"].is_null());
  EXPECT_EQ(to_json(ConfirmationTimeout{"t", "auto_approved"})["action_taken"], "auto_approved");
}

TEST(AgentEventJson, FloatsAreWidenedAndNotFiniteIsNull) {
  auto v = to_json(MemoryStored{"id", "success", 0.8f, {"success", "bash"}});
  // 0.8f is not exactly 0.8. Widened to double it prints as 0.800000011920929, and the test pins
  // that text so that nobody rounds the value on the way out.
  EXPECT_EQ(json::dump(v["importance"]), "0.800000011920929");
  // The same widening must hold when a whole AgentEvent is serialised to text and not just for a
  // single struct; 0.9f gives 0.8999999761581421.
  EXPECT_EQ(json::to_string(AgentEvent(MemoryStored{"id", "failure", 0.9f, {}})).find("0.8999999761581421") !=
                std::string::npos,
            true);
  // JSON has no spelling for NaN or infinity, so both must come out as null and not as text that a
  // parser would refuse.
  auto n = to_json(MemoryStored{"id", "success", std::nanf(""), {}});
  EXPECT_TRUE(n["importance"].is_null());
  auto inf = to_json(ContextCompacted{"", 30, 30, INFINITY});
  EXPECT_TRUE(inf["percent_before"].is_null());
}

TEST(AgentEventJson, LaneAndSignedDuration) {
  auto v = to_json(ExternalTaskPending{"t", "s", queue::SessionLane::Query, "read", Value::object(), 60000});
  EXPECT_EQ(v["lane"], "Query");
  // The duration is signed and is passed through as it is, without clamping to 0.
  auto g = to_json(GoalAchieved{"g", 3, -5});
  EXPECT_EQ(g["duration_ms"], -5);
}

// Every kind, including those nothing emits, writes its type and all its members.
TEST(AgentEventJson, EveryKindSerializes) {
  llm::TokenUsage u{};
  planning::ExecutionPlan plan;
  plan.goal = "g";
  // The optional fields and the empty list of this task are left unset on purpose: the check on
  // the plan's first step near the end expects them to be missing from the JSON.
  plan.steps.push_back(planning::Task{"step-1", "do", planning::TaskStatus::Pending, planning::TaskPriority::Medium,
                                      std::nullopt, {}, std::nullopt});
  plan.estimated_steps = 1;
  planning::AgentGoal goal{"g", {"c"}, 0.5f, false, 10, std::nullopt};

  // Rows must stand in the order of the variant's alternatives, because the loop uses the row
  // number as the variant index. The sets leave out "type", which the loop adds. A new event kind
  // needs a row at its own position.
  const std::vector<std::pair<AgentEvent, std::set<std::string>>> cases = {
      {AgentStart{"p"}, {"prompt"}},
      {TurnStart{1}, {"turn"}},
      {TextDelta{"t"}, {"text"}},
      {ToolStart{"i", "n"}, {"id", "name"}},
      {ToolInputDelta{"d"}, {"delta"}},
      {ToolEnd{"i", "n", "o", 0, std::nullopt}, {"id", "name", "output", "exit_code"}},
      {ToolOutputDelta{"i", "n", "d"}, {"id", "name", "delta"}},
      {TurnEnd{1, u}, {"turn", "usage"}},
      {AgentEnd{"t", u, std::nullopt}, {"text", "usage"}},
      {Error{"m"}, {"message"}},
      {ConfirmationRequired{"i", "n", Value::object(), 5}, {"tool_id", "tool_name", "args", "timeout_ms"}},
      {ConfirmationReceived{"i", true, "ok"}, {"tool_id", "approved", "reason"}},
      {ConfirmationTimeout{"i", "rejected"}, {"tool_id", "action_taken"}},
      {ExternalTaskPending{"t", "s", queue::SessionLane::Execute, "c", nullptr, 1},
       {"task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"}},
      {ExternalTaskCompleted{"t", "s", true}, {"task_id", "session_id", "success"}},
      {PermissionDenied{"i", "n", Value::object(), "r"}, {"tool_id", "tool_name", "args", "reason"}},
      {ContextResolving{{"a"}}, {"providers"}},
      {ContextResolved{1, 2}, {"total_items", "total_tokens"}},
      {CommandDeadLettered{"c", "t", "l", "e", 3}, {"command_id", "command_type", "lane", "error", "attempts"}},
      {CommandRetry{"c", "t", "l", 1, 100}, {"command_id", "command_type", "lane", "attempt", "delay_ms"}},
      {QueueAlert{"warn", "depth", "m"}, {"level", "alert_type", "message"}},
      {TaskUpdated{"s", plan.steps}, {"session_id", "tasks"}},
      {MemoryStored{"i", "success", 0.8f, {}}, {"memory_id", "memory_type", "importance", "tags"}},
      {MemoryRecalled{"i", "c", 0.5f}, {"memory_id", "content", "relevance"}},
      {MemoriesSearched{"q", {}, 0}, {"query", "tags", "result_count"}},
      {MemoryCleared{"short", 2}, {"tier", "count"}},
      {SubagentStart{"t", "s", "p", "a", "d"}, {"task_id", "session_id", "parent_session_id", "agent", "description"}},
      {SubagentProgress{"t", "s", "running", Value::object()}, {"task_id", "session_id", "status", "metadata"}},
      {SubagentEnd{"t", "s", "a", "o", true}, {"task_id", "session_id", "agent", "output", "success"}},
      {PlanningStart{"p"}, {"prompt"}},
      {PlanningEnd{plan, 1}, {"plan", "estimated_steps"}},
      {StepStart{"s", "d", 1, 2}, {"step_id", "description", "step_number", "total_steps"}},
      {StepEnd{"s", planning::TaskStatus::InProgress, 1, 2}, {"step_id", "status", "step_number", "total_steps"}},
      {GoalExtracted{goal}, {"goal"}},
      {GoalProgress{"g", 0.5f, 1, 2}, {"goal", "progress", "completed_steps", "total_steps"}},
      {GoalAchieved{"g", 2, 10}, {"goal", "total_steps", "duration_ms"}},
      {ContextCompacted{"s", 31, 23, 0.85f}, {"session_id", "before_messages", "after_messages", "percent_before"}},
      {PersistenceFailed{"s", "save", "e"}, {"session_id", "operation", "error"}},
      {BtwAnswer{"q", "a", u}, {"question", "answer", "usage"}},
  };
  // This stops the test when a kind was added without a row; the loop alone would pass over it.
  ASSERT_EQ(cases.size(), AgentEvent::KIND_COUNT);
  std::set<std::string> types;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [event, members] = cases[i];
    // A row in the wrong place ends the test here, before its type name is looked up by the wrong
    // index.
    ASSERT_EQ(event.value.index(), i);
    auto v = to_json(event);
    EXPECT_EQ(v["type"], std::string(event_type_name(i)));
    auto expected = members;
    expected.insert("type");
    // The sets must be equal, so an extra member fails as surely as a missing one.
    EXPECT_EQ(keys(v), expected) << event.type();
    types.insert(std::string(event.type()));
    // Read back, the event is the same kind with the same JSON.
    auto back = json::from_value<AgentEvent>(v);
    EXPECT_EQ(back.value.index(), i);
    // The events are compared through their JSON, so a member lost in reading shows up as a
    // difference here.
    EXPECT_EQ(to_json(back), v);
  }
  // Equal sizes mean that no two kinds share a type name, which reading back depends on.
  EXPECT_EQ(types.size(), AgentEvent::KIND_COUNT);
  // Just four members remain: the absent optionals and the empty list are omitted. The goal's
  // achieved_at below behaves differently and is written as null.
  EXPECT_EQ(to_json(PlanningEnd{plan, 1})["plan"]["steps"][0],
            (Value{{"id", "step-1"}, {"content", "do"}, {"status", "pending"}, {"priority", "medium"}}));
  EXPECT_EQ(to_json(StepEnd{"s", planning::TaskStatus::InProgress, 1, 2})["status"], "in_progress");
  EXPECT_TRUE(to_json(GoalExtracted{goal})["goal"]["achieved_at"].is_null());
}

TEST(AgentEventCopy, IsDeep) {
  AgentEvent a = PermissionDenied{"i", "bash", Value{{"command", "ls"}}, "r"};
  AgentEvent b = a;
  // The nested JSON is changed in the copy; if the two events shared it, the original would read
  // "rm" as well.
  std::get<PermissionDenied>(b.value).args["command"] = "rm";
  EXPECT_EQ(a.get<PermissionDenied>()->args["command"], "ls");
}

}  // namespace
}  // namespace zuv::agent
