/*
 * Turns hook events into JSON text and the two enums into their names. An event is written as an
 * envelope holding its JSON name and a payload; std::visit picks the put overload for the
 * payload's type, which writes one object through a chain of field calls. Each field calls put
 * again for its value, so nested structs, lists and optionals are handled by overload resolution.
 * There is no shared state: the output goes to the writer passed down by reference, and the order
 * of calls is the order of the text.
 */
#include "hooks/events.hpp"

#include "platform/json/writer.hpp"

namespace zuv::hooks {

const char* debug_name(HookEventType type) {
  switch (type) {
    case HookEventType::PreToolUse: return "PreToolUse";
    case HookEventType::PostToolUse: return "PostToolUse";
    case HookEventType::GenerateStart: return "GenerateStart";
    case HookEventType::GenerateEnd: return "GenerateEnd";
    case HookEventType::SessionStart: return "SessionStart";
    case HookEventType::SessionEnd: return "SessionEnd";
    case HookEventType::SkillLoad: return "SkillLoad";
    case HookEventType::SkillUnload: return "SkillUnload";
    case HookEventType::PrePrompt: return "PrePrompt";
    case HookEventType::PostResponse: return "PostResponse";
    case HookEventType::OnError: return "OnError";
  }
  // Reached only by a value cast from outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind is missing here.
  return "";
}

// These strings are what readers of the JSON see as "event_type", so renaming an enumerator must
// not change them.
const char* json_name(HookEventType type) {
  switch (type) {
    case HookEventType::PreToolUse: return "pre_tool_use";
    case HookEventType::PostToolUse: return "post_tool_use";
    case HookEventType::GenerateStart: return "generate_start";
    case HookEventType::GenerateEnd: return "generate_end";
    case HookEventType::SessionStart: return "session_start";
    case HookEventType::SessionEnd: return "session_end";
    case HookEventType::SkillLoad: return "skill_load";
    case HookEventType::SkillUnload: return "skill_unload";
    case HookEventType::PrePrompt: return "pre_prompt";
    case HookEventType::PostResponse: return "post_response";
    case HookEventType::OnError: return "on_error";
  }
  return "";
}

const char* debug_name(ErrorType type) {
  switch (type) {
    case ErrorType::ToolFailure: return "ToolFailure";
    case ErrorType::LlmFailure: return "LlmFailure";
    case ErrorType::PermissionDenied: return "PermissionDenied";
    case ErrorType::Timeout: return "Timeout";
    case ErrorType::Other: return "Other";
  }
  return "";
}

// Reaches the JSON through the ErrorType overload of put, as the "error_type" of an error event.
const char* json_name(ErrorType type) {
  switch (type) {
    case ErrorType::ToolFailure: return "tool_failure";
    case ErrorType::LlmFailure: return "llm_failure";
    case ErrorType::PermissionDenied: return "permission_denied";
    case ErrorType::Timeout: return "timeout";
    case ErrorType::Other: return "other";
  }
  return "";
}

namespace {

using json::Writer;

void put(Writer& w, const Value& v) { w.value(v); }
void put(Writer& w, const std::string& s) { w.string(s); }
// A string literal passed to put would land here, since pointer to bool is a better match than a
// conversion to std::string. Text must therefore arrive as std::string, or go to w.string directly
// as in the ErrorType overload.
void put(Writer& w, bool b) { w.boolean(b); }
void put(Writer& w, std::int32_t n) { w.i64(n); }
void put(Writer& w, std::int64_t n) { w.i64(n); }
// Kept apart from the signed overloads so that counts above the int64 maximum are not turned
// negative.
void put(Writer& w, std::uint64_t n) { w.u64(n); }
void put(Writer& w, ErrorType t) { w.string(json_name(t)); }
// Declared ahead because the templates below find put by ordinary lookup where they are defined.
// Argument-dependent lookup does not search this unnamed namespace, so an overload for a field or
// list element type must be declared above them.
void put(Writer& w, const ToolResultData& r);
void put(Writer& w, const ToolCallInfo& c);
void put(Writer& w, const TokenUsageInfo& u) { write_json(w, u); }

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  // An empty optional still yields a value, so its key stays in the object: a missing exit code
  // gives "exit_code":null.
  if (v) put(w, *v);
  else w.null();
}

template <class T>
void put(Writer& w, const std::vector<T>& list) {
  // An empty list comes out as [], not null.
  w.begin_array();
  for (const auto& item : list) put(w, item);
  w.end_array();
}

// Writes one object whose members come in the order they are given.
class Object {
 public:
  // The braces follow the object's lifetime. In the put functions it is a temporary that dies at
  // the semicolon, after the last field, so a call with name "ls" and args 1 gives
  // {"name":"ls","args":1}. A nested value opens and closes its own object inside field, before
  // the outer one goes on.
  explicit Object(Writer& w) : w_(w) { w_.begin_object(); }
  ~Object() { w_.end_object(); }
  template <class T>
  Object& field(std::string_view name, const T& v) {
    w_.key(name);
    put(w_, v);
    return *this;
  }

 private:
  Writer& w_;
};

// Field order here and in the overloads below is the order in the text, and the header promises
// declaration order. A member added to a struct is not written until it is added here too.
void put(Writer& w, const ToolResultData& r) {
  Object(w)
      .field("success", r.success)
      .field("output", r.output)
      .field("exit_code", r.exit_code)
      .field("duration_ms", r.duration_ms);
}

void put(Writer& w, const ToolCallInfo& c) { Object(w).field("name", c.name).field("args", c.args); }

void put(Writer& w, const PreToolUseEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("tool", e.tool)
      .field("args", e.args)
      .field("working_directory", e.working_directory)
      .field("recent_tools", e.recent_tools);
}

void put(Writer& w, const PostToolUseEvent& e) {
  Object(w).field("session_id", e.session_id).field("tool", e.tool).field("args", e.args).field("result", e.result);
}

void put(Writer& w, const GenerateStartEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("system_prompt", e.system_prompt)
      .field("model_provider", e.model_provider)
      .field("model_name", e.model_name)
      .field("available_tools", e.available_tools);
}

// tool_calls goes through the vector template to the ToolCallInfo overload, and usage through
// write_json, so both nest as complete values.
void put(Writer& w, const GenerateEndEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("response_text", e.response_text)
      .field("tool_calls", e.tool_calls)
      .field("usage", e.usage)
      .field("duration_ms", e.duration_ms);
}

void put(Writer& w, const SessionStartEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("system_prompt", e.system_prompt)
      .field("model_provider", e.model_provider)
      .field("model_name", e.model_name);
}

void put(Writer& w, const SessionEndEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("total_tokens", e.total_tokens)
      .field("total_tool_calls", e.total_tool_calls)
      .field("duration_ms", e.duration_ms);
}

void put(Writer& w, const SkillLoadEvent& e) {
  Object(w)
      .field("skill_name", e.skill_name)
      .field("tool_names", e.tool_names)
      .field("version", e.version)
      .field("description", e.description)
      .field("loaded_at", e.loaded_at);
}

void put(Writer& w, const SkillUnloadEvent& e) {
  Object(w).field("skill_name", e.skill_name).field("tool_names", e.tool_names).field("duration_ms", e.duration_ms);
}

void put(Writer& w, const PrePromptEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("system_prompt", e.system_prompt)
      .field("message_count", e.message_count);
}

void put(Writer& w, const PostResponseEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("response_text", e.response_text)
      .field("tool_calls_count", e.tool_calls_count)
      .field("usage", e.usage)
      .field("duration_ms", e.duration_ms);
}

// error_type appears as its snake_case name, and context is written as whatever JSON value it
// holds.
void put(Writer& w, const OnErrorEvent& e) {
  Object(w)
      .field("session_id", e.session_id)
      .field("error_type", e.error_type)
      .field("error_message", e.error_message)
      .field("context", e.context);
}

}  // namespace

// The pointer refers into this event's payload, so it is valid only while the event lives and is
// not assigned to. Callers must handle null for skill events.
const std::string* HookEvent::session_id() const {
  return std::visit(
      [](const auto& p) -> const std::string* {
        using P = std::decay_t<decltype(p)>;
        // This must be if constexpr: the skill structs have no session_id member, so the other
        // branch would not compile for them. The explicit return type gives all alternatives the
        // one result type std::visit requires.
        if constexpr (std::is_same_v<P, SkillLoadEvent> || std::is_same_v<P, SkillUnloadEvent>) return nullptr;
        else return &p.session_id;
      },
      payload_);
}

void write_json(json::Writer& w, const HookEvent& event) {
  w.begin_object();
  w.key("event_type");
  // The name is derived from the variant's index, so index 0 gives "pre_tool_use". Reordering
  // either the enum or the variant alone would label payloads wrongly.
  w.string(json_name(event.event_type()));
  w.key("payload");
  std::visit([&](const auto& p) { put(w, p); }, event.payload());
  w.end_object();
}

void write_json(json::Writer& w, const TokenUsageInfo& u) {
  Object(w)
      .field("prompt_tokens", u.prompt_tokens)
      .field("completion_tokens", u.completion_tokens)
      .field("total_tokens", u.total_tokens);
}

std::string HookEvent::to_json() const {
  std::string out;
  // The writer is built on out, so out must be declared first and outlive it.
  json::Writer w(out);
  write_json(w, *this);
  return out;
}

}  // namespace zuv::hooks
