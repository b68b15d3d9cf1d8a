#pragma once
// The conversation types shared by the whole library: messages and their
// content blocks, images, token usage, completed answers, tool calls, tool
// definitions and stream events. Their JSON forms (declared by the
// json_schema hooks below; read and write them with "platform/json/json.hpp")
// are the one history format: session files, Python history lists and the
// Anthropic request all use it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/fwd.hpp"
#include "platform/shared_text.hpp"

namespace zuv::llm {

struct ToolCall;

// An image inside the conversation.
struct ImageSource {
  std::string type = "base64";  // how `data` is encoded
  std::string media_type;
  std::string data;

  bool operator==(const ImageSource&) const = default;
};

// One part of a structured tool result (tag "type": "text" | "image").
struct ToolResultContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  std::variant<Text, Image> value;

  static ToolResultContent text(std::string t) { return {Text{std::move(t)}}; }
  static ToolResultContent image(ImageSource s) { return {Image{std::move(s)}}; }
  const Text* as_text() const { return std::get_if<Text>(&value); }
  const Image* as_image() const { return std::get_if<Image>(&value); }
  bool operator==(const ToolResultContent&) const = default;
};

// The body of a tool result: a plain text (a JSON string) or a list of parts
// (a JSON array). The JSON kind tells the two apart.
struct ToolResultContentField {
  using Blocks = std::vector<ToolResultContent>;
  std::variant<std::string, Blocks> value;

  static ToolResultContentField text(std::string t) { return {std::move(t)}; }
  static ToolResultContentField blocks(Blocks b) { return {std::move(b)}; }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  const Blocks* as_blocks() const { return std::get_if<Blocks>(&value); }
  bool operator==(const ToolResultContentField&) const = default;
};

// One block of a message (tag "type": text | image | tool_use | tool_result |
// thinking | redacted_thinking). The two thinking kinds come only from an
// Anthropic reply and must go back to that provider byte for byte; every
// other reader (text(), tool_calls(), other providers) passes over them.
struct ContentBlock {
  struct Text {
    // Shared, not copied, by every record that keeps the block's text.
    platform::SharedText text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  struct ToolUse {
    std::string id;    // the call's id as the provider gave it
    std::string name;  // the tool's name
    Value input;       // the call's arguments, any JSON value
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    ToolResultContentField content;
    std::optional<bool> is_error;  // true, false or absent (written as null)
    bool operator==(const ToolResult&) const = default;
  };
  struct Thinking {
    std::string text;       // JSON key "thinking"
    std::string signature;  // opaque, checked by the provider
    bool operator==(const Thinking&) const = default;
  };
  struct RedactedThinking {
    std::string data;  // opaque
    bool operator==(const RedactedThinking&) const = default;
  };
  std::variant<Text, Image, ToolUse, ToolResult, Thinking, RedactedThinking> value;

  static ContentBlock text(platform::SharedText t) { return {Text{std::move(t)}}; }
  static ContentBlock image(ImageSource s) { return {Image{std::move(s)}}; }
  static ContentBlock tool_use(std::string id, std::string name, Value input) {
    return {ToolUse{std::move(id), std::move(name), std::move(input)}};
  }
  static ContentBlock tool_result(std::string tool_use_id, ToolResultContentField content,
                                  std::optional<bool> is_error) {
    return {ToolResult{std::move(tool_use_id), std::move(content), is_error}};
  }
  static ContentBlock thinking(std::string text, std::string signature) {
    return {Thinking{std::move(text), std::move(signature)}};
  }
  static ContentBlock redacted_thinking(std::string data) { return {RedactedThinking{std::move(data)}}; }

  const Text* as_text() const { return std::get_if<Text>(&value); }
  const Image* as_image() const { return std::get_if<Image>(&value); }
  const ToolUse* as_tool_use() const { return std::get_if<ToolUse>(&value); }
  const ToolResult* as_tool_result() const { return std::get_if<ToolResult>(&value); }
  const Thinking* as_thinking() const { return std::get_if<Thinking>(&value); }
  const RedactedThinking* as_redacted_thinking() const { return std::get_if<RedactedThinking>(&value); }
  // Either thinking kind.
  bool is_thinking() const {
    return std::holds_alternative<Thinking>(value) || std::holds_alternative<RedactedThinking>(value);
  }
  // A text block that is empty or white space only (the Messages API refuses one).
  bool is_blank_text() const;
  bool operator==(const ContentBlock&) const = default;
};

// An image as a caller hands it in: raw bytes and a media type.
struct Attachment {
  std::string data;  // raw bytes
  std::string media_type;

  // An image block with a "base64" source holding `data` in standard Base64.
  ContentBlock to_content_block() const;
  bool operator==(const Attachment&) const = default;
};

// One conversation entry. Nothing is validated: any role is kept as given.
struct Message {
  std::string role;
  std::vector<ContentBlock> content;
  std::optional<std::string> reasoning_content;  // omitted from JSON when absent

  static Message user(std::string text);
  // One image block per attachment, in order, then the text block.
  static Message user_with_attachments(std::string text, const std::vector<Attachment>& attachments);
  // A "user" message with one tool_result block holding the plain text.
  static Message tool_result(std::string tool_use_id, std::string content, bool is_error);
  // The same with a list of parts: the text, then one image part per image
  // (a list also when there are no images).
  static Message tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error);

  // The texts of the text blocks, joined with nothing between them.
  std::string text() const;
  // One call per tool_use block, in block order.
  std::vector<ToolCall> tool_calls() const;
  bool has_thinking() const;
  // An assistant message with no block but blank text and thinking: an
  // answer that said nothing, which no provider takes back as a message.
  bool is_empty_answer() const;
  // The same message without its thinking blocks.
  Message without_thinking() const;

  bool operator==(const Message&) const = default;
};

// Token counts of one call (or running totals). JSON: all five keys always,
// an absent cache count as null.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;

  bool operator==(const TokenUsage&) const = default;
};

// Optional facts of one call. JSON: only the fields that are present.
struct LlmResponseMeta {
  std::optional<std::string> provider;
  std::optional<std::string> request_model;
  std::optional<std::string> request_url;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> response_object;
  std::optional<std::uint64_t> first_token_ms;  // streamed calls only
  std::optional<std::uint64_t> duration_ms;

  bool operator==(const LlmResponseMeta&) const = default;
};

// A tool call requested by the model, copied from a tool_use block. When a
// provider could not parse the model's argument text, `args` is
// {"__parse_error": "Malformed tool arguments: {}. Raw input: {}"}.
struct ToolCall {
  std::string id;
  std::string name;
  Value args;

  bool operator==(const ToolCall&) const = default;
};

// A tool offered to the model.
struct ToolDefinition {
  std::string name;
  std::string description;
  Value parameters;  // JSON Schema of the arguments

  bool operator==(const ToolDefinition&) const = default;
};

// One completed answer.
struct LlmResponse {
  Message message;  // role "assistant"
  TokenUsage usage;
  std::optional<std::string> stop_reason;
  std::optional<LlmResponseMeta> meta;

  std::string text() const { return message.text(); }
  std::vector<ToolCall> tool_calls() const { return message.tool_calls(); }

  bool operator==(const LlmResponse&) const = default;
};

// Why a streamed answer failed.
enum class StreamFailure {
  Transport,   // the connection broke, timed out or could not be read
  Provider,    // the server sent an error payload inside the stream
  Incomplete,  // the stream ended cleanly before the answer was complete
};

// One step of a streamed answer. The last event is `Done` (the whole answer)
// or `Failed`; deltas sent before a `Failed` belong to no answer.
struct StreamEvent {
  struct TextDelta {
    std::string text;
  };
  struct ToolUseStart {
    std::string id;
    std::string name;
  };
  struct ToolUseInputDelta {
    std::string text;  // the next fragment of the current call's argument JSON
  };
  struct Done {
    LlmResponse response;
  };
  struct Failed {
    StreamFailure kind;
    Error error;
  };
  std::variant<TextDelta, ToolUseStart, ToolUseInputDelta, Done, Failed> value;

  static StreamEvent text_delta(std::string t) { return {TextDelta{std::move(t)}}; }
  static StreamEvent tool_use_start(std::string id, std::string name) {
    return {ToolUseStart{std::move(id), std::move(name)}};
  }
  static StreamEvent tool_use_input_delta(std::string t) { return {ToolUseInputDelta{std::move(t)}}; }
  static StreamEvent done(LlmResponse r) { return {Done{std::move(r)}}; }
  static StreamEvent failed(StreamFailure kind, Error e) { return {Failed{kind, std::move(e)}}; }
};

// JSON forms (platform/json/json.hpp: json::to_string, json::from_str, ...).
const json::Schema<ImageSource>& json_schema(const ImageSource*);
const json::Schema<ToolResultContent>& json_schema(const ToolResultContent*);
const json::Schema<ToolResultContentField>& json_schema(const ToolResultContentField*);
const json::Schema<ContentBlock>& json_schema(const ContentBlock*);
const json::Schema<Message>& json_schema(const Message*);
const json::Schema<TokenUsage>& json_schema(const TokenUsage*);
const json::Schema<LlmResponseMeta>& json_schema(const LlmResponseMeta*);

}  // namespace zuv::llm
