#pragma once
// Event records sent to the harness ("qlx/event" params and "qlx/batch"
// events) and the batch answer. Written through JSON values, so every object
// reaches the wire with its members sorted by key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/src/protocol/decision.hpp"
#include "platform/json/fwd.hpp"

namespace zuv_qlx::protocol {

enum class EventType {
  Handshake,
  PreAction,
  PostAction,
  PrePrompt,
  PostResponse,
  SessionStart,
  SessionEnd,
  Error,
  Query,
  Heartbeat,
  Idle,
};

const zuv::json::EnumNames<EventType>& json_enum_names(const EventType*);
// "pre_action" and so on.
std::string_view wire_name(EventType type);
// Sent as a request whose answer is a decision; the others are notifications.
bool is_blocking(EventType type);

struct SessionStats {
  std::uint64_t total_actions = 0;
  std::int32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t error_count = 0;
};

struct MemorySummary {
  std::string memory_type;
  std::uint64_t total_items = 0;
  std::vector<std::string> recent_topics;
};

struct Fact {
  std::string content;
  std::string source;
  float confidence = 0;  // widened to 64 bits when written; NaN and infinities as null
};

struct EventContext {
  std::optional<std::vector<Fact>> recent_facts;
  std::optional<MemorySummary> memory_summary;
  std::optional<SessionStats> session_stats;
  std::optional<std::string> current_task;
  std::optional<Metadata> capabilities;
};

struct QlxEvent {
  EventType event_type = EventType::Heartbeat;
  std::string session_id;
  std::string agent_id;
  std::string timestamp;  // RFC 3339 with the offset "+00:00"
  std::uint32_t depth = 0;
  Value payload;
  std::optional<EventContext> context;
  std::optional<Metadata> metadata;
};

struct BatchRequest {
  std::vector<QlxEvent> events;
};

struct BatchResponse {
  std::vector<Decision> decisions;
};

const zuv::json::Schema<SessionStats>& json_schema(const SessionStats*);
const zuv::json::Schema<MemorySummary>& json_schema(const MemorySummary*);
const zuv::json::Schema<Fact>& json_schema(const Fact*);
const zuv::json::Schema<EventContext>& json_schema(const EventContext*);
const zuv::json::Schema<QlxEvent>& json_schema(const QlxEvent*);
const zuv::json::Schema<BatchRequest>& json_schema(const BatchRequest*);
const zuv::json::Schema<BatchResponse>& json_schema(const BatchResponse*);

// The current UTC time as the events carry it.
std::string event_timestamp();

Value to_value(const QlxEvent& event);
Value to_value(const BatchRequest& batch);
// Throws zuv::json::JsonError.
BatchResponse batch_response_from_value(const Value& v);

}  // namespace zuv_qlx::protocol
