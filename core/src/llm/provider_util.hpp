#pragma once
// Pieces shared by the provider clients: durations, temperatures, usage
// recording, tool-argument reading, status errors, response meta, the
// retried request attempts, the state every stream parser keeps and the
// stream that feeds a streamed response to a stream parser as it is read,
// and the part of a client both wire protocols share.
#include <array>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/http_client.hpp"
#include "llm/llm.hpp"
#include "llm/llm_config.hpp"
#include "llm/request_body.hpp"
#include "platform/cancel.hpp"
#include "platform/json/value.hpp"
#include "platform/sse.hpp"
#include "platform/time.hpp"

namespace zuv::llm::detail {

using Clock = std::chrono::steady_clock;

// A 32-bit temperature widened to double; a value that is not finite is null.
Value temperature_value(float t);

// Token counts and stop reason of one call, put on the current span.
void record_usage(const TokenUsage& usage, const std::optional<std::string>& stop_reason);

// {"__parse_error": "Malformed tool arguments: {}. Raw input: {}"}
Value malformed_arguments(std::string_view reader_message, std::string_view raw);

// A tool call's argument text as a value: blank text gives {}, JSON text its
// value, anything else the malformed-arguments object after the warning
// "Failed to parse tool {what} JSON for tool '{tool_name}': {}" under `log_target`.
Value parse_tool_json(std::string_view log_target, std::string_view what, std::string_view tool_name,
                      std::string_view text);

// The stop reason of an answer that is the model's refusal (Anthropic's own,
// and the one a chat-completions refusal is marked with).
inline constexpr std::string_view kRefusalStop = "refusal";

// The error (ErrorKind::Refused) of a refusal that holds neither text nor a
// tool call, which is no answer to hand on as one; nothing for any other.
std::optional<Error> empty_refusal(const LlmResponse& response);

// "{code} {reason phrase}" with "<unknown status code>" when there is none.
std::string status_text(std::uint16_t status);

// What a finished call says about itself; duration_ms runs from `start` to
// now; the request URL is kept without its secrets (platform::http::redact_url).
LlmResponseMeta response_meta(const std::string& provider, const std::string& request_model,
                              const std::string& request_url, std::optional<std::string> response_id,
                              std::optional<std::string> response_model,
                              std::optional<std::string> response_object, Clock::time_point start,
                              std::optional<std::uint64_t> first_token_ms = std::nullopt);

// One call of a provider client, made as it starts: what it sends and where,
// and the names its answer, errors and logs go by. The API name and the log
// target are static text; provider and model view the client's own, which
// outlives the call. The body is handed to the first attempt and let go
// once sent; a later attempt has it written again by `rewrite`.
struct Call {
  Clock::time_point start;
  std::string url;
  HeaderList headers;
  BodyText body;
  std::string_view api_name;    // "OpenAI": in the status errors
  std::string_view log_target;  // of the stream's errors
  std::string_view provider;
  std::string_view model;
  std::function<BodyText()> rewrite;

  // The body for the next attempt.
  BodyText take_body() {
    if (body) return std::move(body);
    return rewrite();
  }
};

// Sends the call's POST under the retry policy and gives the body of the 2xx
// answer. A retryable status is retried; anything else fails with
// "{api_name} API error at {url} ({status}): {body}" (the URL without its
// secrets). A transport error fails as it is.
platform::Async<std::string> post_with_retry(HttpClient& http, const retry::RetryConfig& retry_config,
                                             Call& call, const platform::CancellationToken* cancel);

// For the quick reading of the commonest stream events: reads a JSON string's
// contents up to its closing quote (which `in` starts after) into `out`,
// decoding the one-letter escapes. False for anything the general reader
// should judge instead (a \u escape, a control character, no closing quote).
bool read_simple_json_string(std::string_view& in, std::string& out);

// The length of the run at the start of `s` that a JSON string holds as it
// is: up to a quote, a backslash or a control character (or the end). One
// table look-up a byte, where the three tests cost three branches.
inline std::size_t plain_json_run(std::string_view s) {
  static constexpr auto stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
  }();
  std::size_t n = 0;
  while (n < s.size() && !stops[static_cast<unsigned char>(s[n])]) ++n;
  return n;
}

// Some servers cut a character outside the BMP between two events, each
// event carrying one half of its UTF-16 pair as a \u escape. The JSON readers
// refuse such a lone half, so an event's text is first rewritten with every
// lone half as a character from the end of plane 16 standing for it (a
// marked half: U+10F800 plus the half's offset from U+D800); the fragments
// read from it are then joined by a SurrogateJoin. Gives nothing when the
// text holds no lone half. A text that already holds characters of that
// range has its lone halves written as \uFFFD instead (nothing is marked).
struct MarkedText {
  std::string text;
  bool marked = false;
};
std::optional<MarkedText> mark_lone_surrogates(std::string_view json_text);

// Joins the fragments of one text (answer text, tool arguments) across
// events: a high half at the end of a fragment is held back and joined with
// the low half that starts the next one; any other lone half becomes U+FFFD,
// and nothing around it is lost.
class SurrogateJoin {
 public:
  // The fragment's text to append; `marked` tells that it was read from a
  // text mark_lone_surrogates rewrote (only then are marked halves read).
  std::string take(std::string fragment, bool marked) {
    if (!reads(marked)) return fragment;
    return take_slow(fragment, marked);
  }
  // Whether take() would change a fragment: false for a plain one when no
  // half is held back.
  bool reads(bool marked) const { return marked || held_; }
  // The half held back, as U+FFFD; empty when none is.
  std::string flush();
  // A text read whole (a name, an id): its marked halves joined or replaced.
  static std::string whole(std::string text, bool marked);

 private:
  std::string take_slow(std::string_view fragment, bool marked);
  char32_t held_ = 0;
};

// What every stream parser keeps besides its own assembly: the request it
// answers, the framing, and what the answer says about itself. Its events go
// to `out`, which the parser's feed, finish and fail point at the caller's
// vector for their call. `ended` is set once the last event (`Done` or
// `Failed`) was sent.
struct StreamState {
  StreamState(std::string provider_, std::string model_, std::string url_, Clock::time_point start_)
      : provider(std::move(provider_)), model(std::move(model_)), url(std::move(url_)), start(start_) {}

  std::string provider, model, url;
  Clock::time_point start;
  std::vector<StreamEvent>* out = nullptr;
  platform::SseFramer framer;
  std::optional<std::string> response_id, response_model, response_object;
  std::optional<std::uint64_t> first_token_ms;
  bool ended = false;

  void send(StreamEvent&& ev) { out->push_back(std::move(ev)); }
  void mark_first_token() {
    if (!first_token_ms) first_token_ms = platform::elapsed_ms(start);
  }
  LlmResponseMeta meta() const {
    return response_meta(provider, model, url, response_id, response_model, response_object, start, first_token_ms);
  }
  // Sends `Failed` as the last event.
  void fail(StreamFailure kind, Error error) {
    if (ended) return;
    ended = true;
    send(StreamEvent::failed(kind, std::move(error)));
  }
};

// The error of a stream that ended cleanly before its answer was complete.
inline constexpr std::string_view kStreamEndedEarly = "Stream ended without final response";

// Opens the call's streamed POST under the retry policy and gives the 2xx
// answer (its status, content type and body). A retryable status is retried;
// anything else fails with "{api_name} API error at {url} ({status}): {body}",
// and a transport error with "Failed to send streaming request: {}" (the
// transport error's message) keeping the transport error's causes, so its
// text is not told twice.
platform::Async<StreamingHttpResponse> open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   Call& call, const platform::CancellationToken* cancel);

// What a 2xx streamed answer whose head names a type other than an event
// stream (a proxy's HTML page, a JSON error body) brought, for when its
// parser finds no answer in it: the first bytes of the body are kept (none
// for an event stream), and a last event that tells the stream ended early
// is replaced by the error "{api_name} API answered {status} with {content
// type} instead of an event stream: {text}", the text being the body's (an
// HTML page's without its tags). That error is of kind Remote: the server's
// answer in its own words, which a second call would meet again.
class UnreadAnswer {
 public:
  UnreadAnswer() = default;  // an event stream: nothing kept
  UnreadAnswer(const Call& call, std::uint16_t status, std::string_view content_type);

  void keep(std::string_view chunk) {
    if (kept_ < kKept) keep_slow(chunk);
  }
  // At the end of the body, after the parser's last events went to `out`.
  void judge(std::vector<StreamEvent>& out) const;

 private:
  static constexpr std::size_t kKept = 2048;
  void keep_slow(std::string_view chunk);
  std::string what_;  // "{api_name} API answered {status} with {content type}"; empty for an event stream
  bool html_ = false;
  std::string head_;
  std::size_t kept_ = kKept;  // kKept: nothing is kept
};

// Logs the end of a streamed body that broke off or was cancelled; true when
// the call was cancelled (the cut-off answer is then no failure of its own).
bool stream_cut_off(std::string_view log_target, const std::optional<platform::CancellationToken>& cancel,
                    const std::optional<Error>& error);

// A streamed body read by `Parser` (built as Parser(provider, model, url,
// start), with feed(bytes, out), finish(out), fail(error, out) and ended())
// in the steps of the coroutine that awaits the stream. When the body ends
// cleanly the parser's finish() decides between `Done` and `Failed` (which
// `unread` may tell in other words, see UnreadAnswer); a
// transport error is logged at error level as "Stream error: {}" under the
// call's log target and sends `Failed` (Transport) unless the parser already
// sent its last event. A cancelled call (the transfer was aborted on
// purpose) gets neither. Dropped after its last event, the body's remaining
// bytes are still read by the loop, so that the connection is kept.
template <class Parser>
class ParsedStream final : public LlmStream::Source {
 public:
  ParsedStream(ByteStream body, const Call& call, const platform::CancellationToken* cancel,
               UnreadAnswer unread = {})
      : body_(std::move(body)),
        parser_(std::string(call.provider), std::string(call.model), call.url, call.start),
        log_target_(call.log_target),
        unread_(std::move(unread)) {
    if (cancel) cancel_ = *cancel;  // a handle of its own: the caller's may be gone before the stream ends
  }
  ~ParsedStream() override {
    if (parser_.ended()) body_.let_finish();
  }
  ParsedStream(const ParsedStream&) = delete;
  ParsedStream& operator=(const ParsedStream&) = delete;

  // Reads the chunks that are there up to the first that gives events: a
  // batch is one chunk's events, so that the reader's vector stays small.
  bool poll(std::vector<StreamEvent>& out) override {
    const std::size_t before = out.size();
    while (!ended_ && out.size() == before && body_.ready()) read(out);
    return ended_ || out.size() > before;
  }
  std::coroutine_handle<> wait(std::coroutine_handle<> h, std::vector<StreamEvent>&) override {
    body_.wait(h);
    return std::noop_coroutine();
  }
  bool ended() const override { return ended_; }

 private:
  void read(std::vector<StreamEvent>& out) {
    std::optional<Error> failure;
    try {
      if (std::optional<std::string> chunk = body_.take()) {
        unread_.keep(*chunk);
        parser_.feed(*chunk, out);
        ended_ = parser_.ended();
        // What came after the answer (often only the body's end) is read
        // now when it is there: the connection goes back at once.
        while (ended_ && body_ && body_.ready() && body_.take()) {
        }
        return;
      }
    } catch (const Error& e) {
      failure = e;
    }
    ended_ = true;
    if (stream_cut_off(log_target_, cancel_, failure)) return;
    if (failure) {
      parser_.fail(std::move(*failure), out);
      return;
    }
    parser_.finish(out);
    unread_.judge(out);
  }

  ByteStream body_;
  Parser parser_;
  std::string_view log_target_;
  UnreadAnswer unread_;
  std::optional<platform::CancellationToken> cancel_;
  bool ended_ = false;
};

// The streamed call whose body `Parser` reads, returned once the provider
// accepted it.
template <class Parser>
platform::Async<LlmStream> stream_call(HttpClient& http, const retry::RetryConfig& retry_config, Call call,
                                       const platform::CancellationToken* cancel) {
  StreamingHttpResponse answer = co_await open_stream(http, retry_config, call, cancel);
  UnreadAnswer unread(call, answer.status, answer.content_type);
  co_return LlmStream(
      std::make_unique<ParsedStream<Parser>>(std::move(answer.stream), call, cancel, std::move(unread)));
}

// What the clients of both wire protocols share: the fields callers set on
// either, with_base_url, the body cache, and complete() and
// complete_streaming(), made of what `Client` gives (the base befriended):
// kApiName (in the status errors), kLogTarget (of the stream's errors),
// call_url(), request_headers(), request_body(messages, system, tools,
// stream) and read_answer(text, call), the answer of complete() read from
// its 2xx body (its usage is recorded and an empty refusal refused here).
// `Parser` reads the streamed body (see ParsedStream).
template <class Client, class Parser>
class ProtocolClient : public LlmClient {
 public:
  platform::Async<LlmResponse> complete(const History& messages, const std::optional<std::string>& system,
                                        const ToolList& tools,
                                        const platform::CancellationToken* cancel = nullptr) override {
    Call call = make_call(messages, system, tools, false);
    std::string text = co_await post_with_retry(*http, retry_config, call, cancel);
    LlmResponse out = self().read_answer(std::move(text), call);
    record_usage(out.usage, out.stop_reason);
    if (auto refusal = empty_refusal(out)) throw std::move(*refusal);
    co_return out;
  }
  platform::Async<LlmStream> complete_streaming(const History& messages, const std::optional<std::string>& system,
                                                const ToolList& tools,
                                                const platform::CancellationToken* cancel = nullptr) override {
    return stream_call<Parser>(*http, retry_config, make_call(messages, system, tools, true), cancel);
  }

  // Sets base_url to normalize_base_url(url).
  Client with_base_url(std::string_view url) && {
    base_url = normalize_base_url(url);
    return std::move(static_cast<Client&>(*this));
  }

  std::string provider_name;
  std::string api_key;
  std::string model;
  std::string base_url;
  std::shared_ptr<HttpClient> http;
  retry::RetryConfig retry_config;
  std::optional<float> temperature;

 protected:
  // Gets a transport of its own; throws zuv::Error "failed to build default
  // HTTP client" when that cannot be built.
  ProtocolClient(std::string_view provider, std::string api_key_, std::string model_, std::string_view base_url_)
      : provider_name(provider),
        api_key(std::move(api_key_)),
        model(std::move(model_)),
        base_url(base_url_),
        http(default_http_client()) {}

  // Shared by copies of the client: its entries depend only on what they were made from.
  std::shared_ptr<BodyCache> body_cache_ = std::make_shared<BodyCache>();

 private:
  const Client& self() const { return static_cast<const Client&>(*this); }

  // What the call sends (with the streamed keys when `stream`), and where.
  Call make_call(const History& messages, const std::optional<std::string>& system, const ToolList& tools,
                 bool stream) const {
    const Client& c = self();
    return {Clock::now(),
            c.call_url(),
            c.request_headers(),
            c.request_body(messages, system, tools, stream),
            Client::kApiName,
            Client::kLogTarget,
            provider_name,
            model,
            [&c, &messages, &system, &tools, stream] { return c.request_body(messages, system, tools, stream); }};
  }
};

}  // namespace zuv::llm::detail
