#pragma once
// The client of the Anthropic Messages API: request body, complete and
// streaming calls, and the reply records they read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/http_client.hpp"
#include "llm/llm.hpp"
#include "llm/llm_config.hpp"
#include "llm/provider_util.hpp"
#include "llm/request_body.hpp"
#include "platform/json/fwd.hpp"

namespace zuv::llm {

struct AnthropicUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

// A reply content block (tag "type": "text" | "tool_use" | "thinking" |
// "redacted_thinking").
struct AnthropicContentBlock {
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Value input;
  };
  struct Thinking {
    std::string thinking;
    std::string signature;  // empty at a streamed block's start
  };
  struct RedactedThinking {
    std::string data;
  };
  std::variant<Text, ToolUse, Thinking, RedactedThinking> value;

  ContentBlock to_content_block() &&;
};

struct AnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> response_type;  // JSON key "type"
  std::vector<AnthropicContentBlock> content;
  std::string stop_reason;
  AnthropicUsage usage;

  // "AnthropicResponse { id: Some(\"..\"), ... }", members in declaration
  // order; thinking blocks show no content.
  std::string debug() const;
};

const json::Schema<AnthropicUsage>& json_schema(const AnthropicUsage*);
const json::Schema<AnthropicContentBlock>& json_schema(const AnthropicContentBlock*);
// Content blocks of other types than the four above are passed over.
const json::Schema<AnthropicResponse>& json_schema(const AnthropicResponse*);

class AnthropicStreamParser;

// Its complete() throws zuv::Error: the transport's error, "Anthropic API
// error at {} ({}): {}", the retry policy's final error, or "Failed to parse
// Anthropic response"; its complete_streaming() "Failed to send streaming
// request: {}", "Anthropic API error at {} ({}): {}" or the retry policy's
// final error, and the answer is read by the loop that awaited the call, in
// the reader's own awaits.
class AnthropicClient : public detail::ProtocolClient<AnthropicClient, AnthropicStreamParser> {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
  static constexpr std::string_view kApiVersion = "2023-06-01";
  static constexpr std::string_view kBeta = "prompt-caching-2024-07-31";

  // Gets a transport of its own; throws zuv::Error "failed to build default
  // HTTP client" when that cannot be built.
  AnthropicClient(std::string api_key, std::string model);

  // The request body (without "stream"). Cannot fail. The results answering
  // one assistant message go in one user message, in call order and ahead of
  // the other blocks of those messages; blank text beside other blocks is left
  // out, and an assistant message with nothing else is not written. With a
  // thinking budget, an assistant message's thinking blocks go first,
  // unchanged; without one, and in other roles' messages, they are left out.
  Value build_request(const History& messages, const std::optional<std::string>& system,
                      const ToolList& tools) const;
  // The same body as the text that goes on the wire (with "stream": true when
  // `stream`), byte for byte the dump of build_request's value; the messages,
  // tool list and system block already written for an earlier call are reused.
  BodyText request_body(const History& messages, const std::optional<std::string>& system,
                        const ToolList& tools, bool stream = false) const;

  WireRules wire_rules() const override { return WireRules::Anthropic; }

  std::string messages_url() const { return join_url(base_url, "/v1/messages"); }
  HeaderList request_headers() const;

  std::uint64_t max_tokens = 8192;
  std::optional<std::uint64_t> thinking_budget;

 private:
  friend detail::ProtocolClient<AnthropicClient, AnthropicStreamParser>;
  static constexpr std::string_view kApiName = "Anthropic";
  static constexpr std::string_view kLogTarget = "zuv::llm::anthropic";

  std::string call_url() const { return messages_url(); }
  // The answer of complete() read from its text.
  LlmResponse read_answer(std::string text, const detail::Call& request) const;
};

// Reads an Anthropic event stream and turns it into stream events. Fed with
// raw chunks; sends `Done` at the first message_stop, or `Failed` at an
// "error" event, and ignores what follows.
class AnthropicStreamParser {
 public:
  AnthropicStreamParser(std::string provider, std::string model, std::string url, detail::Clock::time_point start);
  ~AnthropicStreamParser();
  AnthropicStreamParser(const AnthropicStreamParser&) = delete;
  AnthropicStreamParser& operator=(const AnthropicStreamParser&) = delete;

  // Each appends the events it makes to `out`.
  void feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // At the clean end of the stream: `Failed` (Incomplete, "Stream ended
  // without final response") unless the last event was sent.
  void finish(std::vector<StreamEvent>& out);
  // The transport failed: `Failed` (Transport) with its error unless the last event was sent.
  void fail(Error error, std::vector<StreamEvent>& out);
  // `Done` or `Failed` was sent.
  bool ended() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Instantiated once, in anthropic.cpp.
extern template class detail::ProtocolClient<AnthropicClient, AnthropicStreamParser>;

}  // namespace zuv::llm
