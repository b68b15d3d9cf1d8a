/*
 * Maps the event and batch records to and from JSON values. Each json_schema overload keeps its
 * field table in a function-local static, built thread-safely on the first call, so the returned
 * reference stays good until program exit. The pointer parameter is never read: its type alone
 * picks the overload. The conversions at the end work from these tables, a batch nesting events
 * and an event nesting its context, so a key changed in a table changes what the harness sees.
 */
#include "harness/src/protocol/event.hpp"

#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace zuv_qlx::protocol {

namespace json = zuv::json;

// A new enumerator needs a row here as well as its line in the header, since this table is where
// its wire text comes from.
const json::EnumNames<EventType>& json_enum_names(const EventType*) {
  static const json::EnumNames<EventType> names{{
      {EventType::Handshake, "handshake"},
      {EventType::PreAction, "pre_action"},
      {EventType::PostAction, "post_action"},
      {EventType::PrePrompt, "pre_prompt"},
      {EventType::PostResponse, "post_response"},
      {EventType::SessionStart, "session_start"},
      {EventType::SessionEnd, "session_end"},
      {EventType::Error, "error"},
      {EventType::Query, "query"},
      {EventType::Heartbeat, "heartbeat"},
      {EventType::Idle, "idle"},
  }};
  return names;
}

std::string_view wire_name(EventType type) { return json::enum_name(type); }

// Four of the eleven types block. The other seven, and any added later, give false unless listed
// here, and without a switch the compiler cannot warn about one left out.
bool is_blocking(EventType type) {
  return type == EventType::Handshake || type == EventType::PreAction || type == EventType::PrePrompt ||
         type == EventType::Query;
}

// total_tokens is a signed 32-bit count between unsigned 64-bit ones, so it tops out at
// 2,147,483,647.
const json::Schema<SessionStats>& json_schema(const SessionStats*) {
  static const auto s = json::Record<SessionStats>("SessionStats")
                            .field("total_actions", &SessionStats::total_actions, json::required)
                            .field("total_tokens", &SessionStats::total_tokens, json::required)
                            .field("duration_ms", &SessionStats::duration_ms, json::required)
                            .field("error_count", &SessionStats::error_count, json::required);
  return s;
}

const json::Schema<MemorySummary>& json_schema(const MemorySummary*) {
  static const auto s = json::Record<MemorySummary>("MemorySummary")
                            .field("memory_type", &MemorySummary::memory_type, json::required)
                            .field("total_items", &MemorySummary::total_items, json::required)
                            .field("recent_topics", &MemorySummary::recent_topics, json::required);
  return s;
}

// F32Wide writes the float's exact value as a double, so 0.1f goes out as about 0.100000001490116
// and not as 0.1.
const json::Schema<Fact>& json_schema(const Fact*) {
  static const auto s = json::Record<Fact>("Fact")
                            .field("content", &Fact::content, json::required)
                            .field("source", &Fact::source, json::required)
                            .field("confidence", &Fact::confidence, json::required, json::via<json::F32Wide>);
  return s;
}

// All five members may be left out, so a context with nothing set is still an object, unlike an
// event whose context is itself unset.
const json::Schema<EventContext>& json_schema(const EventContext*) {
  static const auto s = json::Record<EventContext>("EventContext")
                            .field("recent_facts", &EventContext::recent_facts, json::skip_if_none)
                            .field("memory_summary", &EventContext::memory_summary, json::skip_if_none)
                            .field("session_stats", &EventContext::session_stats, json::skip_if_none)
                            .field("current_task", &EventContext::current_task, json::skip_if_none)
                            .field("capabilities", &EventContext::capabilities, json::skip_if_none);
  return s;
}

// The order of these calls is not the wire order: with context and metadata unset, the keys go out
// as agent_id, depth, event_type, payload, session_id, timestamp.
const json::Schema<QlxEvent>& json_schema(const QlxEvent*) {
  static const auto s = json::Record<QlxEvent>("QlxEvent")
                            .field("event_type", &QlxEvent::event_type, json::required)
                            .field("session_id", &QlxEvent::session_id, json::required)
                            .field("agent_id", &QlxEvent::agent_id, json::required)
                            .field("timestamp", &QlxEvent::timestamp, json::required)
                            .field("depth", &QlxEvent::depth, json::required)
                            .field("payload", &QlxEvent::payload, json::required)
                            .field("context", &QlxEvent::context, json::skip_if_none)
                            .field("metadata", &QlxEvent::metadata, json::skip_if_none);
  return s;
}

const json::Schema<BatchRequest>& json_schema(const BatchRequest*) {
  static const auto s =
      json::Record<BatchRequest>("BatchRequest").field("events", &BatchRequest::events, json::required);
  return s;
}

// Nothing here ties the number of decisions to the number of events sent, so a caller that pairs
// them by position has to compare the counts itself.
const json::Schema<BatchResponse>& json_schema(const BatchResponse*) {
  static const auto s =
      json::Record<BatchResponse>("BatchResponse").field("decisions", &BatchResponse::decisions, json::required);
  return s;
}

std::string event_timestamp() {
  std::string t = zuv::platform::format_rfc3339(zuv::platform::now_utc());
  // Only a trailing Z is swapped: a time ending in 12:30:00Z becomes 12:30:00+00:00. The empty
  // test comes first because back() on an empty string is undefined.
  if (!t.empty() && t.back() == 'Z') t.replace(t.size() - 1, 1, "+00:00");
  return t;
}

// The json:: qualifier matters: an unqualified call would pick this same overload and recurse
// without end.
Value to_value(const QlxEvent& event) { return json::to_value(event); }
Value to_value(const BatchRequest& batch) { return json::to_value(batch); }
BatchResponse batch_response_from_value(const Value& v) { return json::from_value<BatchResponse>(v); }

}  // namespace zuv_qlx::protocol
