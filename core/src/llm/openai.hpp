#pragma once
// The OpenAI-compatible chat-completions client (also the engine of the Zhipu
// client): conversions of the conversation and tools, the complete and
// streaming calls, and the answer records they read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http_client.hpp"
#include "llm/llm.hpp"
#include "llm/llm_config.hpp"
#include "llm/provider_util.hpp"
#include "llm/request_body.hpp"
#include "platform/json/fwd.hpp"

namespace zuv::llm {

struct OpenAiPromptTokensDetails {
  std::optional<std::uint64_t> cached_tokens;
};

struct OpenAiUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;

  // As TokenUsage: cache reads from the details, no cache writes.
  TokenUsage to_token_usage() const;
};

// Tool-call arguments as the JSON text they stand for: a string as it is, an
// object (or any other value) given in its place as its compact text, null as
// no arguments. Written as a string.
struct OpenAiArgumentsCodec {
  using type = std::string;
  static void write(json::Writer& w, const std::string& v);
  static void read(json::Source& s, std::string& out);
};

struct OpenAiFunction {
  std::string name;
  std::string arguments;  // the JSON text of the arguments (OpenAiArgumentsCodec)
};

struct OpenAiToolCall {
  std::optional<std::string> id;  // some servers give none
  OpenAiFunction function;
};

struct OpenAiMessage {
  // A string, or a list of parts whose text parts are joined.
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
  // The model's refusal, in place of content: the answer's text, marked by the
  // stop reason "refusal".
  std::optional<std::string> refusal;
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
};

struct OpenAiResponse {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  OpenAiUsage usage;
};

const json::Schema<OpenAiPromptTokensDetails>& json_schema(const OpenAiPromptTokensDetails*);
const json::Schema<OpenAiUsage>& json_schema(const OpenAiUsage*);
const json::Schema<OpenAiFunction>& json_schema(const OpenAiFunction*);
const json::Schema<OpenAiToolCall>& json_schema(const OpenAiToolCall*);
const json::Schema<OpenAiMessage>& json_schema(const OpenAiMessage*);
const json::Schema<OpenAiChoice>& json_schema(const OpenAiChoice*);
const json::Schema<OpenAiResponse>& json_schema(const OpenAiResponse*);

// The conversation in chat-completions form. Each message gives one object,
// except that every tool_result block becomes a "tool" message of its own
// (in block order, ahead of the message made of the remaining blocks).
std::vector<Value> convert_messages(const History& messages);
std::vector<Value> convert_tools(const ToolList& tools);

class OpenAiStreamParser;

// Its complete() throws zuv::Error: the transport's error, "OpenAI API error
// at {} ({}): {}", the retry policy's final error, or "Failed to parse OpenAI
// response" or "No choices"; its complete_streaming() "Failed to send
// streaming request: {}", "OpenAI API error at {} ({}): {}" or the retry
// policy's final error, and the answer is read by the loop that awaited the
// call, in the reader's own awaits.
class OpenAiClient : public detail::ProtocolClient<OpenAiClient, OpenAiStreamParser> {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";
  static constexpr std::string_view kDefaultPath = "/v1/chat/completions";

  // Gets a transport of its own; throws zuv::Error "failed to build default
  // HTTP client" when that cannot be built.
  OpenAiClient(std::string api_key, std::string model);

  OpenAiClient with_chat_completions_path(std::string_view path) &&;

  // ("Authorization", "Bearer {key}") unless a custom header named
  // authorization (any case) replaces it, then the custom headers.
  HeaderList request_headers() const;
  std::string chat_url() const { return join_url(base_url, chat_completions_path); }
  // The body of complete(); the streamed call adds its keys.
  Value build_request(const History& messages, const std::optional<std::string>& system,
                      const ToolList& tools) const;
  // The same body as the text that goes on the wire (with "stream": true and
  // "stream_options" when `stream`), byte for byte the dump of build_request's
  // value; the messages, tool list and system message already written for an
  // earlier call are reused.
  BodyText request_body(const History& messages, const std::optional<std::string>& system,
                        const ToolList& tools, bool stream = false) const;

  // Empty or blank text gives {}; JSON text gives its value; anything else
  // gives the "__parse_error" object and a warning.
  static Value parse_tool_arguments(std::string_view tool_name, std::string_view arguments);
  // The id of a call that came without one: "call_" and 24 random letters and digits.
  static std::string make_tool_call_id();
  // Appends the new part of `incoming` to `accumulated` and gives it, or
  // nothing. `incoming` counts as a snapshot only when it strictly extends
  // the whole text so far; otherwise it is an increment.
  static std::optional<std::string> merge_stream_text(std::string& accumulated, std::string_view incoming);

  std::string chat_completions_path{kDefaultPath};
  std::map<std::string, std::string> custom_headers;
  std::optional<std::uint64_t> max_tokens;

 private:
  friend detail::ProtocolClient<OpenAiClient, OpenAiStreamParser>;
  static constexpr std::string_view kApiName = "OpenAI";
  static constexpr std::string_view kLogTarget = "zuv::llm::openai";

  std::string call_url() const { return chat_url(); }
  // The answer of complete() read from its text.
  LlmResponse read_answer(std::string text, const detail::Call& request) const;
};

// Reads a chat-completions event stream (or a plain answer given instead)
// and turns it into stream events. Sends `Done` at the first "[DONE]", or
// `Failed` at an {"error": ...} payload, and ignores what follows; finish()
// handles a stream that ended without either.
class OpenAiStreamParser {
 public:
  OpenAiStreamParser(std::string provider, std::string model, std::string url, detail::Clock::time_point start);
  ~OpenAiStreamParser();
  OpenAiStreamParser(const OpenAiStreamParser&) = delete;
  OpenAiStreamParser& operator=(const OpenAiStreamParser&) = delete;

  // Each appends the events it makes to `out`.
  void feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // At the clean end of the stream: `Done` when a finish_reason (or a whole
  // answer) arrived, else `Failed` (Incomplete, "Stream ended without final response").
  void finish(std::vector<StreamEvent>& out);
  // The transport failed: `Failed` (Transport) with its error unless the last event was sent.
  void fail(Error error, std::vector<StreamEvent>& out);
  // `Done` or `Failed` was sent.
  bool ended() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Instantiated once, in openai.cpp.
extern template class detail::ProtocolClient<OpenAiClient, OpenAiStreamParser>;

}  // namespace zuv::llm
