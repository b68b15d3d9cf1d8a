#pragma once
// Hook events: one moment of an agent run (a tool call, a model call, a prompt,
// a response, an error, a session or skill change) as hooks observe it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zuv::hooks {

// Same variants, same order as the kinds of HookEvent.
enum class HookEventType {
  PreToolUse,
  PostToolUse,
  GenerateStart,
  GenerateEnd,
  SessionStart,
  SessionEnd,
  SkillLoad,
  SkillUnload,
  PrePrompt,
  PostResponse,
  OnError,
};

// Variant name, "PreToolUse" ... "OnError".
const char* debug_name(HookEventType type);
// The JSON name written as "event_type": "pre_tool_use" ... "on_error".
const char* json_name(HookEventType type);

enum class ErrorType { ToolFailure, LlmFailure, PermissionDenied, Timeout, Other };

// Variant name, "ToolFailure" ... "Other".
const char* debug_name(ErrorType type);
// "tool_failure", "llm_failure", "permission_denied", "timeout", "other".
const char* json_name(ErrorType type);

struct ToolResultData {
  bool success = false;
  std::string output;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  bool operator==(const ToolResultData&) const = default;
};

struct ToolCallInfo {
  std::string name;
  Value args;
  bool operator==(const ToolCallInfo&) const = default;
};

// Signed counts: the producer converts from the unsigned token usage.
struct TokenUsageInfo {
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t total_tokens = 0;
  bool operator==(const TokenUsageInfo&) const = default;
};

struct PreToolUseEvent {
  std::string session_id;
  std::string tool;
  Value args;
  std::string working_directory;
  std::vector<std::string> recent_tools;
  bool operator==(const PreToolUseEvent&) const = default;
};

struct PostToolUseEvent {
  std::string session_id;
  std::string tool;
  Value args;
  ToolResultData result;
  bool operator==(const PostToolUseEvent&) const = default;
};

struct GenerateStartEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  std::vector<std::string> available_tools;
  bool operator==(const GenerateStartEvent&) const = default;
};

struct GenerateEndEvent {
  std::string session_id;
  std::string prompt;
  std::string response_text;
  std::vector<ToolCallInfo> tool_calls;
  TokenUsageInfo usage;
  std::uint64_t duration_ms = 0;
  bool operator==(const GenerateEndEvent&) const = default;
};

struct SessionStartEvent {
  std::string session_id;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  bool operator==(const SessionStartEvent&) const = default;
};

struct SessionEndEvent {
  std::string session_id;
  std::int32_t total_tokens = 0;
  std::int32_t total_tool_calls = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const SessionEndEvent&) const = default;
};

// Skill events carry no session id.
struct SkillLoadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::int64_t loaded_at = 0;  // Unix milliseconds
  bool operator==(const SkillLoadEvent&) const = default;
};

struct SkillUnloadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::uint64_t duration_ms = 0;
  bool operator==(const SkillUnloadEvent&) const = default;
};

struct PrePromptEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::uint64_t message_count = 0;
  bool operator==(const PrePromptEvent&) const = default;
};

struct PostResponseEvent {
  std::string session_id;
  std::string response_text;
  std::uint64_t tool_calls_count = 0;
  TokenUsageInfo usage;
  std::uint64_t duration_ms = 0;
  bool operator==(const PostResponseEvent&) const = default;
};

struct OnErrorEvent {
  std::string session_id;
  ErrorType error_type = ErrorType::Other;
  std::string error_message;
  Value context;
  bool operator==(const OnErrorEvent&) const = default;
};

// A tagged union of the eleven kinds; the alternative index equals the
// HookEventType value. Copies are deep.
class HookEvent {
 public:
  using Payload = std::variant<PreToolUseEvent, PostToolUseEvent, GenerateStartEvent, GenerateEndEvent,
                               SessionStartEvent, SessionEndEvent, SkillLoadEvent, SkillUnloadEvent,
                               PrePromptEvent, PostResponseEvent, OnErrorEvent>;

  HookEvent(PreToolUseEvent p) : payload_(std::move(p)) {}
  HookEvent(PostToolUseEvent p) : payload_(std::move(p)) {}
  HookEvent(GenerateStartEvent p) : payload_(std::move(p)) {}
  HookEvent(GenerateEndEvent p) : payload_(std::move(p)) {}
  HookEvent(SessionStartEvent p) : payload_(std::move(p)) {}
  HookEvent(SessionEndEvent p) : payload_(std::move(p)) {}
  HookEvent(SkillLoadEvent p) : payload_(std::move(p)) {}
  HookEvent(SkillUnloadEvent p) : payload_(std::move(p)) {}
  HookEvent(PrePromptEvent p) : payload_(std::move(p)) {}
  HookEvent(PostResponseEvent p) : payload_(std::move(p)) {}
  HookEvent(OnErrorEvent p) : payload_(std::move(p)) {}

  HookEventType event_type() const { return static_cast<HookEventType>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The session id of every kind but the skill events, which have none.
  const std::string* session_id() const;

  // Compact JSON text: {"event_type":"...","payload":{...}} with the payload's
  // fields in declaration order and absent optionals written as null.
  std::string to_json() const;

  bool operator==(const HookEvent&) const = default;

 private:
  Payload payload_;
};

// The event as its JSON form; the writer decides text or value and spacing.
void write_json(json::Writer& w, const HookEvent& event);
// The three counts as an object, keys in field order.
void write_json(json::Writer& w, const TokenUsageInfo& usage);

}  // namespace zuv::hooks
