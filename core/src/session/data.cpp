/*
 * Turns a session record into pretty JSON text and back. Field tables for the record's types tell
 * the JSON library which keys to write and read, and both writers and the reader go through them.
 * One writer takes a complete record; the other takes a record with an empty message list, writes
 * it as a frame and splices in message texts kept from earlier saves. Both refuse non-finite
 * numbers and too much nesting, so that a saved record can be read again.
 */
#include "session/data.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "llm/request_body.hpp"
#include "platform/json/json.hpp"

namespace zuv::conversation {

std::vector<std::string> SessionData::tool_names_from_definitions(
    const std::vector<llm::ToolDefinition>& definitions) {
  std::vector<std::string> names;
  names.reserve(definitions.size());
  for (const auto& d : definitions) names.push_back(d.name);
  return names;
}

// The pointer is never read; its type only selects the overload, so callers can pass null. The
// table is built on the first call and lives until the program ends, which keeps the returned
// reference valid.
const json::EnumNames<SessionState>& json_enum_names(const SessionState*) {
  static const json::EnumNames<SessionState> names{{{SessionState::Unknown, "Unknown"},
                                                    {SessionState::Active, "Active"},
                                                    {SessionState::Paused, "Paused"},
                                                    {SessionState::Completed, "Completed"},
                                                    {SessionState::Error, "Error"}}};
  return names;
}

const json::Schema<SessionConfig>& json_schema(const SessionConfig*) {
  using R = SessionConfig;
  // The strings are the keys of stored records. Renaming a required one makes sessions saved
  // earlier unreadable, and reordering the calls changes the order of the keys in the text.
  static const auto s = json::Record<R>("SessionConfig")
                            .field("name", &R::name, json::required)
                            .field("workspace", &R::workspace, json::required)
                            .field("system_prompt", &R::system_prompt)
                            .field("max_context_length", &R::max_context_length, json::required)
                            .field("auto_compact", &R::auto_compact, json::required)
                            .field("auto_compact_threshold", &R::auto_compact_threshold)
                            .field("storage_type", &R::storage_type)
                            .field("queue_config", &R::queue_config, json::skip_if_none)
                            .field("confirmation_policy", &R::confirmation_policy, json::skip_if_none)
                            .field("permission_policy", &R::permission_policy, json::skip_if_none)
                            .field("parent_id", &R::parent_id, json::skip_if_none)
                            .field("security_config", &R::security_config, json::skip_if_none)
                            .field("planning_mode", &R::planning_mode)
                            .field("goal_tracking", &R::goal_tracking);
  return s;
}

const json::Schema<ContextUsage>& json_schema(const ContextUsage*) {
  using R = ContextUsage;
  static const auto s = json::Record<R>("ContextUsage")
                            .field("used_tokens", &R::used_tokens, json::required)
                            .field("max_tokens", &R::max_tokens, json::required)
                            .field("percent", &R::percent, json::required)
                            .field("turns", &R::turns, json::required);
  return s;
}

const json::Schema<LlmConfigData>& json_schema(const LlmConfigData*) {
  using R = LlmConfigData;
  static const auto s =
      json::Record<R>("LlmConfigData")
          .field("provider", &R::provider, json::required)
          .field("model", &R::model, json::required)
          // read so that a stored key still works in memory, never written back
          .field("api_key", &R::api_key, json::skip_if([](const std::optional<std::string>&) { return true; }))
          .field("base_url", &R::base_url);
  return s;
}

const json::Schema<SessionData>& json_schema(const SessionData*) {
  using R = SessionData;
  // The second to_json_pretty looks for the text of an empty "messages" list in what this table
  // writes, so that key must keep its name and must be written even when the list is empty.
  static const auto s = json::Record<R>("SessionData")
                            .field("id", &R::id, json::required)
                            .field("config", &R::config, json::required)
                            .field("state", &R::state, json::required)
                            .field("messages", &R::messages, json::required)
                            .field("context_usage", &R::context_usage, json::required)
                            .field("total_usage", &R::total_usage, json::required)
                            .field("total_cost", &R::total_cost)
                            .field("model_name", &R::model_name, json::skip_if_none)
                            .field("cost_records", &R::cost_records)
                            .field("tool_names", &R::tool_names, json::required)
                            .field("thinking_enabled", &R::thinking_enabled, json::required)
                            .field("thinking_budget", &R::thinking_budget)
                            .field("created_at", &R::created_at, json::required)
                            .field("updated_at", &R::updated_at, json::required)
                            .field("llm_config", &R::llm_config, json::skip_if_none)
                            .field("tasks", &R::tasks, json::alias("todos"))
                            .field("parent_id", &R::parent_id, json::skip_if_none);
  return s;
}

namespace {

// The deepest nesting of arrays and objects in well-formed JSON text.
int max_depth(std::string_view text) {
  // Counts brackets without parsing: {"a":[1,{}]} goes 1, 2, 3 and gives 3, while a bare number or
  // string gives 0. Closing brackets are not matched to their openers, so the text must be well
  // formed.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that the quote in \" does not end the string and
      // brackets after it are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        if (++depth > deepest) deepest = depth;
        break;
      case '}':
      case ']': --depth; break;
      default: break;
    }
  }
  return deepest;
}

// What goes before each message of the list but the first.
constexpr std::string_view kSeparator = ",\n    ";

void require_finite(double v, std::string_view key) {
  // the writer would put null here, which the reader refuses for these keys
  if (!std::isfinite(v)) throw json::JsonError("`" + std::string(key) + "` is not a finite number");
}

}  // namespace

// The finite checks come first, because once the text is written a bad number is only a null in
// it. The depth is measured on the finished text.
std::string to_json_pretty(const SessionData& data) {
  require_finite(data.total_cost, "total_cost");
  require_finite(data.context_usage.percent, "percent");
  require_finite(data.config.auto_compact_threshold, "auto_compact_threshold");
  std::string text = json::to_string_pretty(data);
  if (max_depth(text) > kMaxSessionDepth) throw json::JsonError("recursion limit exceeded");
  return text;
}

std::string to_json_pretty(const SessionData& head, const llm::History& messages,
                           llm::detail::MessageTexts& texts) {
  // The frame must contain an empty list to splice into; messages in the head would leave no such
  // place.
  if (!head.messages.empty()) throw std::invalid_argument("the record's own messages must be empty");
  require_finite(head.total_cost, "total_cost");
  require_finite(head.context_usage.percent, "percent");
  require_finite(head.config.auto_compact_threshold, "auto_compact_threshold");
  const std::string frame = json::to_string_pretty(head);
  // The record's only first-level key of that name: deeper keys are indented
  // further, and no written string holds a raw line break.
  constexpr std::string_view kEmptyList = "\n  \"messages\": []";
  // Splits the frame just before the closing bracket of the list: everything up to the opening
  // bracket goes out first, then the messages, then the rest from this bracket on.
  const std::size_t close = frame.find(kEmptyList) + kEmptyList.size() - 1;  // at the ']'
  int deepest = max_depth(frame);

  // Each kept text starts with the separator that goes before a message
  // after the first; the first message goes in without its comma. The texts
  // stay as they are until the next pass, so the record is sized first and
  // then written in one go.
  std::vector<const std::string*> parts;
  parts.reserve(messages.size());
  // The 3 extra bytes are the line break and two spaces that go before the closing bracket when
  // there are messages.
  std::size_t size = frame.size() + 3;
  texts.for_each(
      messages, 0,
      [](const llm::Message& m) {
        // Written on its own, then indented to its place inside the list.
        const std::string alone = json::to_string_pretty(m);
        // The text is kept across saves, so it must not depend on the message's position. That is
        // why each one carries the separator, even the one that is first now.
        llm::detail::MessageTexts::Text t;
        t.depth = max_depth(alone);
        // The extra eighth is a guess at the added indentation: 800 bytes of text get room for 100
        // more, enough for 25 line breaks at four spaces each.
        t.text.reserve(kSeparator.size() + alone.size() + alone.size() / 8);
        t.text += kSeparator;
        for (char c : alone) {
          t.text += c;
          // Strings hold no raw line break, so this indents only the layout and leaves message
          // content unchanged.
          if (c == '\n') t.text.append(4, ' ');
        }
        return t;
      },
      [&](const llm::detail::MessageTexts::Text& t) {
        // Only the address is stored, so nothing may change the kept texts before the loop below
        // has copied them.
        parts.push_back(&t.text);
        size += t.text.size();
        // A message of depth 3 reaches level 5 in the record, so with the limit of 127 a message
        // may itself nest 125 deep.
        deepest = std::max(deepest, 2 + t.depth);  // inside the record and its list
      });

  std::string text;
  text.reserve(size);
  text.append(frame, 0, close);
  // Skips the leading comma of the first text only; the line break and indentation after it are
  // still wanted.
  std::size_t skip = 1;
  for (const std::string* part : parts) {
    text.append(*part, skip);
    skip = 0;
  }
  // An empty history keeps the closing bracket directly after the opening one, which is the same
  // text the other writer gives for an empty list.
  if (!messages.empty()) text += "\n  ";
  text.append(frame, close);
  if (deepest > kMaxSessionDepth) throw json::JsonError("recursion limit exceeded");
  return text;
}

SessionData from_json(std::string_view text) { return json::from_str<SessionData>(text); }

}  // namespace zuv::conversation
