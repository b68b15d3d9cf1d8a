#include "hooks/events.hpp"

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
  return "";
}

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

// Writes one compact JSON object, keys in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  std::string& key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // field names need no escaping
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Invalid UTF-8 in a text becomes U+FFFD, so writing never fails.
void put(std::string& out, const Value& v) {
  out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
}
void put(std::string& out, const std::string& s) { put(out, Value(s)); }
void put(std::string& out, const char* s) { put(out, Value(s)); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, std::int32_t n) { out += std::to_string(n); }
void put(std::string& out, std::int64_t n) { out += std::to_string(n); }
void put(std::string& out, std::uint64_t n) { out += std::to_string(n); }
void put(std::string& out, ErrorType t) { put(out, json_name(t)); }

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) put(out, *v);
  else out += "null";
}

void put(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put(out, list[i]);
  }
  out += ']';
}

void put(std::string& out, const ToolResultData& r) {
  ObjectWriter w(out);
  put(w.key("success"), r.success);
  put(w.key("output"), r.output);
  put(w.key("exit_code"), r.exit_code);
  put(w.key("duration_ms"), r.duration_ms);
}

void put(std::string& out, const ToolCallInfo& c) {
  ObjectWriter w(out);
  put(w.key("name"), c.name);
  put(w.key("args"), c.args);
}

void put(std::string& out, const std::vector<ToolCallInfo>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put(out, list[i]);
  }
  out += ']';
}

void put(std::string& out, const TokenUsageInfo& u) {
  ObjectWriter w(out);
  put(w.key("prompt_tokens"), u.prompt_tokens);
  put(w.key("completion_tokens"), u.completion_tokens);
  put(w.key("total_tokens"), u.total_tokens);
}

void put(std::string& out, const PreToolUseEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("tool"), e.tool);
  put(w.key("args"), e.args);
  put(w.key("working_directory"), e.working_directory);
  put(w.key("recent_tools"), e.recent_tools);
}

void put(std::string& out, const PostToolUseEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("tool"), e.tool);
  put(w.key("args"), e.args);
  put(w.key("result"), e.result);
}

void put(std::string& out, const GenerateStartEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("prompt"), e.prompt);
  put(w.key("system_prompt"), e.system_prompt);
  put(w.key("model_provider"), e.model_provider);
  put(w.key("model_name"), e.model_name);
  put(w.key("available_tools"), e.available_tools);
}

void put(std::string& out, const GenerateEndEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("prompt"), e.prompt);
  put(w.key("response_text"), e.response_text);
  put(w.key("tool_calls"), e.tool_calls);
  put(w.key("usage"), e.usage);
  put(w.key("duration_ms"), e.duration_ms);
}

void put(std::string& out, const SessionStartEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("system_prompt"), e.system_prompt);
  put(w.key("model_provider"), e.model_provider);
  put(w.key("model_name"), e.model_name);
}

void put(std::string& out, const SessionEndEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("total_tokens"), e.total_tokens);
  put(w.key("total_tool_calls"), e.total_tool_calls);
  put(w.key("duration_ms"), e.duration_ms);
}

void put(std::string& out, const SkillLoadEvent& e) {
  ObjectWriter w(out);
  put(w.key("skill_name"), e.skill_name);
  put(w.key("tool_names"), e.tool_names);
  put(w.key("version"), e.version);
  put(w.key("description"), e.description);
  put(w.key("loaded_at"), e.loaded_at);
}

void put(std::string& out, const SkillUnloadEvent& e) {
  ObjectWriter w(out);
  put(w.key("skill_name"), e.skill_name);
  put(w.key("tool_names"), e.tool_names);
  put(w.key("duration_ms"), e.duration_ms);
}

void put(std::string& out, const PrePromptEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("prompt"), e.prompt);
  put(w.key("system_prompt"), e.system_prompt);
  put(w.key("message_count"), e.message_count);
}

void put(std::string& out, const PostResponseEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("response_text"), e.response_text);
  put(w.key("tool_calls_count"), e.tool_calls_count);
  put(w.key("usage"), e.usage);
  put(w.key("duration_ms"), e.duration_ms);
}

void put(std::string& out, const OnErrorEvent& e) {
  ObjectWriter w(out);
  put(w.key("session_id"), e.session_id);
  put(w.key("error_type"), e.error_type);
  put(w.key("error_message"), e.error_message);
  put(w.key("context"), e.context);
}

}  // namespace

const std::string* HookEvent::session_id() const {
  return std::visit(
      [](const auto& p) -> const std::string* {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SkillLoadEvent> || std::is_same_v<P, SkillUnloadEvent>) return nullptr;
        else return &p.session_id;
      },
      payload_);
}

std::string HookEvent::to_json() const {
  std::string out;
  {
    ObjectWriter w(out);
    put(w.key("event_type"), json_name(event_type()));
    std::visit([&](const auto& p) { put(w.key("payload"), p); }, payload_);
  }
  return out;
}

std::string to_json(const TokenUsageInfo& usage) {
  std::string out;
  put(out, usage);
  return out;
}

}  // namespace zuv::hooks
