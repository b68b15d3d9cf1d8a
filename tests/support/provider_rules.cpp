/*
 * Checks a parsed request body rule by rule and stops at the first broken one, handing back its
 * text in an optional that stays empty when nothing was found. Control runs from model_api_of,
 * which picks the API from the path, through request_fault to messages_fault or chat_fault, and
 * refusal_body then wraps the text as JSON. Both checkers share tools_fault, image_fault and the
 * string helpers. The Messages checker pairs tool calls with results by looking at neighbouring
 * messages, while the chat one carries a set of unanswered call ids along the list. The order of
 * the checks decides which fault is reported.
 */
#include "support/provider_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "platform/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv::testing {

namespace {

using Fault = std::optional<std::string>;

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap,
// and substr would throw for a start past the end.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An absent key and a value that is not a string both give the empty string, so callers catch
// missing, mistyped and wrong fields with one comparison, as in str(b, "type") != "text".
std::string str(const Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string counts as blank too, since all_of holds for an empty range; callers that word
// the two cases differently test for empty first.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Tool definitions, tool_use blocks and chat tool calls all go through here. A name of 64
// characters passes and one of 65 does not; bytes outside ASCII fail, as the ranges are spelled
// out instead of asking the locale.
bool tool_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool tool_id_ok(const std::string& id) { return !id.empty() && tool_name_ok(id.size() > 64 ? id.substr(0, 64) : id); }

constexpr std::array<std::string_view, 4> kImageTypes = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// The media type the bytes' signature names, or "".
std::string_view signature_type(std::string_view b) {
  // The \x89 escape ends before the P by itself, because P is no hex digit.
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats, so the name at offset 8 has to agree as well;
  // bytes 4 to 7 hold a size and are skipped. This is the longest signature, needing 12 bytes.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// An image by the documented limits: 5 MB of Base64 for the Messages API,
// 20 MB of image for chat completions; the media type that of the bytes.
Fault image_fault(ModelApi api, const std::string& where, const std::string& media_type, const std::string& data) {
  // The declared type is checked before the bytes, so an unlisted type is refused whatever the
  // data holds.
  if (std::find(kImageTypes.begin(), kImageTypes.end(), media_type) == kImageTypes.end())
    return fmt::format("{}: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'", where);
  if (data.empty()) return fmt::format("{}: image data must not be empty", where);
  // 16 Base64 characters decode to 12 bytes, just what the longest test in signature_type reads,
  // so a large image is not decoded in full. Text that does not decode leaves found empty and is
  // refused like an unknown format.
  const auto head = platform::base64_decode(std::string_view(data).substr(0, 16));
  const std::string_view found = head ? signature_type(*head) : std::string_view();
  if (found.empty()) return fmt::format("{}: Could not process image", where);
  if (found != media_type) return fmt::format("{}: Image does not match the provided media type {}", where, media_type);
  // The two limits measure different things. For Messages it is the length of the Base64 text
  // itself: 5 << 20 is 5,242,880 characters, and a text of just that length still passes.
  constexpr std::size_t kMessagesLimit = std::size_t{5} << 20, kChatLimit = std::size_t{20} << 20;
  if (api == ModelApi::Messages && data.size() > kMessagesLimit)
    return fmt::format("{}: image exceeds 5 MB maximum: {} bytes > {} bytes", where, data.size(), kMessagesLimit);
  // Four Base64 characters carry three bytes, so this estimates the decoded size, padding not
  // subtracted. 27,962,024 characters give 20,971,518 bytes and pass; four more give 20,971,521,
  // above the limit of 20,971,520.
  if (api == ModelApi::ChatCompletions && data.size() / 4 * 3 > kChatLimit)
    return fmt::format("{}: Image exceeds the maximum size of 20 MB", where);
  return std::nullopt;
}

// The keys the chat-completions reference names for a message of each role.
bool documented_message_key(const std::string& role, const std::string& key) {
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"system", {"role", "content", "name"}},
      {"developer", {"role", "content", "name"}},
      {"user", {"role", "content", "name"}},
      {"assistant", {"role", "content", "name", "tool_calls", "refusal", "audio", "function_call"}},
      {"tool", {"role", "content", "tool_call_id"}},
  };
  // An unknown role lets any key through, so that chat_fault goes on to report the role itself and
  // not one of its keys.
  auto it = kKeys.find(role);
  return it == kKeys.end() || it->second.contains(key);
}

// The tool list of either API: names by the documented pattern, unique, and
// an object schema each.
Fault tools_fault(const Value& body, ModelApi api) {
  // A body without tools is fine at this point; messages_fault decides at its end whether the
  // conversation needed them.
  auto it = body.find("tools");
  if (it == body.end()) return std::nullopt;
  if (!it->is_array()) return std::string("tools: Input should be a valid list");
  constexpr std::size_t kChatToolLimit = 128, kChatDescriptionLimit = 1024;
  if (api == ModelApi::ChatCompletions && it->size() > kChatToolLimit)
    return fmt::format("Invalid 'tools': array too long. Expected an array with maximum length {}, but got an array "
                       "with length {} instead.",
                       kChatToolLimit, it->size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Value& t = (*it)[i];
    // The two APIs nest a tool differently: Messages has name and input_schema on the entry
    // itself, chat completions puts name and parameters inside "function". def points at the
    // object holding the name, so the checks below serve both.
    const Value* def = &t;
    const char* schema_key = "input_schema";
    if (api == ModelApi::ChatCompletions) {
      if (str(t, "type") != "function" || !t.contains("function")) return fmt::format("tools[{}]: expected a function", i);
      def = &t["function"];
      schema_key = "parameters";
    }
    const std::string name = str(*def, "name");
    // A missing name reads as empty and fails here too. The doubled braces in the format string
    // print as single ones, giving {1,64}.
    if (!tool_name_ok(name))
      return fmt::format("tools.{}.name: String should match pattern '^[a-zA-Z0-9_-]{{1,64}}$'", i);
    // insert reports false in second when the name was already there, so the later of two equal
    // names triggers the fault.
    if (!names.insert(name).second) return fmt::format("tools: Tool names must be unique ({})", name);
    // The limit applies to what char_count returns, not to the byte size of the string. An absent
    // description counts as empty and passes.
    if (const std::size_t length = platform::char_count(str(*def, "description"));
        api == ModelApi::ChatCompletions && length > kChatDescriptionLimit)
      return fmt::format("Invalid 'tools[{}].function.description': string too long. Expected a string with maximum "
                         "length {}, but got a string with length {} instead.",
                         i, kChatDescriptionLimit, length);
    auto schema = def->find(schema_key);
    // A chat function may leave its parameters out, and the remaining schema checks are then
    // skipped; Messages insists on the schema.
    if (schema == def->end()) {
      if (api == ModelApi::Messages) return fmt::format("tools.{}.input_schema: Field required", i);
      continue;
    }
    if (!schema->is_object() || str(*schema, "type") != "object")
      return fmt::format("tools.{}.{}.type: Input should be 'object'", i, schema_key);
    if (api == ModelApi::Messages)
      for (const char* alternatives : {"oneOf", "allOf", "anyOf"})
        if (schema->contains(alternatives))
          return fmt::format("tools.{}.custom.input_schema: input_schema does not support oneOf, allOf, or anyOf at "
                             "the top level",
                             i);
  }
  return std::nullopt;
}

// ---- Messages API ----

// A tool result's content with nothing but white space in it.
bool blank_result(const Value& c) {
  // True as well for an empty list, since all_of holds with no parts. An image part makes the
  // result not blank, because its type is not "text".
  if (c.is_string()) return blank(c.get<std::string>());
  return c.is_array() && std::all_of(c.begin(), c.end(), [](const Value& p) {
           return str(p, "type") == "text" && blank(str(p, "text"));
         });
}

// Looks through the whole conversation, not just its end: one old tool block is enough to require
// tool definitions. String contents are passed over, as they cannot hold blocks.
bool has_tool_blocks(const Value& messages) {
  for (const auto& m : messages)
    if (m.is_object() && m.contains("content") && m["content"].is_array())
      for (const auto& b : m["content"])
        if (str(b, "type") == "tool_use" || str(b, "type") == "tool_result") return true;
  return false;
}

Fault messages_fault(const Value& body) {
  if (!body.contains("model") || !body["model"].is_string()) return std::string("model: Field required");
  // Missing, not an integer and below 1 all end in the same fault. The plain get on the next
  // statement relies on this test having passed.
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() || body["max_tokens"].get<std::int64_t>() < 1)
    return std::string("max_tokens: Field required");
  const auto max_tokens = body["max_tokens"].get<std::int64_t>();
  // Other thinking types carry no budget to check. With a budget of 1024, max_tokens of 1024 is
  // refused and 1025 passes.
  if (auto th = body.find("thinking"); th != body.end() && str(*th, "type") == "enabled") {
    if (!th->contains("budget_tokens") || !(*th)["budget_tokens"].is_number_integer())
      return std::string("thinking.enabled.budget_tokens: Field required");
    if (max_tokens <= (*th)["budget_tokens"].get<std::int64_t>())
      return std::string("`max_tokens` must be greater than `thinking.budget_tokens`");
  }
  if (auto sys = body.find("system"); sys != body.end() && !sys->is_string()) {
    if (!sys->is_array()) return std::string("system: Input should be a valid list");
    for (const auto& b : *sys)
      if (str(b, "type") != "text") return std::string("system: Input tag does not match 'text'");
  }
  if (auto f = tools_fault(body, ModelApi::Messages)) return f;

  auto ms = body.find("messages");
  if (ms == body.end() || !ms->is_array()) return std::string("messages: Field required");
  const Value& messages = *ms;
  // Lives across the whole message loop, so a tool_use id may not come back even many messages
  // later.
  std::set<std::string> tool_ids;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Value& m = messages[i];
    const std::string role = str(m, "role");
    const std::string at = fmt::format("messages.{}", i);
    if (role != "user" && role != "assistant")
      return fmt::format("{}.role: Input should be 'user' or 'assistant'", at);
    if (i == 0 && role != "user") return std::string("messages: first message must use the \"user\" role");
    // A final assistant message may be empty, being the start of a reply for the model to
    // continue; the emptiness checks below make this one exception.
    const bool last = i + 1 == messages.size();
    // Without content this is a default Value, which is neither string nor list and so ends at the
    // "Field required" check. The const reference keeps the temporary alive for the whole
    // iteration.
    const Value& content = m.contains("content") ? m["content"] : Value();
    if (content.is_string()) {
      if (content.get<std::string>().empty() && !(last && role == "assistant"))
        return fmt::format("{}: all messages must have non-empty content except for the optional final assistant message", at);
      if (blank(content.get<std::string>()) && !(last && role == "assistant"))
        return fmt::format("{}: text content blocks must contain non-whitespace text", at);
      // A string holds no tool blocks, so the pairing checks below have nothing to do for this
      // message. If it stands where results were due, the assistant message before it has already
      // been refused by its look ahead.
      continue;
    }
    if (!content.is_array()) return fmt::format("{}.content: Field required", at);
    if (content.empty() && !(last && role == "assistant"))
      return fmt::format("{}: all messages must have non-empty content except for the optional final assistant message", at);
    // Becomes true at the first block that is not a tool result. In a user message [tool_result,
    // text] passes, while [text, tool_result] is refused at index 1.
    bool other_seen = false;
    // Ids of this message's tool_use blocks in order of appearance; the look ahead after the block
    // loop names the first one without a result.
    std::vector<std::string> calls;
    for (std::size_t k = 0; k < content.size(); ++k) {
      const Value& b = content[k];
      const std::string type = str(b, "type");
      const std::string where = fmt::format("{}.content.{}", at, k);
      if (type == "text") {
        if (!b.contains("text") || !b["text"].is_string()) return fmt::format("{}.text: Field required", where);
        if (b["text"].get<std::string>().empty()) return fmt::format("{}: text content blocks must be non-empty", where);
        // The exception for the final assistant message does not reach into lists: a blank text
        // block is refused there as well.
        if (blank(b["text"].get<std::string>())) return fmt::format("{}: text content blocks must contain non-whitespace text", where);
        other_seen = true;
      } else if (type == "image") {
        const Value& src = b.contains("source") ? b["source"] : Value();
        if (str(src, "type") != "base64") return fmt::format("{}.source.type: Input should be 'base64'", where);
        if (auto f = image_fault(ModelApi::Messages, where + ".source.base64", str(src, "media_type"), str(src, "data")))
          return f;
        other_seen = true;
      } else if (type == "tool_use") {
        if (role != "assistant") return fmt::format("{}: tool_use blocks can only be in assistant messages", where);
        const std::string id = str(b, "id");
        if (id.empty()) return fmt::format("{}.id: Field required", where);
        if (!tool_id_ok(id)) return fmt::format("{}.id: String should match pattern '^[a-zA-Z0-9_-]+$'", where);
        if (!tool_ids.insert(id).second) return fmt::format("{}: `tool_use` ids must be unique", where);
        if (!tool_name_ok(str(b, "name"))) return fmt::format("{}.name: String should match pattern '^[a-zA-Z0-9_-]{{1,64}}$'", where);
        if (!b.contains("input") || !b["input"].is_object()) return fmt::format("{}.input: Input should be a valid dictionary", where);
        calls.push_back(id);
        other_seen = true;
      } else if (type == "tool_result") {
        if (role != "user") return fmt::format("{}: tool_result blocks can only be in user messages", where);
        if (other_seen) return fmt::format("{}: tool_result blocks must come first in the user message content", where);
        if (!tool_id_ok(str(b, "tool_use_id")))
          return fmt::format("{}.tool_use_id: String should match pattern '^[a-zA-Z0-9_-]+$'", where);
        const Value& c = b.contains("content") ? b["content"] : Value("");
        // An is_error that is absent or not a boolean counts as false. The blank test applies to
        // failed results alone, so a successful one may have nothing to show.
        const bool failed = b.contains("is_error") && b["is_error"].is_boolean() && b["is_error"].get<bool>();
        if (failed && blank_result(c))
          return fmt::format("{}: content cannot be empty if `is_error` is true", where);
        if (c.is_array()) {
          for (std::size_t p = 0; p < c.size(); ++p) {
            const std::string pw = fmt::format("{}.content.{}", where, p);
            const std::string pt = str(c[p], "type");
            if (pt == "text") {
              // Empty text is refused, but white space passes here unless the result is marked as
              // an error, which the test above has handled.
              if (str(c[p], "text").empty()) return fmt::format("{}: text content blocks must be non-empty", pw);
            } else if (pt == "image") {
              const Value& src = c[p].contains("source") ? c[p]["source"] : Value();
              if (auto f = image_fault(ModelApi::Messages, pw + ".source.base64", str(src, "media_type"), str(src, "data")))
                return f;
            } else {
              return fmt::format("{}.type: Input tag does not match 'text' or 'image'", pw);
            }
          }
        } else if (!c.is_string()) {
          return fmt::format("{}.content: Input should be a valid string or list", where);
        }
      } else if (type == "thinking" || type == "redacted_thinking") {
        if (role != "assistant") return fmt::format("{}: thinking blocks can only be in assistant messages", where);
        // The signature is asked for on plain thinking blocks; redacted ones are accepted by type
        // and role.
        if (type == "thinking" && str(b, "signature").empty()) return fmt::format("{}.signature: Field required", where);
      } else {
        return fmt::format("{}.type: Input tag '{}' does not match any of the expected tags", where, type);
      }
    }
    // Each tool_use needs its result in the next message, and each result
    // answers a tool_use of the message right before it.
    std::set<std::string> prev_calls;
    // Indexing "content" without a contains test is fine here, since the previous message passed
    // its own iteration and so has one. After a string content the set stays empty, and any
    // tool_result in this message is unexpected.
    if (i > 0 && str(messages[i - 1], "role") == "assistant" && messages[i - 1]["content"].is_array())
      for (const auto& b : messages[i - 1]["content"])
        if (str(b, "type") == "tool_use") prev_calls.insert(str(b, "id"));
    std::set<std::string> answered;
    if (role == "user") {
      for (const auto& b : content) {
        if (str(b, "type") != "tool_result") continue;
        const std::string id = str(b, "tool_use_id");
        if (!prev_calls.contains(id))
          return fmt::format(
              "{}: unexpected `tool_use_id` found in `tool_result` blocks: {}. Each `tool_result` block must have a "
              "corresponding `tool_use` block in the previous message.",
              at, id);
        // prev_calls keeps its ids, so a second result for the same call would pass the lookup
        // above; this set is what catches it.
        if (!answered.insert(id).second) return fmt::format("{}: each tool_use must have a single result ({})", at, id);
      }
    }
    if (!calls.empty()) {
      // A conversation that ends on a tool_use has no next message, so next is null and the first
      // call is reported as unanswered.
      const Value* next = last ? nullptr : &messages[i + 1];
      for (const auto& id : calls) {
        bool found = false;
        if (next && str(*next, "role") == "user" && (*next)["content"].is_array())
          for (const auto& b : (*next)["content"])
            found = found || (str(b, "type") == "tool_result" && str(b, "tool_use_id") == id);
        if (!found)
          return fmt::format(
              "{}: `tool_use` ids were found without `tool_result` blocks immediately after: {}. Each `tool_use` "
              "block must have a corresponding `tool_result` block in the next message.",
              at, id);
      }
    }
  }
  // Runs after the loop, so a fault inside the messages is reported first. An empty tools list
  // counts the same as none.
  if (auto tools = body.find("tools"); (tools == body.end() || tools->empty()) && has_tool_blocks(messages))
    return std::string("Requests which include `tool_use` or `tool_result` blocks must define tools.");
  return std::nullopt;
}

// ---- chat completions ----

Fault chat_fault(const Value& body, RuleOptions options) {
  if (!body.contains("model") || !body["model"].is_string()) return std::string("you must provide a model parameter");
  if (auto f = tools_fault(body, ModelApi::ChatCompletions)) return f;
  auto ms = body.find("messages");
  if (ms == body.end() || !ms->is_array()) return std::string("'messages' is a required property");
  const Value& messages = *ms;
  if (messages.empty()) return std::string("[] is too short - 'messages'");
  // Keeps ids for the whole conversation, whereas pending shrinks as answers arrive; an id already
  // answered therefore still counts as a duplicate when used again.
  std::set<std::string> call_ids;
  std::set<std::string> pending;  // calls of the last assistant message not answered yet
  bool in_results = false;        // tool messages may follow now
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Value& m = messages[i];
    const std::string role = str(m, "role");
    const std::string at = fmt::format("messages[{}]", i);
    // Calls a and b, a tool message for a and then a user message: pending still holds b, and the
    // fault names it. With several left, the set's order picks the smallest id.
    if (role != "tool" && !pending.empty())
      return fmt::format(
          "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
          "'tool_call_id'. The following tool_call_ids did not have response messages: {}",
          *pending.begin());
    if (role != "tool") in_results = false;
    // Comes before the role checks, so in strict mode an undocumented key is reported ahead of bad
    // content.
    if (options.strict && m.is_object())
      for (auto it = m.begin(); it != m.end(); ++it)
        if (!documented_message_key(role, it.key()))
          return fmt::format("property 'messages.{}.{}.{}' is unsupported", i, role, it.key());
    const Value& content = m.contains("content") ? m["content"] : Value();
    // Shared by the roles that take text or parts. It captures by reference and is called within
    // the same iteration, while content and at are still alive.
    auto parts_fault = [&]() -> Fault {
      if (content.is_string()) return std::nullopt;
      if (!content.is_array()) return fmt::format("Invalid type for '{}.content'", at);
      if (content.empty()) return fmt::format("Invalid '{}.content': empty array. Expected an array with minimum length 1", at);
      for (std::size_t k = 0; k < content.size(); ++k) {
        const Value& p = content[k];
        const std::string type = str(p, "type");
        if (type == "text") {
          if (!p.contains("text") || !p["text"].is_string()) return fmt::format("Missing required parameter: '{}.content[{}].text'", at, k);
        } else if (type == "image_url") {
          const std::string url = p.contains("image_url") ? str(p["image_url"], "url") : std::string();
          const std::string prefix = "data:";
          const auto semi = url.find(";base64,");
          // rfind with position 0 can match at the start alone, which makes it a prefix test.
          if (url.rfind(prefix, 0) != 0 || semi == std::string::npos)
            return fmt::format("Invalid '{}.content[{}].image_url.url': expected a data URL", at, k);
          // In "data:image/png;base64,AAAA" the prefix is 5 long and semi is 14, so the media type
          // is the 9 characters from 5 and the data starts at 22, past the 8 of ";base64,". A
          // further parameter would stay in the media type and be refused.
          if (auto f = image_fault(ModelApi::ChatCompletions, fmt::format("{}.content[{}]", at, k),
                                   url.substr(prefix.size(), semi - prefix.size()), url.substr(semi + 8)))
            return fmt::format("Invalid image: {}", *f);
        } else {
          return fmt::format("Invalid value: '{}'. Supported values are: 'text' and 'image_url'.", type);
        }
      }
      return std::nullopt;
    };
    if (role == "system" || role == "developer" || role == "user") {
      if (!m.contains("content")) return fmt::format("Missing required parameter: '{}.content'", at);
      if (auto f = parts_fault()) return f;
    } else if (role == "assistant") {
      // An empty tool_calls list counts as no calls, so such a message needs content of its own.
      const bool has_calls = m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty();
      if (!has_calls) {
        if (content.is_null() || (content.is_string() && content.get<std::string>().empty()))
          return fmt::format("Invalid '{}': an assistant message needs 'content' or 'tool_calls'", at);
        if (auto f = parts_fault()) return f;
      }
      if (has_calls) {
        for (const auto& c : m["tool_calls"]) {
          const std::string id = str(c, "id");
          if (id.empty()) return fmt::format("Missing required parameter: '{}.tool_calls[].id'", at);
          if (!call_ids.insert(id).second) return fmt::format("Duplicate tool_call id '{}' in '{}'", id, at);
          const Value& fn = c.contains("function") ? c["function"] : Value();
          if (!tool_name_ok(str(fn, "name"))) return fmt::format("Invalid '{}.tool_calls[].function.name'", at);
          if (!fn.contains("arguments") || !fn["arguments"].is_string())
            return fmt::format("Missing required parameter: '{}.tool_calls[].function.arguments'", at);
          // Each id waits here until a tool message erases it; the answers may come in any order.
          pending.insert(id);
        }
        in_results = true;
      }
    } else if (role == "tool") {
      const std::string id = str(m, "tool_call_id");
      // erase returns how many ids it removed, so an unknown id and a second answer to the same
      // call both give 0 and are refused. A successful erase is also what marks the call as
      // answered.
      if (!in_results || !pending.erase(id))
        return fmt::format(
            "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
            "'tool_calls'. ({})",
            at);
      if (!m.contains("content")) return fmt::format("Missing required parameter: '{}.content'", at);
    } else {
      return fmt::format("Invalid value: '{}'. Supported values are: 'system', 'assistant', 'user', 'tool', and 'developer'.",
                         role);
    }
  }
  // The check inside the loop needs a following message to fire; this one covers a list that ends
  // with calls still open.
  if (!pending.empty())
    return fmt::format(
        "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. "
        "The following tool_call_ids did not have response messages: {}",
        *pending.begin());
  return std::nullopt;
}

}  // namespace

std::optional<ModelApi> model_api_of(std::string_view path) {
  // Without a '?' find gives npos and substr keeps the whole path. "/v1/messages?beta=true" is cut
  // to "/v1/messages" and matches, while "/v1/messages/count_tokens" gives nothing.
  path = path.substr(0, path.find('?'));
  if (ends_with(path, "/v1/messages")) return ModelApi::Messages;
  if (ends_with(path, "/chat/completions")) return ModelApi::ChatCompletions;
  return std::nullopt;
}

// The object test comes first because both checkers look up keys on the body right away. The
// options reach chat_fault alone, so strict changes nothing for Messages.
std::optional<std::string> request_fault(ModelApi api, const Value& body, RuleOptions options) {
  if (!body.is_object()) return std::string("the request body must be a JSON object");
  return api == ModelApi::Messages ? messages_fault(body) : chat_fault(body, options);
}

std::string refusal_body(ModelApi api, const std::string& fault) {
  // The Messages shape carries an outer "type" beside "error"; the chat shape has "error" alone,
  // with param and code present as nulls. The fault goes in as a JSON string value, so quotes
  // inside it are left to the serializer.
  if (api == ModelApi::Messages)
    return json::to_string(
        Value{{"type", "error"}, {"error", Value{{"type", "invalid_request_error"}, {"message", fault}}}});
  return json::to_string(Value{
      {"error", Value{{"message", fault}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}});
}

}  // namespace zuv::testing
