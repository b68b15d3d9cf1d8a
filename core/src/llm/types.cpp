/*
 * Builds conversation messages from text, tool output and raw image bytes, answers questions about
 * their blocks, and defines the JSON form of messages and response records. Each json_schema
 * overload is chosen by its pointer parameter's type alone, and returns a function-local static
 * that is built on the first call and shared from then on. Most forms are declared field by field;
 * the content of a tool result has a hand-written schema, because it is either a bare string or a
 * list with no tag to tell them apart.
 */
#include "llm/types.hpp"

#include <algorithm>

#include "platform/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv::llm {

// The attachment holds raw bytes; they become Base64 only here, so the block's data is about a
// third longer.
ContentBlock Attachment::to_content_block() const {
  return ContentBlock::image(ImageSource{"base64", media_type, platform::base64_encode(data)});
}

Message Message::user(std::string text) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::text(std::move(text)));
  return m;
}

// Images come first and the text last. The text block is added even when the text is empty, so the
// content always has at least one block.
Message Message::user_with_attachments(std::string text, const std::vector<Attachment>& attachments) {
  Message m;
  m.role = "user";
  m.content.reserve(attachments.size() + 1);
  for (const auto& a : attachments) m.content.push_back(a.to_content_block());
  m.content.push_back(ContentBlock::text(std::move(text)));
  return m;
}

// A result travels in a user message, the only role in which the request rules accept one. The
// content takes the plain string form, not a list of parts.
Message Message::tool_result(std::string tool_use_id, std::string content, bool is_error) {
  Message m;
  m.role = "user";
  m.content.push_back(
      ContentBlock::tool_result(std::move(tool_use_id), ToolResultContentField::text(std::move(content)), is_error));
  return m;
}

// Here the text part comes before the images, the reverse of user_with_attachments. The list form
// is used even without images, as a list of one text part.
Message Message::tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error) {
  ToolResultContentField::Blocks parts;
  parts.reserve(images.size() + 1);
  parts.push_back(ToolResultContent::text(std::move(content)));
  for (const auto& img : images)
    parts.push_back(ToolResultContent::image(ImageSource{"base64", img.media_type, platform::base64_encode(img.data)}));
  Message m;
  m.role = "user";
  m.content.push_back(
      ContentBlock::tool_result(std::move(tool_use_id), ToolResultContentField::blocks(std::move(parts)), is_error));
  return m;
}

// Texts are joined with nothing between them: blocks "ab" and "cd" give "abcd". Other blocks are
// passed over, so a message without text gives an empty string.
std::string Message::text() const {
  std::string out;
  for (const auto& b : content)
    if (const auto* t = b.as_text()) out += t->text;
  return out;
}

// Calls come out in block order. The role is not looked at, unlike in call_ids, which gives none
// for a message that is not the assistant's.
std::vector<ToolCall> Message::tool_calls() const {
  std::vector<ToolCall> out;
  for (const auto& b : content)
    if (const auto* u = b.as_tool_use()) out.push_back(ToolCall{u->id, u->name, u->input});
  return out;
}

bool Message::has_thinking() const {
  for (const auto& b : content)
    if (b.is_thinking()) return true;
  return false;
}

// Empty text counts as blank, while a block of another kind does not: as_text gives null for it
// and the test stops there.
bool ContentBlock::is_blank_text() const {
  const auto* t = as_text();
  return t && platform::trim(t->text.view()).empty();
}

// An assistant message with no blocks at all counts too, since all_of holds for an empty list.
// Only the blocks decide; reasoning_content is not consulted. One tool_use block is enough to make
// the answer count.
bool Message::is_empty_answer() const {
  return role == "assistant" &&
         std::all_of(content.begin(), content.end(), [](const ContentBlock& b) { return b.is_thinking() || b.is_blank_text(); });
}

// Only the thinking blocks go; reasoning_content is carried over. A message made of thinking alone
// comes back with its role and empty content.
Message Message::without_thinking() const {
  Message m;
  m.role = role;
  m.reasoning_content = reasoning_content;
  m.content.reserve(content.size());
  for (const auto& b : content)
    if (!b.is_thinking()) m.content.push_back(b);
  return m;
}

// ---- JSON forms ---------------------------------------------------------------

const json::Schema<ImageSource>& json_schema(const ImageSource*) {
  static const auto s = json::Record<ImageSource>("ImageSource")
                            .field("type", &ImageSource::type, json::required)
                            .field("media_type", &ImageSource::media_type, json::required)
                            .field("data", &ImageSource::data, json::required);
  return s;
}

const json::Schema<ToolResultContent>& json_schema(const ToolResultContent*) {
  using TRC = ToolResultContent;
  // The "type" member names the variant, and its other members sit beside it, as in {"type":
  // "text", "text": "hi"}.
  static const auto s =
      json::Tagged<TRC, decltype(TRC::value)>("ToolResultContent", "type", &TRC::value)
          .variant("text", json::Record<TRC::Text>("Text").field("text", &TRC::Text::text, json::required))
          .variant("image",
                   json::Record<TRC::Image>("Image").field("source", &TRC::Image::source, json::required));
  return s;
}

namespace {

// Untagged: a string is the text form; anything else must read as a list of
// parts, and when it does not, the one fixed text below is the error.
class ContentFieldSchema final : public json::Schema<ToolResultContentField> {
 public:
  void write(json::Writer& w, const ToolResultContentField& v) const override {
    // The value holds one of the two forms, so when it is not text the pointer from as_blocks can
    // be followed without a test.
    if (const auto* t = v.as_text()) w.string(*t);
    else json::write(w, *v.as_blocks());
  }

  void read(json::Source& s, ToolResultContentField& out) const override {
    if (s.peek() == json::Kind::String) {
      out.value = std::string(s.read_string());
      return;
    }
    json::Source::Mark m;
    // The mark has to be taken before the read, because a read that fails leaves the source
    // somewhere inside the value.
    bool can_go_back = s.mark(m);
    try {
      // Read into a local list, so a failure halfway leaves `out` as it was.
      ToolResultContentField::Blocks parts;
      json::read(s, parts);
      out.value = std::move(parts);
      return;
    } catch (const json::JsonError&) {
      // Malformed text inside the value is reported as such; only a value
      // that is well-formed but fits neither form gets the fixed text.
      if (can_go_back) {
        // Going back and skipping the whole value tells the two failures apart: malformed text
        // makes skip throw its own error out of this handler, while a well-formed value is passed
        // over and control reaches the fixed text below. A source that cannot go back gets the
        // fixed text in both cases.
        s.reset(m);
        s.skip();
      }
    }
    s.fail("data did not match any variant of untagged enum ToolResultContentField");
  }
};

}  // namespace

const json::Schema<ToolResultContentField>& json_schema(const ToolResultContentField*) {
  static const ContentFieldSchema s;
  return s;
}

const json::Schema<ContentBlock>& json_schema(const ContentBlock*) {
  using CB = ContentBlock;
  // The names given here are the ones in the JSON and may differ from the C++ members: "thinking"
  // is held in Thinking::text. Among all the variants' fields, is_error alone is not marked as
  // required.
  static const auto s =
      json::Tagged<CB, decltype(CB::value)>("ContentBlock", "type", &CB::value)
          .variant("text", json::Record<CB::Text>("Text").field("text", &CB::Text::text, json::required))
          .variant("image", json::Record<CB::Image>("Image").field("source", &CB::Image::source, json::required))
          .variant("tool_use", json::Record<CB::ToolUse>("ToolUse")
                                   .field("id", &CB::ToolUse::id, json::required)
                                   .field("name", &CB::ToolUse::name, json::required)
                                   .field("input", &CB::ToolUse::input, json::required))
          .variant("tool_result", json::Record<CB::ToolResult>("ToolResult")
                                      .field("tool_use_id", &CB::ToolResult::tool_use_id, json::required)
                                      .field("content", &CB::ToolResult::content, json::required)
                                      .field("is_error", &CB::ToolResult::is_error))
          .variant("thinking", json::Record<CB::Thinking>("Thinking")
                                   .field("thinking", &CB::Thinking::text, json::required)
                                   .field("signature", &CB::Thinking::signature, json::required))
          .variant("redacted_thinking", json::Record<CB::RedactedThinking>("RedactedThinking")
                                            .field("data", &CB::RedactedThinking::data, json::required));
  return s;
}

const json::Schema<Message>& json_schema(const Message*) {
  // Without reasoning content the member is left out entirely, not written as null.
  static const auto s = json::Record<Message>("Message")
                            .field("role", &Message::role, json::required)
                            .field("content", &Message::content, json::required)
                            .field("reasoning_content", &Message::reasoning_content, json::skip_if_none);
  return s;
}

const json::Schema<TokenUsage>& json_schema(const TokenUsage*) {
  static const auto s = json::Record<TokenUsage>("TokenUsage")
                            .field("prompt_tokens", &TokenUsage::prompt_tokens, json::required)
                            .field("completion_tokens", &TokenUsage::completion_tokens, json::required)
                            .field("total_tokens", &TokenUsage::total_tokens, json::required)
                            .field("cache_read_tokens", &TokenUsage::cache_read_tokens, json::seq_required)
                            .field("cache_write_tokens", &TokenUsage::cache_write_tokens, json::seq_required);
  return s;
}

const json::Schema<LlmResponseMeta>& json_schema(const LlmResponseMeta*) {
  using M = LlmResponseMeta;
  // Every field is optional in the same way, so a record with nothing set writes none of them.
  static const auto s = json::Record<M>("LlmResponseMeta")
                            .field("provider", &M::provider, json::skip_if_none)
                            .field("request_model", &M::request_model, json::skip_if_none)
                            .field("request_url", &M::request_url, json::skip_if_none)
                            .field("response_id", &M::response_id, json::skip_if_none)
                            .field("response_model", &M::response_model, json::skip_if_none)
                            .field("response_object", &M::response_object, json::skip_if_none)
                            .field("first_token_ms", &M::first_token_ms, json::skip_if_none)
                            .field("duration_ms", &M::duration_ms, json::skip_if_none);
  return s;
}

}  // namespace zuv::llm
