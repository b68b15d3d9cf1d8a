/*
 * Turns agent events into JSON and gives each kind its "type" name. Three lists meet here: the
 * alternatives of AgentEvent::Kind, the name table, and one record() overload per kind that pairs
 * JSON keys with struct members. event_schema() walks the variant by index and joins name and
 * record into one tagged schema, which json_schema() builds once and keeps. The same table answers
 * type() and event_type_name(), so the written tag and the reported name cannot differ. A new kind
 * needs its place in the variant, its name at the same position in the table, and a record()
 * overload.
 */
#include "agent/event.hpp"

#include <array>

#include "platform/json/json.hpp"

namespace zuv::agent {

namespace {

// Indexed by the position of a kind in AgentEvent::Kind, so the order must match the variant:
// ToolEnd is alternative 5 and "tool_end" is entry 5, counting from 0. The compiler checks only
// that there are not too many names; a missing one would shift the later names and leave an empty
// view at the end, and two swapped names would compile as well.
constexpr std::array<std::string_view, AgentEvent::KIND_COUNT> kTypeNames = {
    "agent_start",           "turn_start",           "text_delta",
    "tool_start",            "tool_input_delta",     "tool_end",
    "tool_output_delta",     "turn_end",             "agent_end",
    "error",                 "confirmation_required", "confirmation_received",
    "confirmation_timeout",  "external_task_pending", "external_task_completed",
    "permission_denied",     "context_resolving",    "context_resolved",
    "command_dead_lettered", "command_retry",        "queue_alert",
    "task_updated",          "memory_stored",        "memory_recalled",
    "memories_searched",     "memory_cleared",       "subagent_start",
    "subagent_progress",     "subagent_end",         "planning_start",
    "planning_end",          "step_start",           "step_end",
    "goal_extracted",        "goal_progress",        "goal_achieved",
    "context_compacted",     "persistence_failed",   "btw_answer",
};

// Floats in events are always written at 64-bit width.
constexpr auto wide = json::via<json::F32Wide>;

}  // namespace

// Accepts any index: with 39 kinds, 38 gives "btw_answer" and 39 or more gives an empty view. The
// views point at string literals, so callers may keep them.
std::string_view event_type_name(std::size_t index) {
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

// No bounds check is needed for an event that holds a kind, as the table has exactly one slot per
// alternative.
std::string_view AgentEvent::type() const { return kTypeNames[value.index()]; }

namespace events {
namespace {

using json::Record;
using json::required;
using json::skip_if_none;

// Each kind's fields, in the order they are written.
auto record(const AgentStart*) {
  // The unnamed pointer parameter is only a tag that selects the overload by kind; event_schema()
  // passes a typed null pointer, so it must never be dereferenced. The name given to Record is the
  // struct's, not the JSON "type", which comes from kTypeNames.
  return Record<AgentStart>("AgentStart").field("prompt", &AgentStart::prompt, required);
}

// Key and member are tied only by this pair: renaming the C++ member leaves the JSON as it was,
// while editing the string changes what listeners read.
auto record(const TurnStart*) { return Record<TurnStart>("TurnStart").field("turn", &TurnStart::turn, required); }

auto record(const TextDelta*) { return Record<TextDelta>("TextDelta").field("text", &TextDelta::text, required); }

auto record(const ToolStart*) {
  return Record<ToolStart>("ToolStart").field("id", &ToolStart::id, required).field("name", &ToolStart::name, required);
}

// Carries no tool id, unlike the output delta, so a listener has to tell from the surrounding
// events which call the input belongs to.
auto record(const ToolInputDelta*) {
  return Record<ToolInputDelta>("ToolInputDelta").field("delta", &ToolInputDelta::delta, required);
}

// An exit code of 0 is still written; only metadata can be missing from the object.
auto record(const ToolEnd*) {
  return Record<ToolEnd>("ToolEnd")
      .field("id", &ToolEnd::id, required)
      .field("name", &ToolEnd::name, required)
      .field("output", &ToolEnd::output, required)
      .field("exit_code", &ToolEnd::exit_code, required)
      .field("metadata", &ToolEnd::metadata, skip_if_none);
}

// The id and name repeat in every chunk, filled in by the call's relay route, so chunks of
// different calls can be told apart.
auto record(const ToolOutputDelta*) {
  return Record<ToolOutputDelta>("ToolOutputDelta")
      .field("id", &ToolOutputDelta::id, required)
      .field("name", &ToolOutputDelta::name, required)
      .field("delta", &ToolOutputDelta::delta, required);
}

auto record(const TurnEnd*) {
  return Record<TurnEnd>("TurnEnd").field("turn", &TurnEnd::turn, required).field("usage", &TurnEnd::usage, required);
}

// With neither optional set, the object holds just the type, text and usage. Readers must test for
// the last two keys rather than expect null.
auto record(const AgentEnd*) {
  return Record<AgentEnd>("AgentEnd")
      .field("text", &AgentEnd::text, required)
      .field("usage", &AgentEnd::usage, required)
      .field("meta", &AgentEnd::meta, skip_if_none)
      .field("stop_reason", &AgentEnd::stop_reason, skip_if_none);
}

auto record(const Error*) {
  return Record<Error>("Error").field("message", &Error::message, required);
}

auto record(const ConfirmationRequired*) {
  return Record<ConfirmationRequired>("ConfirmationRequired")
      .field("tool_id", &ConfirmationRequired::tool_id, required)
      .field("tool_name", &ConfirmationRequired::tool_name, required)
      .field("args", &ConfirmationRequired::args, required)
      .field("timeout_ms", &ConfirmationRequired::timeout_ms, required);
}

// The reason has neither required nor skip_if_none: an absent one is written as null, so the key
// is there either way. The tool_id is the one field all three confirmation kinds share, which lets
// a listener match an answer or a timeout to its request.
auto record(const ConfirmationReceived*) {
  return Record<ConfirmationReceived>("ConfirmationReceived")
      .field("tool_id", &ConfirmationReceived::tool_id, required)
      .field("approved", &ConfirmationReceived::approved, required)
      .field("reason", &ConfirmationReceived::reason);
}

auto record(const ConfirmationTimeout*) {
  return Record<ConfirmationTimeout>("ConfirmationTimeout")
      .field("tool_id", &ConfirmationTimeout::tool_id, required)
      .field("action_taken", &ConfirmationTimeout::action_taken, required);
}

// The lane is a queue::SessionLane here, whereas the dead-letter and retry events carry it as a
// plain string.
auto record(const ExternalTaskPending*) {
  return Record<ExternalTaskPending>("ExternalTaskPending")
      .field("task_id", &ExternalTaskPending::task_id, required)
      .field("session_id", &ExternalTaskPending::session_id, required)
      .field("lane", &ExternalTaskPending::lane, required)
      .field("command_type", &ExternalTaskPending::command_type, required)
      .field("payload", &ExternalTaskPending::payload, required)
      .field("timeout_ms", &ExternalTaskPending::timeout_ms, required);
}

auto record(const ExternalTaskCompleted*) {
  return Record<ExternalTaskCompleted>("ExternalTaskCompleted")
      .field("task_id", &ExternalTaskCompleted::task_id, required)
      .field("session_id", &ExternalTaskCompleted::session_id, required)
      .field("success", &ExternalTaskCompleted::success, required);
}

auto record(const PermissionDenied*) {
  return Record<PermissionDenied>("PermissionDenied")
      .field("tool_id", &PermissionDenied::tool_id, required)
      .field("tool_name", &PermissionDenied::tool_name, required)
      .field("args", &PermissionDenied::args, required)
      .field("reason", &PermissionDenied::reason, required);
}

auto record(const ContextResolving*) {
  return Record<ContextResolving>("ContextResolving").field("providers", &ContextResolving::providers, required);
}

auto record(const ContextResolved*) {
  return Record<ContextResolved>("ContextResolved")
      .field("total_items", &ContextResolved::total_items, required)
      .field("total_tokens", &ContextResolved::total_tokens, required);
}

auto record(const CommandDeadLettered*) {
  return Record<CommandDeadLettered>("CommandDeadLettered")
      .field("command_id", &CommandDeadLettered::command_id, required)
      .field("command_type", &CommandDeadLettered::command_type, required)
      .field("lane", &CommandDeadLettered::lane, required)
      .field("error", &CommandDeadLettered::error, required)
      .field("attempts", &CommandDeadLettered::attempts, required);
}

// The key is "attempt", the dead-letter event's is "attempts"; a reader handling both must not mix
// them up.
auto record(const CommandRetry*) {
  return Record<CommandRetry>("CommandRetry")
      .field("command_id", &CommandRetry::command_id, required)
      .field("command_type", &CommandRetry::command_type, required)
      .field("lane", &CommandRetry::lane, required)
      .field("attempt", &CommandRetry::attempt, required)
      .field("delay_ms", &CommandRetry::delay_ms, required);
}

auto record(const QueueAlert*) {
  return Record<QueueAlert>("QueueAlert")
      .field("level", &QueueAlert::level, required)
      .field("alert_type", &QueueAlert::alert_type, required)
      .field("message", &QueueAlert::message, required);
}

auto record(const TaskUpdated*) {
  return Record<TaskUpdated>("TaskUpdated")
      .field("session_id", &TaskUpdated::session_id, required)
      .field("tasks", &TaskUpdated::tasks, required);
}

// The importance is a 32-bit float, so it needs the wide converter; a new float field in any
// record needs it too, to keep the rule above.
auto record(const MemoryStored*) {
  return Record<MemoryStored>("MemoryStored")
      .field("memory_id", &MemoryStored::memory_id, required)
      .field("memory_type", &MemoryStored::memory_type, required)
      .field("importance", &MemoryStored::importance, required, wide)
      .field("tags", &MemoryStored::tags, required);
}

auto record(const MemoryRecalled*) {
  return Record<MemoryRecalled>("MemoryRecalled")
      .field("memory_id", &MemoryRecalled::memory_id, required)
      .field("content", &MemoryRecalled::content, required)
      .field("relevance", &MemoryRecalled::relevance, required, wide);
}

// A search without query text still writes the key, as null, next to the tags.
auto record(const MemoriesSearched*) {
  return Record<MemoriesSearched>("MemoriesSearched")
      .field("query", &MemoriesSearched::query)
      .field("tags", &MemoriesSearched::tags, required)
      .field("result_count", &MemoriesSearched::result_count, required);
}

auto record(const MemoryCleared*) {
  return Record<MemoryCleared>("MemoryCleared")
      .field("tier", &MemoryCleared::tier, required)
      .field("count", &MemoryCleared::count, required);
}

auto record(const SubagentStart*) {
  return Record<SubagentStart>("SubagentStart")
      .field("task_id", &SubagentStart::task_id, required)
      .field("session_id", &SubagentStart::session_id, required)
      .field("parent_session_id", &SubagentStart::parent_session_id, required)
      .field("agent", &SubagentStart::agent, required)
      .field("description", &SubagentStart::description, required);
}

// The parent session and the agent's name are not repeated here; a listener finds them through the
// task_id of the start event.
auto record(const SubagentProgress*) {
  return Record<SubagentProgress>("SubagentProgress")
      .field("task_id", &SubagentProgress::task_id, required)
      .field("session_id", &SubagentProgress::session_id, required)
      .field("status", &SubagentProgress::status, required)
      .field("metadata", &SubagentProgress::metadata, required);
}

auto record(const SubagentEnd*) {
  return Record<SubagentEnd>("SubagentEnd")
      .field("task_id", &SubagentEnd::task_id, required)
      .field("session_id", &SubagentEnd::session_id, required)
      .field("agent", &SubagentEnd::agent, required)
      .field("output", &SubagentEnd::output, required)
      .field("success", &SubagentEnd::success, required);
}

auto record(const PlanningStart*) {
  return Record<PlanningStart>("PlanningStart").field("prompt", &PlanningStart::prompt, required);
}

// The estimate is a number of its own beside the plan; nothing here checks it against the plan's
// steps.
auto record(const PlanningEnd*) {
  return Record<PlanningEnd>("PlanningEnd")
      .field("plan", &PlanningEnd::plan, required)
      .field("estimated_steps", &PlanningEnd::estimated_steps, required);
}

auto record(const StepStart*) {
  return Record<StepStart>("StepStart")
      .field("step_id", &StepStart::step_id, required)
      .field("description", &StepStart::description, required)
      .field("step_number", &StepStart::step_number, required)
      .field("total_steps", &StepStart::total_steps, required);
}

// The status is a planning::TaskStatus, not free text as in the sub-agent's progress. The
// description came with the start event of the same step_id.
auto record(const StepEnd*) {
  return Record<StepEnd>("StepEnd")
      .field("step_id", &StepEnd::step_id, required)
      .field("status", &StepEnd::status, required)
      .field("step_number", &StepEnd::step_number, required)
      .field("total_steps", &StepEnd::total_steps, required);
}

// The goal is a whole planning::AgentGoal here but a plain string in the two goal events below,
// under the same key.
auto record(const GoalExtracted*) {
  return Record<GoalExtracted>("GoalExtracted").field("goal", &GoalExtracted::goal, required);
}

auto record(const GoalProgress*) {
  return Record<GoalProgress>("GoalProgress")
      .field("goal", &GoalProgress::goal, required)
      .field("progress", &GoalProgress::progress, required, wide)
      .field("completed_steps", &GoalProgress::completed_steps, required)
      .field("total_steps", &GoalProgress::total_steps, required);
}

auto record(const GoalAchieved*) {
  return Record<GoalAchieved>("GoalAchieved")
      .field("goal", &GoalAchieved::goal, required)
      .field("total_steps", &GoalAchieved::total_steps, required)
      .field("duration_ms", &GoalAchieved::duration_ms, required);
}

// The value is a fraction despite its name: 0.85 means 85 percent, and is written widened as about
// 0.85000002.
auto record(const ContextCompacted*) {
  return Record<ContextCompacted>("ContextCompacted")
      .field("session_id", &ContextCompacted::session_id, required)
      .field("before_messages", &ContextCompacted::before_messages, required)
      .field("after_messages", &ContextCompacted::after_messages, required)
      .field("percent_before", &ContextCompacted::percent_before, required, wide);
}

auto record(const PersistenceFailed*) {
  return Record<PersistenceFailed>("PersistenceFailed")
      .field("session_id", &PersistenceFailed::session_id, required)
      .field("operation", &PersistenceFailed::operation, required)
      .field("error", &PersistenceFailed::error, required);
}

auto record(const BtwAnswer*) {
  return Record<BtwAnswer>("BtwAnswer")
      .field("question", &BtwAnswer::question, required)
      .field("answer", &BtwAnswer::answer, required)
      .field("usage", &BtwAnswer::usage, required);
}

}  // namespace
}  // namespace events

namespace {

using EventSchema = json::Tagged<AgentEvent, AgentEvent::Kind>;
template <std::size_t I>
using KindAt = std::variant_alternative_t<I, AgentEvent::Kind>;

// Every kind under its type name: a kind without a record does not compile.
template <std::size_t... I>
EventSchema event_schema(std::index_sequence<I...>) {
  // The fold below runs left to right, so variants are added in index order. Its results are
  // discarded: it relies on variant() changing s itself, and std::move is only a cast to call it.
  // The qualified events::record finds only overloads declared above this template, so records
  // must stay ahead of it.
  EventSchema s("AgentEvent", "type", &AgentEvent::value);
  (std::move(s).variant(kTypeNames[I], events::record(static_cast<const KindAt<I>*>(nullptr))), ...);
  return s;
}

}  // namespace

// The pointer is again only a tag and is not read. The schema is built on the first call, which
// the language makes safe for concurrent callers, and the returned reference stays valid until
// static objects are destroyed.
const json::Schema<AgentEvent>& json_schema(const AgentEvent*) {
  static const EventSchema s = event_schema(std::make_index_sequence<AgentEvent::KIND_COUNT>());
  return s;
}

Value to_json(const AgentEvent& event) { return json::to_value(event); }

}  // namespace zuv::agent
