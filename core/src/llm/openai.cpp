/*
 * Translates between the provider-neutral records and chat-completions JSON. Outgoing messages
 * take two routes that must agree: build_request() assembles a Value, while request_body() writes
 * text directly in key order, passing the system, message and tool parts through body_cache_. Both
 * routes divide a message with split_message(), so tool results become messages of their own in
 * either. Incoming, read_answer() parses a whole reply through the json_schema() records and their
 * codecs, then reduces its first choice to an LlmResponse. A change to the shape of a message has
 * to be made on both outgoing routes.
 */
#include "llm/openai.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/ids.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

// Reduces a tool result to one string: plain text as it is, or the text parts joined by newlines.
// Parts "a", an image and "b" give "a\nb"; a result of images alone gives an empty string.
std::string tool_result_text(const ContentBlock::ToolResult& r) {
  if (const auto* t = r.content.as_text()) return *t;
  std::string out;
  bool first = true;
  for (const auto& part : *r.content.as_blocks()) {
    const auto* t = part.as_text();
    if (!t) continue;  // images cannot go into a tool message
    // A flag and not a test of `out`, so that an empty first text still gets its separator: "" and
    // "b" give "\nb".
    if (!first) out += "\n";
    out += t->text;
    first = false;
  }
  return out;
}

Value part_of(const ContentBlock& b) {
  if (const auto* t = b.as_text()) return Value{{"type", "text"}, {"text", t->text}};
  if (const auto* i = b.as_image()) {
    Value url = Value::object();
    // The image travels inside the request as a data URL; type image/png with data AAAA gives
    // data:image/png;base64,AAAA. The data is inserted unchanged, so it must already be base64.
    url["url"] = fmt::format("data:{};base64,{}", i->source.media_type, i->source.data);
    Value part = Value::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
    return part;
  }
  // Reached only for roles other than assistant, since an assistant's calls go into tool_calls and
  // its content is then plain text.
  if (const auto* u = b.as_tool_use()) {
    Value fn = Value::object();
    fn["name"] = u->name;
    fn["arguments"] = json::dump(u->input);
    Value part = Value::object();
    part["type"] = "function";
    part["id"] = u->id;
    part["function"] = std::move(fn);
    return part;
  }
  return Value::object();  // tool results are sent as messages of their own
}

// A single text block is a plain string; anything else a list of parts.
Value content_value(const std::vector<const ContentBlock*>& blocks) {
  if (blocks.size() == 1)
    if (const auto* t = blocks[0]->as_text()) return Value(t->text);
  // An empty list of blocks also ends here and gives an empty array.
  Value parts = Value::array();
  for (const auto* b : blocks) parts.push_back(part_of(*b));
  return parts;
}

// The reasoning an assistant message sends back, when it has some: servers
// that take the key want it back after their tool calls, strict ones refuse
// the key itself, so a message without reasoning goes without it.
const std::string* reasoning_of(const Message& m) {
  return m.reasoning_content && !m.reasoning_content->empty() ? &*m.reasoning_content : nullptr;
}

// Builds the object for what split_message() left of a message once thinking blocks and tool
// results were taken out. Only an assistant message can carry reasoning and calls;
// append_assistant() writes the same members as text, so the two must change together.
Value convert_one(const Message& m, const std::vector<const ContentBlock*>& blocks) {
  Value out = Value::object();
  out["role"] = m.role;
  if (m.role != "assistant") {
    out["content"] = content_value(blocks);
    return out;
  }
  if (const auto* reasoning = reasoning_of(m)) out["reasoning_content"] = *reasoning;
  Value calls = Value::array();
  for (const auto* b : blocks) {
    const auto* u = b->as_tool_use();
    if (!u) continue;
    Value fn = Value::object();
    fn["name"] = u->name;
    // The protocol wants the arguments as a string that holds JSON, not as a nested object, hence
    // the dump.
    fn["arguments"] = json::dump(u->input);
    Value call = Value::object();
    call["id"] = u->id;
    call["type"] = "function";
    call["function"] = std::move(fn);
    calls.push_back(std::move(call));
  }
  if (calls.empty()) {
    out["content"] = content_value(blocks);
  } else {
    // Beside calls the content is the message's text alone; content_value() would list the calls a
    // second time as parts.
    out["content"] = m.text();
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

}  // namespace

// ---- records -----------------------------------------------------------------------

TokenUsage OpenAiUsage::to_token_usage() const {
  TokenUsage u;
  u.prompt_tokens = prompt_tokens;
  u.completion_tokens = completion_tokens;
  u.total_tokens = total_tokens;
  // The cached tokens are reported beside prompt_tokens and not subtracted from it: 1000 prompt
  // tokens with 800 cached stay 1000 and 800. Without details the field keeps its default.
  if (prompt_tokens_details) u.cache_read_tokens = prompt_tokens_details->cached_tokens;
  return u;
}

// The unnamed pointer only selects the overload by type and is not read. The schema is built on
// the first call and shared by reference after that, as in the other json_schema() functions here.
const json::Schema<OpenAiPromptTokensDetails>& json_schema(const OpenAiPromptTokensDetails*) {
  static const auto s = json::Record<OpenAiPromptTokensDetails>("OpenAiPromptTokensDetails")
                            .field("cached_tokens", &OpenAiPromptTokensDetails::cached_tokens);
  return s;
}

const json::Schema<OpenAiUsage>& json_schema(const OpenAiUsage*) {
  static const auto s = json::Record<OpenAiUsage>("OpenAiUsage")
                            .field("prompt_tokens", &OpenAiUsage::prompt_tokens)
                            .field("completion_tokens", &OpenAiUsage::completion_tokens)
                            .field("total_tokens", &OpenAiUsage::total_tokens)
                            .field("prompt_tokens_details", &OpenAiUsage::prompt_tokens_details);
  return s;
}

void OpenAiArgumentsCodec::write(json::Writer& w, const std::string& v) { w.string(v); }

// Brings the arguments to JSON text whatever form the server chose: a string is taken as it is,
// null becomes empty, and any other value, such as a bare object, is dumped back to text.
// parse_tool_arguments() therefore has one form to deal with.
void OpenAiArgumentsCodec::read(json::Source& s, std::string& out) {
  switch (s.peek()) {
    case json::Kind::String: out.assign(s.read_string()); break;
    case json::Kind::Null: s.read_null(); out.clear(); break;
    default: out = json::dump(s.read_value());
  }
}

namespace {

// Message content as text: a string, or the text parts of a list of parts
// joined (parts of other types hold no answer text).
struct ContentCodec {
  using type = std::string;
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static void read(json::Source& s, std::string& out) {
    if (s.peek() != json::Kind::Array) return json::Codec<std::string>::read(s, out);
    // Cleared because the parts are appended below. Text parts "a" and "b" with an image between
    // them give "ab": unlike tool results, no separator is put in. Items that are no objects, or
    // whose text is not a string, are passed over.
    out.clear();
    const Value parts = s.read_value();
    for (const auto& part : parts) {
      if (!part.is_object()) continue;
      auto type = part.find("type"), text = part.find("text");
      if (type != part.end() && *type == "text" && text != part.end() && text->is_string())
        out += text->get_ref<const std::string&>();
    }
  }
};

}  // namespace

const json::Schema<OpenAiFunction>& json_schema(const OpenAiFunction*) {
  static const auto s = json::Record<OpenAiFunction>("OpenAiFunction")
                            .field("name", &OpenAiFunction::name, json::required)
                            .field("arguments", &OpenAiFunction::arguments, json::required,
                                   json::via<OpenAiArgumentsCodec>);
  return s;
}

// The id is not marked required because read_answer() makes one when it is missing or empty.
const json::Schema<OpenAiToolCall>& json_schema(const OpenAiToolCall*) {
  static const auto s = json::Record<OpenAiToolCall>("OpenAiToolCall")
                            .field("id", &OpenAiToolCall::id)
                            .field("function", &OpenAiToolCall::function, json::required);
  return s;
}

const json::Schema<OpenAiMessage>& json_schema(const OpenAiMessage*) {
  static const auto s = json::Record<OpenAiMessage>("OpenAiMessage")
                            .field("content", &OpenAiMessage::content, json::via<ContentCodec>)
                            .field("reasoning_content", &OpenAiMessage::reasoning_content)
                            .field("tool_calls", &OpenAiMessage::tool_calls)
                            .field("refusal", &OpenAiMessage::refusal);
  return s;
}

const json::Schema<OpenAiChoice>& json_schema(const OpenAiChoice*) {
  static const auto s = json::Record<OpenAiChoice>("OpenAiChoice")
                            .field("message", &OpenAiChoice::message, json::required)
                            .field("finish_reason", &OpenAiChoice::finish_reason);
  return s;
}

// Choices and usage are marked required, while id, object and model only feed the response's
// metadata. An empty choices list is a case of its own, refused in read_answer().
const json::Schema<OpenAiResponse>& json_schema(const OpenAiResponse*) {
  static const auto s = json::Record<OpenAiResponse>("OpenAiResponse")
                            .field("id", &OpenAiResponse::id)
                            .field("object", &OpenAiResponse::object)
                            .field("model", &OpenAiResponse::model)
                            .field("choices", &OpenAiResponse::choices, json::required)
                            .field("usage", &OpenAiResponse::usage, json::required);
  return s;
}

// ---- conversions -------------------------------------------------------------------

namespace {

// Splits one message into its chat-completions objects, in order: a tool
// message for each tool result, then one for the rest of its blocks (unless
// it held results alone). Thinking blocks are Anthropic's alone; this wire
// format has no place for them.
template <class OnResult, class OnRest>
void split_message(const Message& m, OnResult&& on_result, OnRest&& on_rest) {
  // Holds pointers into m.content, so the callbacks must not keep them beyond the life of the
  // message.
  std::vector<const ContentBlock*> rest;
  bool had_results = false;
  for (const auto& b : m.content) {
    if (b.is_thinking()) continue;
    if (const auto* r = b.as_tool_result()) {
      had_results = true;
      // Results go out as they are met and the rest waits for the end, so a text that stands
      // before a result in the message still follows it on the wire.
      on_result(*r);
    } else {
      rest.push_back(&b);
    }
  }
  // Results alone give no further object. A message with neither results nor other blocks, such as
  // one of thinking blocks only, still calls on_rest with an empty list.
  if (!had_results || !rest.empty()) on_rest(rest);
}

// The chat-completions objects of one message, appended to `out`.
void convert_message(const Message& m, std::vector<Value>& out) {
  if (m.is_empty_answer()) return;  // providers refuse an assistant message without content
  split_message(
      m,
      [&](const ContentBlock::ToolResult& r) {
        Value tool = Value::object();
        tool["role"] = "tool";
        tool["tool_call_id"] = r.tool_use_id;
        tool["content"] = tool_result_text(r);
        out.push_back(std::move(tool));
      },
      [&](const std::vector<const ContentBlock*>& rest) { out.push_back(convert_one(m, rest)); });
}

// An assistant message as convert_one() gives it, written straight: members
// in key order as the value's dump has them; only content made of parts goes
// through a value.
void append_assistant(std::string& text, const Message& m, const std::vector<const ContentBlock*>& blocks) {
  // Counted ahead because content comes first in key order, yet its form depends on whether calls
  // follow.
  const auto calls = std::count_if(blocks.begin(), blocks.end(), [](const ContentBlock* b) { return b->as_tool_use(); });
  text += '{';
  detail::append_key(text, "content");
  if (calls > 0) {
    detail::append_wire_string(text, m.text());
  } else if (const auto* only = blocks.size() == 1 ? blocks[0]->as_text() : nullptr) {
    detail::append_wire_string(text, only->text.view());
  } else {
    detail::append_wire(text, content_value(blocks));
  }
  if (const auto* reasoning = reasoning_of(m)) {
    detail::append_next_key(text, "reasoning_content");
    detail::append_wire_string(text, *reasoning);
  }
  detail::append_next_key(text, "role");
  detail::append_wire_string(text, m.role);
  if (calls > 0) {
    detail::append_next_key(text, "tool_calls");
    text += '[';
    bool first = true;
    for (const auto* b : blocks) {
      const auto* u = b->as_tool_use();
      if (!u) continue;
      if (!first) text += ',';
      first = false;
      // Key order holds inside a call too: function with arguments before name, then id, then
      // type.
      text += '{';
      detail::append_key(text, "function");
      text += '{';
      detail::append_key(text, "arguments");
      detail::append_wire_string(text, json::dump(u->input));
      detail::append_next_key(text, "name");
      detail::append_wire_string(text, u->name);
      text += "},";
      detail::append_key(text, "id");
      detail::append_wire_string(text, u->id);
      detail::append_next_key(text, "type");
      // This literal also closes the call's object.
      text += R"("function"})";
    }
    text += ']';
  }
  text += '}';
}

// The objects of one message as list items of the body's text, written
// straight, members in key order as the value's dump has them; a message of
// other roles made of parts goes through its value.
std::string openai_message_text(const Message& m) {
  std::string text;
  if (m.is_empty_answer()) return text;  // as convert_message
  // One message can give several items, for example two tool results and a text, so commas are set
  // between them here. An empty answer gives an empty string.
  auto next_item = [&] {
    if (!text.empty()) text += ',';
  };
  split_message(
      m,
      [&](const ContentBlock::ToolResult& r) {
        next_item();
        text += '{';
        detail::append_key(text, "content");
        // Plain text is written from the block itself; tool_result_text() would copy it first.
        if (const auto* t = r.content.as_text()) {
          detail::append_wire_string(text, *t);
        } else {
          detail::append_wire_string(text, tool_result_text(r));
        }
        detail::append_next_key(text, "role");
        text += R"("tool")";
        detail::append_next_key(text, "tool_call_id");
        detail::append_wire_string(text, r.tool_use_id);
        text += '}';
      },
      [&](const std::vector<const ContentBlock*>& rest) {
        next_item();
        if (m.role == "assistant") return append_assistant(text, m, rest);
        // A single text, the common case, needs no Value: role user with "hi" gives
        // {"content":"hi","role":"user"}, the same as the dump of convert_one().
        const auto* only = rest.size() == 1 ? rest[0]->as_text() : nullptr;
        if (!only) return detail::append_wire(text, convert_one(m, rest));
        text += '{';
        detail::append_key(text, "content");
        detail::append_wire_string(text, only->text.view());
        detail::append_next_key(text, "role");
        detail::append_wire_string(text, m.role);
        text += '}';
      });
  return text;
}

Value system_message(const std::string& system) {
  Value sys = Value::object();
  sys["role"] = "system";
  sys["content"] = system;
  return sys;
}

}  // namespace

std::vector<Value> convert_messages(const History& messages) {
  std::vector<Value> out;
  // Only a first guess at the size: a message may give several objects, or none when it is an
  // empty answer.
  out.reserve(messages.size());
  for (const auto& m : messages) convert_message(m, out);
  return out;
}

std::vector<Value> convert_tools(const ToolList& tools) {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    Value fn = Value::object();
    fn["name"] = t.name;
    // The full text stays for providers that take it.
    fn["description"] = std::string(platform::take_chars(t.description, kOpenAiToolDescriptionLimit));
    fn["parameters"] = t.parameters;
    Value tool = Value::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    out.push_back(std::move(tool));
  }
  return out;
}

// ---- the client --------------------------------------------------------------------

template class detail::ProtocolClient<OpenAiClient, OpenAiStreamParser>;

OpenAiClient::OpenAiClient(std::string api_key_, std::string model_)
    : ProtocolClient("openai", std::move(api_key_), std::move(model_), kDefaultBaseUrl) {}

// Sets the path with exactly one slash added when it lacks a leading one: "v1/chat" becomes
// "/v1/chat" and an empty path becomes "/". It consumes the client, so the caller must use the
// returned one.
OpenAiClient OpenAiClient::with_chat_completions_path(std::string_view path) && {
  chat_completions_path = (!path.empty() && path.front() == '/') ? std::string(path) : "/" + std::string(path);
  return std::move(*this);
}

HeaderList OpenAiClient::request_headers() const {
  HeaderList out;
  // A custom Authorization header, in any letter case, takes the place of the bearer header;
  // otherwise both would be sent. The other custom headers are added as given.
  bool custom_auth = false;
  for (const auto& [k, v] : custom_headers)
    if (platform::ascii_lower(k) == "authorization") custom_auth = true;
  if (!custom_auth) out.emplace_back("Authorization", "Bearer " + api_key);
  for (const auto& [k, v] : custom_headers) out.emplace_back(k, v);
  return out;
}

Value OpenAiClient::build_request(const History& messages, const std::optional<std::string>& system,
                                  const ToolList& tools) const {
  Value list = Value::array();
  // The system prompt has to lead the list. Presence is what counts, so an empty string that is
  // set is still sent.
  if (system) list.push_back(system_message(*system));
  for (auto& m : convert_messages(messages)) list.push_back(std::move(m));
  Value body = Value::object();
  body["model"] = model;
  body["messages"] = std::move(list);
  if (temperature) body["temperature"] = detail::temperature_value(*temperature);
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!tools.empty()) body["tools"] = convert_tools(tools);
  return body;
}

// The members in the order the value's dump has them (ascending key order).
BodyText OpenAiClient::request_body(const History& messages, const std::optional<std::string>& system,
                                    const ToolList& tools, bool stream) const {
  auto body = std::make_shared<platform::http::Body>();
  // `out` and body_cache_ add to the same body, so the order of the statements below is the order
  // of the text.
  std::string& out = body->own();
  out += '{';
  // The one optional member ahead of messages and model, which are always written, so its comma
  // comes after it. The later optional members can count on a predecessor and put the comma in
  // front.
  if (max_tokens) {
    detail::append_key(out, "max_tokens");
    detail::append_wire_count(out, *max_tokens);
    out += ',';
  }
  detail::append_key(out, "messages");
  out += '[';
  if (system)
    body_cache_->append_system(*body, *system, [](const std::string& s) { return detail::wire_text(system_message(s)); });
  // The last argument passes on whether a system message already stands in the list ahead of these
  // items.
  body_cache_->append_messages(*body, messages, 0, openai_message_text, system.has_value());
  out += "],";
  detail::append_key(out, "model");
  detail::append_wire_string(out, model);
  if (stream) {
    detail::append_next_key(out, "stream");
    out += "true,";
    // Without this option a streamed answer carries no token counts.
    detail::append_key(out, "stream_options");
    out += R"({"include_usage":true})";
  }
  if (temperature) {
    detail::append_next_key(out, "temperature");
    detail::append_wire(out, detail::temperature_value(*temperature));
  }
  // With no tools the member is left out, as in build_request(), and not sent as an empty list.
  if (!tools.empty()) {
    detail::append_next_key(out, "tools");
    body_cache_->append_tools(*body, tools, [](const std::vector<ToolDefinition>& t) {
      return detail::wire_text(Value(convert_tools(t)));
    });
  }
  out += '}';
  return body;
}

Value OpenAiClient::parse_tool_arguments(std::string_view tool_name, std::string_view arguments) {
  return detail::parse_tool_json(kLogTarget, "arguments", tool_name, arguments);
}

std::string OpenAiClient::make_tool_call_id() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kLength = 24;
  std::string id = "call_";
  // The 5 is the length of "call_", so an id has 29 characters. Each round draws 24 bytes and
  // drops those from 248 up, so it may fall short and need another round. Byte 65 gives 65 % 62 =
  // 3, the letter D.
  while (id.size() < 5 + kLength)
    for (unsigned char b : platform::random_bytes(kLength))
      // 248 is the largest multiple of 62 a byte holds: every character equally likely.
      if (b < 248 && id.size() < 5 + kLength) id += kChars[b % kChars.size()];
  return id;
}

LlmResponse OpenAiClient::read_answer(std::string text, const detail::Call& request) const {
  OpenAiResponse reply;
  try {
    reply = json::from_str<OpenAiResponse>(text);
    std::string().swap(text);  // read: a long answer is not held twice
  } catch (const json::JsonError& e) {
    // The parser's own message is kept as the cause under a fixed text.
    throw Error("Failed to parse OpenAI response", Error(e.message()));
  }
  // Must precede front(), which is undefined on an empty vector. Only the first choice is used.
  if (reply.choices.empty()) throw Error("No choices");
  OpenAiChoice& choice = reply.choices.front();

  LlmResponse out;
  out.message.role = "assistant";
  // Content and refusal are joined into one text block. When both are empty no block is added, so
  // an answer of calls alone starts with its first call.
  std::string answer = std::move(choice.message.content).value_or("");
  if (choice.message.refusal) answer += *choice.message.refusal;
  if (!answer.empty()) out.message.content.push_back(ContentBlock::text(std::move(answer)));
  if (choice.message.tool_calls) {
    for (auto& call : *choice.message.tool_calls) {
      // Parsed before the next statements move the function's name into the block.
      Value input = parse_tool_arguments(call.function.name, call.function.arguments);
      // The call needs an id because its result must refer to it: the block's id comes back as
      // tool_use_id and is sent as tool_call_id.
      std::string id = call.id && !call.id->empty() ? std::move(*call.id) : make_tool_call_id();
      out.message.content.push_back(
          ContentBlock::tool_use(std::move(id), std::move(call.function.name), std::move(input)));
    }
  }
  // Kept so that reasoning_of() can send it back with this message in a later request.
  out.message.reasoning_content = std::move(choice.message.reasoning_content);
  out.usage = reply.usage.to_token_usage();
  // A refusal overrides the server's finish_reason, so callers can tell it from an ordinary end
  // although its text sits in the content.
  out.stop_reason = choice.message.refusal ? std::string(detail::kRefusalStop) : choice.finish_reason;
  // Passes both the configured model and the one the server named. The reply's strings are moved
  // out, so nothing may read them after this.
  out.meta = detail::response_meta(provider_name, model, request.url, std::move(reply.id), std::move(reply.model),
                                   std::move(reply.object), request.start);
  return out;
}

}  // namespace zuv::llm
