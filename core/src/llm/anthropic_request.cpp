// The Anthropic request body: the value (build_request) and the same body as
// wire text (request_body), with the conversation in the form the Messages
// API accepts. The stored history is never changed; only what is written
// differs from it:
// - the tool results answering one assistant message go in one user message,
//   in the order of the calls and ahead of the other blocks of those
//   messages (the API wants every result of a turn in the next message);
// - blank text blocks of an assistant message are left out, and an answer
//   left with nothing is not written (the API refuses empty content);
// - thinking blocks lead an assistant message when thinking is on, and are
//   left out otherwise;
// - a failed tool's empty (or blank) result says that it failed without
//   output (the API refuses an empty error result);
// - a request that offers no tools (a side question) carries the history's
//   tool calls and results as text, with a result's images beside it (the
//   API refuses tool blocks without tool definitions, and offering the tools
//   would let the model call them where nothing runs a call);
// - tool ids outside the API's pattern (another provider's, say
//   "functions.ls:0") go out as valid ids, a tool_use and its tool_result
//   alike.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "llm/anthropic.hpp"
#include "llm/request_rules.hpp"
#include "platform/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

constexpr std::string_view kEmptyFailure = "The tool failed and printed nothing.";

bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ^[a-zA-Z0-9_-]+$
bool valid_tool_id(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), id_char); }

// The id an invalid one goes out as: its valid characters (the others as
// "_", at most 40 of them) and a digest of the whole id and `salt`, so that
// ids that differ stay apart.
std::string mapped_tool_id(std::string_view id, unsigned salt) {
  std::string out;
  for (const char c : id.substr(0, 40)) out += id_char(static_cast<unsigned char>(c)) ? c : '_';
  const std::string seed = salt == 0 ? std::string(id) : fmt::format("{}#{}", id, salt);
  return out + "_" + platform::sha256_hex(seed).substr(0, 16);
}

std::string wire_tool_id(std::string_view id, unsigned salt) {
  return valid_tool_id(id) ? std::string(id) : mapped_tool_id(id, salt);
}

// The salt of the ids mapped in one request: the first whose mapped ids meet
// no other id of the request (nearly always 0, which keeps every mapped id
// the same from request to request).
template <class F>
void for_each_tool_id(const std::vector<const Message*>& list, F&& f) {
  for (const Message* m : list)
    for (const auto& b : m->content) {
      if (const auto* u = b.as_tool_use()) f(std::string_view(u->id));
      else if (const auto* r = b.as_tool_result()) f(std::string_view(r->tool_use_id));
    }
}

unsigned id_salt(const std::vector<const Message*>& list) {
  bool any_invalid = false;
  for_each_tool_id(list, [&](std::string_view id) { any_invalid = any_invalid || !valid_tool_id(id); });
  if (!any_invalid) return 0;
  std::set<std::string_view> valid, invalid;
  for_each_tool_id(list, [&](std::string_view id) { (valid_tool_id(id) ? valid : invalid).insert(id); });
  for (unsigned salt = 0;; ++salt) {
    std::set<std::string> mapped;
    bool clear = true;
    for (const auto id : invalid) {
      std::string m = mapped_tool_id(id, salt);
      clear = clear && !valid.contains(m) && mapped.insert(std::move(m)).second;
    }
    if (clear) return salt;
  }
}

// A result with nothing but white space in it: no other text and no image.
bool blank_result(const ToolResultContentField& c) {
  if (const auto* t = c.as_text()) return platform::trim(*t).empty();
  return std::all_of(c.as_blocks()->begin(), c.as_blocks()->end(), [](const ToolResultContent& p) {
    const auto* t = p.as_text();
    return t && platform::trim(t->text).empty();
  });
}

// How one request writes its messages: with thinking or without, with its
// tool blocks as text or not, and the salt of its mapped ids. Its number
// tells the cached texts of each apart.
struct Form {
  bool thinking_on = false;
  bool tools_as_text = false;
  unsigned salt = 0;
  std::uint64_t number() const {
    return (thinking_on ? 1u : 0u) | (tools_as_text ? 2u : 0u) | (std::uint64_t{salt} << 2);
  }
};

bool has_tool_blocks(const std::vector<const Message*>& list) {
  return std::any_of(list.begin(), list.end(), [](const Message* m) {
    return std::any_of(m->content.begin(), m->content.end(),
                       [](const ContentBlock& b) { return b.as_tool_use() || b.as_tool_result(); });
  });
}

// The form of a request over `list` that offers `tools`. Without tools, the
// thinking blocks go too: their signatures were made over the tool calls.
Form request_form_of(const std::vector<const Message*>& list, const ToolList& tools, bool thinking_on) {
  const bool as_text = tools.empty() && has_tool_blocks(list);
  return Form{thinking_on && !as_text, as_text, id_salt(list)};
}

// A block the API would refuse as it is stored, and can take otherwise.
bool needs_wire_form(const ContentBlock& b, Form form) {
  if (const auto* u = b.as_tool_use()) return form.tools_as_text || !valid_tool_id(u->id);
  if (const auto* r = b.as_tool_result())
    return form.tools_as_text || !valid_tool_id(r->tool_use_id) ||
           (r->is_error.value_or(false) && blank_result(r->content));
  return false;
}

// A tool call or result as the text a request without tools carries, the
// result's images after it.
void append_as_text(std::vector<ContentBlock>& out, const ContentBlock& b) {
  if (const auto* u = b.as_tool_use()) {
    out.push_back(ContentBlock::text(fmt::format("[tool call {} (id {}) with input {}]", u->name, u->id,
                                                 json::dump(u->input))));
    return;
  }
  const auto& r = *b.as_tool_result();
  std::string text;
  std::vector<const ToolResultContent::Image*> images;
  if (const auto* t = r.content.as_text()) {
    text = *t;
  } else {
    for (const auto& part : *r.content.as_blocks()) {
      if (const auto* i = part.as_image()) {
        images.push_back(i);
      } else if (const auto* pt = part.as_text()) {
        if (!text.empty()) text += "\n";
        text += pt->text;
      }
    }
  }
  const bool failed = r.is_error.value_or(false);
  out.push_back(ContentBlock::text(
      fmt::format("[{} of tool call {}]\n{}", failed ? "failure" : "result", r.tool_use_id,
                  failed && platform::trim(text).empty() ? std::string(kEmptyFailure) : text)));
  for (const auto* i : images) out.push_back(ContentBlock::image(i->source));
}

// Appends the block as the request writes it (a tool block as text may be
// several blocks).
void append_wire_form(std::vector<ContentBlock>& out, const ContentBlock& b, Form form) {
  if (!needs_wire_form(b, form)) return out.push_back(b);
  if (form.tools_as_text) return append_as_text(out, b);
  ContentBlock wire = b;
  if (auto* u = std::get_if<ContentBlock::ToolUse>(&wire.value)) u->id = wire_tool_id(u->id, form.salt);
  if (auto* r = std::get_if<ContentBlock::ToolResult>(&wire.value)) {
    r->tool_use_id = wire_tool_id(r->tool_use_id, form.salt);
    if (r->is_error.value_or(false) && blank_result(r->content))
      r->content = ToolResultContentField::text(std::string(kEmptyFailure));
  }
  out.push_back(std::move(wire));
}

// The block's values, comma-separated, appended to `text`.
void append_block_text(std::string& text, const ContentBlock& b, Form form) {
  auto next = [&] {
    if (!text.empty()) text += ',';
  };
  if (!needs_wire_form(b, form)) {
    next();
    return detail::append_wire(text, json::to_value(b));
  }
  std::vector<ContentBlock> wire;
  append_wire_form(wire, b, form);
  for (const auto& w : wire) {
    next();
    detail::append_wire(text, json::to_value(w));
  }
}

// Blank text blocks are left out of every message that keeps another block
// (an assistant message left with none is not written at all); thinking
// blocks lead an assistant message when thinking is on and are left out
// elsewhere.
bool has_other_block(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const ContentBlock& b) { return !b.is_thinking() && !b.is_blank_text(); });
}

bool needs_request_form(const Message& m, Form form) {
  const bool assistant = m.role == "assistant";
  const bool drop_blank = assistant || has_other_block(m);
  bool seen_other = false;
  for (const auto& b : m.content) {
    if (drop_blank && b.is_blank_text()) return true;
    if (b.is_thinking() && (!assistant || !form.thinking_on || seen_other)) return true;
    if (needs_wire_form(b, form)) return true;
    seen_other = seen_other || !b.is_thinking();
  }
  return false;
}

Message request_form(const Message& m, Form form) {
  const bool assistant = m.role == "assistant";
  const bool drop_blank = assistant || has_other_block(m);
  Message out;
  out.role = m.role;
  out.reasoning_content = m.reasoning_content;
  out.content.reserve(m.content.size());
  if (assistant && form.thinking_on)
    for (const auto& b : m.content)
      if (b.is_thinking()) out.content.push_back(b);
  for (const auto& b : m.content)
    if (!b.is_thinking() && !(drop_blank && b.is_blank_text())) append_wire_form(out.content, b, form);
  return out;
}

Value message_value(const Message& m, Form form) {
  return json::to_value(needs_request_form(m, form) ? request_form(m, form) : m);
}

// A user message of tool results alone is written as the list of its
// blocks (a fragment), so that several can be joined into one message.
constexpr std::string_view kJoinedHead = R"({"content":[)";
constexpr std::string_view kJoinedTail = R"(],"role":"user"})";

// How the messages are written: each unit is one message of the request.
struct Unit {
  enum Kind : std::uint8_t {
    Whole,   // one message as it renders (nothing when it renders empty)
    Joined,  // fragments joined into one user message
    Rebuilt  // results and other blocks reordered: written from a merged message
  } kind = Whole;
  std::size_t first = 0;
  std::size_t count = 1;
};

std::vector<const Message*> message_list(const History& messages) {
  std::vector<const Message*> list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(&m);
  return list;
}

// The user messages right after an assistant message that hold results of
// its calls, and only those, form its group.
std::vector<Unit> plan_units(const std::vector<const Message*>& list) {
  std::vector<Unit> units;
  units.reserve(list.size());
  std::size_t i = 0;
  while (i < list.size()) {
    const auto ids = call_ids(*list[i]);
    units.push_back({is_results_only(*list[i]) ? Unit::Joined : Unit::Whole, i, 1});
    ++i;
    if (ids.empty()) continue;
    const ResultGroup group = result_group(list, i, ids);
    if (group.end > i)
      units.push_back({group.in_order && group.results_only ? Unit::Joined : Unit::Rebuilt, i, group.end - i});
    i = group.end;
  }
  return units;
}

// One user message of the group's blocks: the results by call order, then
// the other blocks as they came.
Message merged_results(const std::vector<const Message*>& list, const Unit& unit, Form form) {
  const auto ids = call_ids(*list[unit.first - 1]);
  Message out;
  out.role = "user";
  std::vector<const ContentBlock*> results, others;
  for (std::size_t k = unit.first; k < unit.first + unit.count; ++k) {
    const Message& m = *list[k];
    if (m.reasoning_content && !out.reasoning_content) out.reasoning_content = m.reasoning_content;
    for (const auto& b : m.content) {
      if (b.as_tool_result())
        results.push_back(&b);
      else if (!b.is_thinking() && !b.is_blank_text())  // a user message's thinking is never sent
        others.push_back(&b);
    }
  }
  std::stable_sort(results.begin(), results.end(), [&](const ContentBlock* a, const ContentBlock* b) {
    return call_position(ids, a->as_tool_result()->tool_use_id) < call_position(ids, b->as_tool_result()->tool_use_id);
  });
  out.content.reserve(results.size() + others.size());
  for (const auto* b : results) append_wire_form(out.content, *b, form);
  for (const auto* b : others) append_wire_form(out.content, *b, form);
  return out;
}

Value messages_value(const History& messages, const ToolList& tools, bool thinking_on) {
  const auto list = message_list(messages);
  const Form form = request_form_of(list, tools, thinking_on);
  Value out = Value::array();
  for (const auto& unit : plan_units(list)) {
    if (unit.kind == Unit::Whole) {
      if (!list[unit.first]->is_empty_answer()) out.push_back(message_value(*list[unit.first], form));
    } else if (unit.kind == Unit::Joined && unit.count == 1) {
      out.push_back(message_value(*list[unit.first], form));
    } else {
      out.push_back(json::to_value(merged_results(list, unit, form)));
    }
  }
  return out;
}

// The text of one message as the cache keeps it: a fragment (its blocks,
// comma-separated) for a message of results alone, nothing for an empty
// answer, else the whole message.
std::string message_text(const Message& m, Form form) {
  if (is_results_only(m)) {
    std::string text;
    for (const auto& b : m.content) append_block_text(text, b, form);
    return text;
  }
  if (m.is_empty_answer()) return {};
  return detail::wire_text(message_value(m, form));
}

Value system_value(const std::string& system) {
  Value block = Value::object();
  block["type"] = "text";
  block["text"] = system;
  block["cache_control"] = Value{{"type", "ephemeral"}};
  return Value::array({std::move(block)});
}

Value thinking_value(std::uint64_t budget) {
  Value thinking = Value::object();
  thinking["type"] = "enabled";
  thinking["budget_tokens"] = budget;
  return thinking;
}

Value tools_value(const ToolList& tools) {
  Value list = Value::array();
  for (const auto& t : tools) {
    Value tool = Value::object();
    tool["name"] = t.name;
    tool["description"] = t.description;
    tool["input_schema"] = t.parameters;
    list.push_back(std::move(tool));
  }
  list.back()["cache_control"] = Value{{"type", "ephemeral"}};
  return list;
}

}  // namespace

Value AnthropicClient::build_request(const History& messages, const std::optional<std::string>& system,
                                     const ToolList& tools) const {
  Value body = Value::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["messages"] = messages_value(messages, tools, thinking_budget.has_value());
  if (system) body["system"] = system_value(*system);
  if (!tools.empty()) body["tools"] = tools_value(tools);
  if (temperature) body["temperature"] = detail::temperature_value(*temperature);
  if (thinking_budget) {
    body["thinking"] = thinking_value(*thinking_budget);
    body["temperature"] = 1.0;
  }
  return body;
}

// The members in the order the value's dump has them (ascending key order).
BodyText AnthropicClient::request_body(const History& messages, const std::optional<std::string>& system,
                                       const ToolList& tools, bool stream) const {
  auto body = std::make_shared<platform::http::Body>();
  std::string& out = body->own();
  const bool thinking_on = thinking_budget.has_value();
  out += '{';
  detail::append_key(out, "max_tokens");
  detail::append_wire_count(out, max_tokens);
  out += ',';
  detail::append_key(out, "messages");
  out += '[';
  const auto list = message_list(messages);
  const Form form = request_form_of(list, tools, thinking_on);
  const auto units = plan_units(list);
  auto unit = units.begin();
  std::size_t index = 0;  // of the message whose text comes next
  bool first_item = true;
  auto next_item = [&] {
    if (!first_item) out += ',';
    first_item = false;
  };
  body_cache_->for_each_text(
      messages, form.number(), [form](const Message& m) { return message_text(m, form); },
      [&](const detail::BodyCache::Piece& text) {
        const std::size_t at = index++;
        while (at >= unit->first + unit->count) ++unit;
        const bool opens = at == unit->first, closes = at + 1 == unit->first + unit->count;
        switch (unit->kind) {
          case Unit::Whole:
            if (text->empty()) break;
            next_item();
            body->share(text);
            break;
          case Unit::Joined:
            if (opens) {
              next_item();
              out += kJoinedHead;
            } else {
              out += ',';
            }
            body->share(text);
            if (closes) out += kJoinedTail;
            break;
          case Unit::Rebuilt:  // rare: the members' own texts are passed over
            if (!closes) break;
            next_item();
            detail::append_wire(out, json::to_value(merged_results(list, *unit, form)));
            break;
        }
      });
  out += "],";
  detail::append_key(out, "model");
  detail::append_wire_string(out, model);
  if (stream) {
    detail::append_next_key(out, "stream");
    out += "true";
  }
  if (system) {
    detail::append_next_key(out, "system");
    body_cache_->append_system(*body, *system, [](const std::string& s) { return detail::wire_text(system_value(s)); });
  }
  if (thinking_on || temperature) {
    detail::append_next_key(out, "temperature");
    detail::append_wire(out, thinking_on ? Value(1.0) : detail::temperature_value(*temperature));
  }
  if (thinking_on) {
    detail::append_next_key(out, "thinking");
    detail::append_wire(out, thinking_value(*thinking_budget));
  }
  if (!tools.empty()) {
    detail::append_next_key(out, "tools");
    body_cache_->append_tools(*body, tools, [](const std::vector<ToolDefinition>& t) {
      return detail::wire_text(tools_value(t));
    });
  }
  out += '}';
  return body;
}

}  // namespace zuv::llm
