#pragma once
// The stored form of a session: its id, a snapshot of its configuration, its
// state, the conversation, usage and cost figures, tool names, thinking
// settings, time stamps, model connection settings, plan steps and parent id.
// Plain values: a copy is deep and shares nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/telemetry.hpp"
#include "config/config.hpp"
#include "llm/llm.hpp"
#include "planning/planning.hpp"
#include "platform/json/fwd.hpp"
#include "prompts/prompts.hpp"
#include "queue/config.hpp"
#include "security/security.hpp"

namespace zuv::llm::detail {
class MessageTexts;
}

namespace zuv::conversation {

struct SessionConfig {
  std::string name;
  std::string workspace;  // path text
  std::optional<std::string> system_prompt;
  std::uint32_t max_context_length = 0;
  bool auto_compact = false;
  float auto_compact_threshold = 0.8f;
  config::StorageBackend storage_type = config::StorageBackend::File;
  std::optional<queue::SessionQueueConfig> queue_config;
  std::optional<hitl::ConfirmationPolicy> confirmation_policy;
  std::optional<permissions::PermissionPolicy> permission_policy;
  std::optional<std::string> parent_id;
  std::optional<security::SecurityConfig> security_config;
  prompts::PlanningMode planning_mode = prompts::PlanningMode::Auto;
  bool goal_tracking = false;
};

enum class SessionState { Unknown, Active, Paused, Completed, Error };

struct ContextUsage {
  std::uint64_t used_tokens = 0;
  std::uint64_t max_tokens = 0;
  float percent = 0.0f;
  std::uint64_t turns = 0;
  bool operator==(const ContextUsage&) const = default;
};

// `api_key` is kept in memory when read but never written.
struct LlmConfigData {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  bool operator==(const LlmConfigData&) const = default;
};

struct SessionData {
  std::string id;
  SessionConfig config;
  SessionState state = SessionState::Unknown;
  std::vector<llm::Message> messages;
  ContextUsage context_usage;
  llm::TokenUsage total_usage;
  double total_cost = 0.0;
  std::optional<std::string> model_name;
  std::vector<telemetry::LlmCostRecord> cost_records;
  std::vector<std::string> tool_names;
  bool thinking_enabled = false;
  std::optional<std::uint64_t> thinking_budget;
  std::int64_t created_at = 0;  // Unix seconds, UTC
  std::int64_t updated_at = 0;
  std::optional<LlmConfigData> llm_config;
  std::vector<planning::Task> tasks;  // also read under "todos"
  std::optional<std::string> parent_id;

  // The names of the definitions, in their order.
  static std::vector<std::string> tool_names_from_definitions(const std::vector<llm::ToolDefinition>& definitions);
};

// The deepest nesting of arrays and objects that the session reader accepts,
// the record's own levels included.
inline constexpr int kMaxSessionDepth = 127;

// The pretty JSON text of a record (two-space indents, fixed key order, no
// final newline). Throws json::JsonError when the text could not be read back:
// nesting deeper than kMaxSessionDepth ("recursion limit exceeded") or a
// floating-point field that is not finite.
std::string to_json_pretty(const SessionData& data);
// The same text for a record whose messages are held apart: `head` holds
// every other field (its own list must be empty; std::invalid_argument
// otherwise) and `messages` the list, which is not copied. Each message's text
// (at its indentation in the record) and depth are kept in `texts` between
// calls, so a save of a mostly unchanged history writes only the new
// messages afresh.
std::string to_json_pretty(const SessionData& head, const llm::History& messages,
                           llm::detail::MessageTexts& texts);

// Reads one record from JSON text (white space may surround it). Throws
// json::JsonError with the reader's text and position.
SessionData from_json(std::string_view text);

// "Unknown", "Active", "Paused", "Completed", "Error"
const json::EnumNames<SessionState>& json_enum_names(const SessionState*);
const json::Schema<SessionConfig>& json_schema(const SessionConfig*);
const json::Schema<ContextUsage>& json_schema(const ContextUsage*);
const json::Schema<LlmConfigData>& json_schema(const LlmConfigData*);
const json::Schema<SessionData>& json_schema(const SessionData*);

}  // namespace zuv::conversation
