/*
 * Turns the text of a complete Anthropic reply into the provider-neutral LlmResponse. The
 * json_schema overloads describe the reply records to the JSON layer, and KnownBlocks reads the
 * content list so that unfamiliar block types drop out. read_answer drives it all: it parses, logs
 * the reply when debug logging is on, then moves the blocks and metadata out, so the log has to
 * come before the moves. The request headers and the single instantiation of the shared protocol
 * client are here too.
 */
#include "llm/anthropic.hpp"

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

namespace {

// Keep this list in step with the variants of the AnthropicContentBlock schema: a tag missing here
// is skipped silently even if the schema can read it.
bool known_block_type(std::string_view t) {
  return t == "text" || t == "tool_use" || t == "thinking" || t == "redacted_thinking";
}

// The reply's content list: blocks of other types are passed over instead of
// failing the reply.
struct KnownBlocks {
  using type = std::vector<AnthropicContentBlock>;
  static void write(json::Writer& w, const type& v) { json::Codec<type>::write(w, v); }

  // Peeks at the next element and leaves it unread. It answers true only for an object whose
  // "type" is a string outside the known four; an element that is no object, or has no string tag,
  // goes on to the block codec instead of being dropped.
  static bool other_type(json::Source& s) {
    if (s.peek() != json::Kind::Object) return false;
    // A source that already holds a parsed value is looked at directly; otherwise the members are
    // scanned from a mark. If no mark can be set, the element counts as known and goes to the
    // codec.
    if (const Value* cv = s.current()) {
      auto it = cv->find("type");
      return it != cv->end() && it->is_string() && !known_block_type(it->get_ref<const std::string&>());
    }
    json::Source::Mark m;
    if (!s.mark(m)) return false;
    std::optional<std::string> tag;
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
      if (key == "type" && s.peek() == json::Kind::String) {
        // Copied because the tag is compared after the reset; the members behind it need no scan.
        tag = std::string(s.read_string());
        break;
      }
      s.skip();
    }
    // Goes back to the element's start whether or not a tag was found, since read() then skips or
    // decodes the whole element.
    s.reset(m);
    return tag && !known_block_type(*tag);
  }

  // Replaces what `out` held and keeps the order of the blocks that stay: a text, an unknown and a
  // tool_use block give two entries. The unknown element must still be skipped, or the loop would
  // not move past it.
  static void read(json::Source& s, type& out) {
    if (s.peek() != json::Kind::Array) s.fail_invalid_type("a sequence");
    out.clear();
    s.begin_array();
    while (s.next_element()) {
      if (other_type(s)) {
        s.skip();
        continue;
      }
      out.emplace_back();
      json::Codec<AnthropicContentBlock>::read(s, out.back());
    }
  }
};

std::string debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + platform::debug_quoted(*s) + ")" : "None"; }
std::string debug_opt(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// The pointer argument only selects the overload and is not read. The schema is built on the first
// call and shared afterwards; the two cache counts are not required, so they can stay unset.
const json::Schema<AnthropicUsage>& json_schema(const AnthropicUsage*) {
  static const auto s = json::Record<AnthropicUsage>("AnthropicUsage")
                            .field("input_tokens", &AnthropicUsage::input_tokens, json::required)
                            .field("output_tokens", &AnthropicUsage::output_tokens, json::required)
                            .field("cache_read_input_tokens", &AnthropicUsage::cache_read_input_tokens)
                            .field("cache_creation_input_tokens", &AnthropicUsage::cache_creation_input_tokens);
  return s;
}

// The "type" member picks the alternative of `value`. A thinking block may come without its
// signature, while the other members are required.
const json::Schema<AnthropicContentBlock>& json_schema(const AnthropicContentBlock*) {
  using B = AnthropicContentBlock;
  static const auto s =
      json::Tagged<B, decltype(B::value)>("AnthropicContentBlock", "type", &B::value)
          .variant("text", json::Record<B::Text>("Text").field("text", &B::Text::text, json::required))
          .variant("tool_use", json::Record<B::ToolUse>("ToolUse")
                                   .field("id", &B::ToolUse::id, json::required)
                                   .field("name", &B::ToolUse::name, json::required)
                                   .field("input", &B::ToolUse::input, json::required))
          .variant("thinking", json::Record<B::Thinking>("Thinking")
                                   .field("thinking", &B::Thinking::thinking, json::required)
                                   .field("signature", &B::Thinking::signature))
          .variant("redacted_thinking", json::Record<B::RedactedThinking>("RedactedThinking")
                                            .field("data", &B::RedactedThinking::data, json::required));
  return s;
}

// Moves the strings and the tool input out, so the block must not be read afterwards. Convert
// needs an overload for each alternative of the variant, or std::visit does not compile.
ContentBlock AnthropicContentBlock::to_content_block() && {
  struct Convert {
    ContentBlock operator()(Text& t) { return ContentBlock::text(std::move(t.text)); }
    ContentBlock operator()(ToolUse& u) {
      return ContentBlock::tool_use(std::move(u.id), std::move(u.name), std::move(u.input));
    }
    // The signature has to travel with the text: a later request with a thinking budget sends
    // thinking blocks back unchanged.
    ContentBlock operator()(Thinking& t) { return ContentBlock::thinking(std::move(t.thinking), std::move(t.signature)); }
    ContentBlock operator()(RedactedThinking& r) { return ContentBlock::redacted_thinking(std::move(r.data)); }
  };
  return std::visit(Convert{}, value);
}

const json::Schema<AnthropicResponse>& json_schema(const AnthropicResponse*) {
  using R = AnthropicResponse;
  static const auto s = json::Record<R>("AnthropicResponse")
                            .field("id", &R::id)
                            .field("model", &R::model)
                            .field("type", &R::response_type)
                            .field("content", &R::content, json::required, json::via<KnownBlocks>)
                            .field("stop_reason", &R::stop_reason, json::required)
                            .field("usage", &R::usage, json::required);
  return s;
}

std::string AnthropicResponse::debug() const {
  std::string blocks;
  for (const auto& b : content) {
    // Testing `blocks` for emptiness is enough to place the commas, because each branch below
    // appends some text.
    if (!blocks.empty()) blocks += ", ";
    if (auto* t = std::get_if<AnthropicContentBlock::Text>(&b.value)) {
      blocks += "Text { text: " + platform::debug_quoted(t->text) + " }";
    } else if (auto* u = std::get_if<AnthropicContentBlock::ToolUse>(&b.value)) {
      blocks += "ToolUse { id: " + platform::debug_quoted(u->id) + ", name: " + platform::debug_quoted(u->name) +
                ", input: " + json::dump(u->input) + " }";
    } else if (std::holds_alternative<AnthropicContentBlock::Thinking>(b.value)) {
      blocks += "Thinking { .. }";  // the model's reasoning is never logged
    } else {
      blocks += "RedactedThinking { .. }";
    }
  }
  return fmt::format(
      "AnthropicResponse {{ id: {}, model: {}, response_type: {}, content: [{}], stop_reason: {}, usage: "
      "AnthropicUsage {{ input_tokens: {}, output_tokens: {}, cache_read_input_tokens: {}, "
      "cache_creation_input_tokens: {} }} }}",
      debug_opt(id), debug_opt(model), debug_opt(response_type), blocks, platform::debug_quoted(stop_reason), usage.input_tokens,
      usage.output_tokens, debug_opt(usage.cache_read_input_tokens), debug_opt(usage.cache_creation_input_tokens));
}

// The header declares this instantiation extern, so other sources rely on this one for the
// client's shared code; without it they would fail to link.
template class detail::ProtocolClient<AnthropicClient, AnthropicStreamParser>;

AnthropicClient::AnthropicClient(std::string api_key_, std::string model_)
    : ProtocolClient("anthropic", std::move(api_key_), std::move(model_), kDefaultBaseUrl) {}

// Built anew on each call from the current api_key. The list holds the key in plain text, so keep
// it out of logs.
HeaderList AnthropicClient::request_headers() const {
  return {{"x-api-key", api_key},
          {"anthropic-version", std::string(kApiVersion)},
          {"anthropic-beta", std::string(kBeta)}};
}

// Takes the text by value so that it can release it early. A JsonError becomes an Error with a
// fixed message and the parser's message as its cause.
LlmResponse AnthropicClient::read_answer(std::string text, const detail::Call& request) const {
  AnthropicResponse reply;
  try {
    reply = json::from_str<AnthropicResponse>(text);
    // Swapping with an empty string gives the buffer up, where clear() may keep its capacity. The
    // reply's members own their data, so nothing in it points into the text.
    std::string().swap(text);  // read: a long answer is not held twice
  } catch (const json::JsonError& e) {
    throw Error("Failed to parse Anthropic response", Error(e.message()));
  }
  // The level is checked first so that the dump is not built for nothing.
  if (platform::log::enabled(platform::log::Level::Debug))
    platform::log::debug(kLogTarget, fmt::format("Anthropic response: {}", reply.debug()));

  LlmResponse out;
  out.message.role = "assistant";
  out.message.content.reserve(reply.content.size());
  // The cast to an rvalue is needed because to_content_block is &&-qualified; reply.content holds
  // only moved-from blocks after the loop.
  for (auto& b : reply.content) out.message.content.push_back(std::move(b).to_content_block());
  out.usage.prompt_tokens = reply.usage.input_tokens;
  out.usage.completion_tokens = reply.usage.output_tokens;
  // The cache counts are reported separately and not added in: 100 input, 20 output and 80
  // cache-read tokens give a total of 120.
  out.usage.total_tokens = reply.usage.input_tokens + reply.usage.output_tokens;
  out.usage.cache_read_tokens = reply.usage.cache_read_input_tokens;
  out.usage.cache_write_tokens = reply.usage.cache_creation_input_tokens;
  out.stop_reason = reply.stop_reason;
  // `model` is the name this client was set up with, while reply.model is the one the reply gave,
  // possibly unset; both are passed on.
  out.meta = detail::response_meta(provider_name, model, request.url, std::move(reply.id), std::move(reply.model),
                                   std::move(reply.response_type), request.start);
  return out;
}

}  // namespace zuv::llm
