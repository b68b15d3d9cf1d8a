// The orchestration records as callers and Python see them: the JSON forms of
// configurations, signals, states and every event kind, the state's text
// form, the builders, and that copies of events own their data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/event.hpp"
#include "orchestrator/internal/run.hpp"
#include "orchestrator/slot.hpp"
#include "platform/json/json.hpp"

namespace zuv::orchestrator {
namespace {

// Keys come in the order in which the object stores them. The lists they are compared with are
// alphabetical, so these tests also depend on sorted objects.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(SubAgentConfigJson, DefaultsHaveElevenKeysAndOptionalsAppearWhenSet) {
  SubAgentConfig c("general", "look around");
  const Value v = to_json(c);
  // Unset values take two forms. max_steps, timeout_ms and metadata are present as null, while
  // parent_id and lane_config are left out until set. Code that reads the JSON has to tell a null
  // from an absent key.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"agent_dirs", "agent_type", "description", "max_steps", "metadata",
                                               "permissive", "permissive_deny", "prompt", "skill_dirs", "timeout_ms",
                                               "workspace"}));
  EXPECT_TRUE(v["max_steps"].is_null());
  EXPECT_TRUE(v["timeout_ms"].is_null());
  EXPECT_TRUE(v["metadata"].is_null());
  EXPECT_EQ(v["workspace"], ".");
  EXPECT_EQ(v["permissive"], false);
  EXPECT_EQ(v["agent_dirs"], Value::array());

  c.parent_id = "subagent-7";
  c.max_steps = 4;
  // The builder takes over the moved configuration and returns it. Assigning the result back keeps
  // parent_id and max_steps, which were set just before.
  c = std::move(c).with_lane_config(queue::SessionQueueConfig{});
  const Value full = to_json(c);
  // The eleven default keys plus parent_id and lane_config. max_steps adds none, since it was
  // already there as null.
  EXPECT_EQ(full.size(), 13u);
  EXPECT_EQ(full["parent_id"], "subagent-7");
  EXPECT_EQ(full["max_steps"], 4);
  EXPECT_EQ(full["lane_config"], json::to_value(queue::SessionQueueConfig{}));
}

TEST(ControlSignalJson, TaggedByTypeWithLimitsOnlyWhenPresent) {
  // The texts are compared exactly. Keys are sorted, so the "type" tag comes after "max_steps",
  // "prompt" and "timeout_ms". An AdjustParams with neither limit shrinks to the bare tag.
  struct Case {
    ControlSignal signal;
    const char* json;
  } cases[] = {
      {ControlSignal::pause(), R"({"type":"pause"})"},
      {ControlSignal::resume(), R"({"type":"resume"})"},
      {ControlSignal::cancel(), R"({"type":"cancel"})"},
      {{signals::AdjustParams{7, std::nullopt}}, R"({"max_steps":7,"type":"adjust_params"})"},
      {{signals::AdjustParams{std::nullopt, 900}}, R"({"timeout_ms":900,"type":"adjust_params"})"},
      {{signals::AdjustParams{}}, R"({"type":"adjust_params"})"},
      {{signals::InjectPrompt{"also this"}}, R"({"prompt":"also this","type":"inject_prompt"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.signal).dump(), c.json);
}

// States without data are plain JSON strings, and states with data are objects with the state's
// name as their single key. The text form is separate: it writes the fields in a fixed order,
// success before output, whereas JSON sorts them.
TEST(SubAgentStateForms, JsonAndTextByTable) {
  struct Case {
    SubAgentState state;
    // Null skips the JSON comparison for a row. The error row uses this, as its message is there
    // to exercise the escapes of the text form; the JSON of an error is checked after the loop
    // with a simple message.
    const char* json;
    const char* text;
  } cases[] = {
      {{}, R"("Initializing")", "Initializing"},
      {SubAgentState::running(), R"("Running")", "Running"},
      {SubAgentState::paused(), R"("Paused")", "Paused"},
      {SubAgentState::cancelled(), R"("Cancelled")", "Cancelled"},
      {SubAgentState::completed(true, "ok"), R"({"Completed":{"output":"ok","success":true}})",
       R"(Completed { success: true, output: "ok" })"},
      {SubAgentState::completed(false, "say \"hi\"\nback\\slash 'q'"),
       R"({"Completed":{"output":"say \"hi\"\nback\\slash 'q'","success":false}})",
       R"(Completed { success: false, output: "say \"hi\"\nback\\slash 'q'" })"},
      {SubAgentState::error("tab\there \x01 e\xCC\x81 \xC3\xA9"), nullptr,
       "Error { message: \"tab\\there \\u{1} e\\u{301} \xC3\xA9\" }"},
  };
  for (const auto& c : cases) {
    if (c.json) {
      EXPECT_EQ(to_json(c.state).dump(), c.json);
    }
    EXPECT_EQ(state_text(c.state), c.text);
  }
  EXPECT_EQ(to_json(SubAgentState::error("x")).dump(), R"({"Error":{"message":"x"}})");
}

TEST(SubAgentActivityForms, KindNamesAndData) {
  EXPECT_STREQ(activity_kind_name(SubAgentActivity::idle().kind), "idle");
  // Idle has no data at all, which differs from an empty object: the result tests false and must
  // not be dereferenced.
  EXPECT_FALSE(activity_data(SubAgentActivity::idle()));
  auto calling = SubAgentActivity::calling_tool("read", Value{{"path", "a"}});
  EXPECT_STREQ(activity_kind_name(calling.kind), "calling_tool");
  // The data holds just the fields of the activity. Its kind is not repeated inside, so a caller
  // needs activity_kind_name() as well to tell the shapes apart.
  EXPECT_EQ(activity_data(calling)->dump(), R"({"args":{"path":"a"},"tool_name":"read"})");
  EXPECT_EQ(activity_data(SubAgentActivity::requesting_llm(3))->dump(), R"({"message_count":3})");
  auto waiting = SubAgentActivity::waiting_for_control("Paused by orchestrator");
  EXPECT_STREQ(activity_kind_name(waiting.kind), "waiting_for_control");
  EXPECT_EQ(activity_data(waiting)->dump(), R"({"reason":"Paused by orchestrator"})");
}

TEST(OrchestratorEventJson, EveryKindByTable) {
  // Apart from the goal the plan keeps its defaults. The expected text embeds the plan's own JSON,
  // so that row checks how the event wraps a plan and not the plan's format.
  planning::ExecutionPlan plan;
  plan.goal = "ship";
  struct Case {
    OrchestratorEvent event;
    // An owning string, because some rows join literals with JSON produced at run time. An empty
    // text means that the row is checked for its tag alone.
    std::string json;
  } cases[] = {
      {events::SubAgentStarted{"subagent-1", "general", "d", std::nullopt, SubAgentConfig("general", "p")},
       R"({"agent_type":"general","config":)" + to_json(SubAgentConfig("general", "p")).dump() +
           R"(,"description":"d","event_type":"sub_agent_started","id":"subagent-1"})"},
      {events::SubAgentStarted{"subagent-1", "general", "", "boss", SubAgentConfig("general", "p")}, ""},
      {events::SubAgentCompleted{"subagent-2", true, "out", 12, std::nullopt},
       R"({"duration_ms":12,"event_type":"sub_agent_completed","id":"subagent-2","output":"out","success":true})"},
      {events::SubAgentStateChanged{"s", SubAgentState::running(), SubAgentState::completed(true, "o")},
       R"({"event_type":"sub_agent_state_changed","id":"s","new_state":{"Completed":{"output":"o","success":true}},"old_state":"Running"})"},
      {events::SubAgentProgress{"s", 2, 5, "Step 2/5 completed"},
       R"({"event_type":"sub_agent_progress","id":"s","message":"Step 2/5 completed","step":2,"total_steps":5})"},
      {events::SubAgentInternalEvent{"s", agent::events::TextDelta{"hi"}},
       R"({"event_type":"sub_agent_internal_event","id":"s","text":"hi","type":"text_delta"})"},
      // A relayed agent event with an "id" of its own shows that one.
      {events::SubAgentInternalEvent{"s", agent::events::ToolOutputDelta{"toolu_1", "bash", "x"}},
       R"({"delta":"x","event_type":"sub_agent_internal_event","id":"toolu_1","name":"bash","type":"tool_output_delta"})"},
      {events::PlanningStarted{"s", "g"}, R"({"event_type":"planning_started","goal":"g","id":"s"})"},
      {events::PlanningCompleted{"s", plan},
       R"({"event_type":"planning_completed","id":"s","plan":)" + json::to_value(plan).dump() + "}"},
      {events::ToolExecutionStarted{"s", "tool-1", "read", Value{{"path", "/tmp/file.txt"}}},
       R"({"args":{"path":"/tmp/file.txt"},"event_type":"tool_execution_started","id":"s","tool_id":"tool-1","tool_name":"read"})"},
      {events::ToolExecutionCompleted{"s", "t", "bash", "ok", -1, 3},
       R"({"duration_ms":3,"event_type":"tool_execution_completed","exit_code":-1,"id":"s","result":"ok","tool_id":"t","tool_name":"bash"})"},
      {events::ControlSignalReceived{"s", ControlSignal::pause()},
       R"({"event_type":"control_signal_received","id":"s","signal":{"type":"pause"}})"},
      {events::ControlSignalApplied{"s", ControlSignal::resume(), true, std::nullopt},
       R"({"event_type":"control_signal_applied","id":"s","signal":{"type":"resume"},"success":true})"},
      {events::ControlSignalApplied{"s", ControlSignal::cancel(), false, "Cancelled by orchestrator"},
       R"({"error":"Cancelled by orchestrator","event_type":"control_signal_applied","id":"s","signal":{"type":"cancel"},"success":false})"},
      {events::ExternalTaskPending{"s", "t1", queue::SessionLane::Query, "grep", Value{{"q", 1}}, 500},
       R"({"command_type":"grep","event_type":"external_task_pending","id":"s","lane":"Query","payload":{"q":1},"task_id":"t1","timeout_ms":500})"},
      {events::ExternalTaskCompleted{"s", "t1", false},
       R"({"event_type":"external_task_completed","id":"s","success":false,"task_id":"t1"})"},
  };
  for (const auto& c : cases) {
    const Value v = to_json(c.event);
    // Compares the tag in the JSON with the one event_type() reports, for each row, including the
    // row whose full text is not compared.
    EXPECT_EQ(v["event_type"], std::string(c.event.event_type()));
    if (!c.json.empty()) {
      EXPECT_EQ(v.dump(), c.json);
    }
  }
  // parent_id appears only when set.
  EXPECT_EQ(to_json(cases[1].event)["parent_id"], "boss");
  // These two checks address rows by position: cases[0] has to stay the start event without a
  // parent and cases[1] the one with "boss". Put new rows after them.
  EXPECT_FALSE(to_json(cases[0].event).contains("parent_id"));
  // The tag's position in the kind list names every variant.
  EXPECT_EQ(OrchestratorEvent(events::ExternalTaskCompleted{}).event_type(), "external_task_completed");
}

TEST(OrchestratorEventCopy, CopiesOwnTheirData) {
  SubAgentConfig config("general", "p");
  // Metadata is a nested JSON value, so it shows whether a copy is deep; a copy that shared it
  // would pass a test made of plain strings.
  config.metadata = Value{{"k", "v"}};
  OrchestratorEvent started = events::SubAgentStarted{"s", "general", "", std::nullopt, config};
  OrchestratorEvent copy = started;
  // The copy is changed and the original is read afterwards. If the two shared storage, the
  // original's "k" would read "changed" and its agent_dirs would hold "x".
  std::get<events::SubAgentStarted>(copy.value).config.metadata["k"] = "changed";
  std::get<events::SubAgentStarted>(copy.value).config.agent_dirs.push_back("x");
  const auto& original = std::get<events::SubAgentStarted>(started.value);
  EXPECT_EQ(original.config.metadata["k"], "v");
  EXPECT_TRUE(original.config.agent_dirs.empty());
  EXPECT_FALSE(std::get<events::SubAgentStarted>(copy.value).parent_id);
  // Optional members that are empty in the original have to be empty in the copy too, and not
  // present with a default value.
  EXPECT_FALSE(std::get<events::SubAgentStarted>(copy.value).config.lane_config);

  OrchestratorEvent tool = events::ToolExecutionStarted{"s", "t", "read", Value{{"path", "a"}}};
  OrchestratorEvent tool_copy = tool;
  // The same check for an event whose JSON value sits directly in the variant and not inside a
  // configuration.
  std::get<events::ToolExecutionStarted>(tool_copy.value).args["path"] = "b";
  EXPECT_EQ(to_json(tool)["args"]["path"], "a");

  OrchestratorEvent applied = events::ControlSignalApplied{"s", ControlSignal::pause(), true, std::nullopt};
  OrchestratorEvent applied_copy = applied;
  // An absent error stays absent in the copy. It matters because the JSON form leaves the key out
  // on that ground.
  EXPECT_FALSE(std::get<events::ControlSignalApplied>(applied_copy.value).error);
}

TEST(ConfigBuilders, ReplaceWholeListsAndKeepOtherFields) {
  // The second call replaces the first list, so the result is {"c"} and not {"a", "b", "c"}.
  // Callers who want to add entries have to pass the whole list.
  SubAgentConfig c = SubAgentConfig("explore", "p").with_agent_dirs({"a", "b"}).with_agent_dirs({"c"});
  EXPECT_EQ(c.agent_dirs, (std::vector<std::string>{"c"}));
  // An empty list is taken as a value and clears the field; it does not mean "leave as is".
  c = std::move(c).with_agent_dirs({});
  EXPECT_TRUE(c.agent_dirs.empty());
  c = std::move(c).with_skill_dirs({"s"}).with_permissive_deny({"Bash(rm:*)"});
  EXPECT_EQ(c.skill_dirs, (std::vector<std::string>{"s"}));
  EXPECT_EQ(c.permissive_deny, (std::vector<std::string>{"Bash(rm:*)"}));
  queue::SessionQueueConfig lanes;
  lanes.query_max_concurrency = 9;
  c = std::move(c).with_lane_config(lanes);
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(c.lane_config);
  // The limit goes in as 9 and then as 1, and 1 is what must be found: a second lane configuration
  // takes the place of the first and is not merged with it.
  lanes.query_max_concurrency = 1;
  c = std::move(c).with_lane_config(lanes);
  EXPECT_EQ(c.lane_config->query_max_concurrency, 1u);
  // Fields that no builder touched keep what the constructor gave them through the whole chain of
  // moves.
  EXPECT_EQ(c.agent_type, "explore");
  EXPECT_EQ(c.workspace, default_workspace());

  // The slot offers the same builders and writes through to its nested config, so the results are
  // read from slot.config.
  AgentSlot slot = AgentSlot("plan", "q").with_skill_dirs({"k"}).with_permissive_deny({"write"});
  EXPECT_EQ(slot.config.skill_dirs, (std::vector<std::string>{"k"}));
  EXPECT_EQ(slot.config.prompt, "q");
  EXPECT_EQ(slot.config.workspace, ".");
}

// The conversion does not fail on bad input. Blank text becomes null, text that parses becomes the
// parsed value, and the rest becomes a JSON string of the trimmed text, so "  plain words " gives
// "plain words".
TEST(ToolArgs, CollectedInputBecomesAValue) {
  struct Case {
    const char* input;
    Value expected;
  } cases[] = {
      {"", nullptr},
      {"  \n\t ", nullptr},
      {R"( {"path": "a.txt"} )", Value{{"path", "a.txt"}}},
      {"[1, 2]", Value::array({1, 2})},
      {R"({"path": "a.t)", R"({"path": "a.t)"},  // cut short: the trimmed text itself
      {"  plain words ", "plain words"},
  };
  // The input is added to the failure message, since the rows have no names to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(parse_tool_args(c.input), c.expected) << c.input;
  // The duration is never reported below 1 ms: a call measured at once would round down to 0, but
  // gives 1.
  EXPECT_EQ(tool_duration_ms(std::chrono::steady_clock::now()), 1u);
  // A start time set 40 ms back stands in for a sleep. Time goes on during the call, so the check
  // is a lower bound.
  EXPECT_GE(tool_duration_ms(std::chrono::steady_clock::now() - std::chrono::milliseconds(40)), 40u);
}

}  // namespace
}  // namespace zuv::orchestrator
