#pragma once
// Pieces shared by the provider clients: durations, temperatures, usage
// recording, tool-argument reading, status errors, response meta, the
// retried request attempts, the state every stream parser keeps and the body
// sink that feeds a streamed response to a stream parser as it arrives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.hpp"
#include "llm/http_client.hpp"
#include "platform/cancel.hpp"
#include "platform/json/value.hpp"
#include "platform/sse.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "llm/internal/retry.hpp"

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
// outlives the call.
struct Call {
  Clock::time_point start;
  std::string url;
  HeaderList headers;
  BodyText body;
  std::string_view api_name;    // "OpenAI": in the status errors
  std::string_view log_target;  // of the stream's errors
  std::string_view provider;
  std::string_view model;
};

// Sends the call's POST under the retry policy and gives the body of the 2xx
// answer. A retryable status is retried; anything else fails with
// "{api_name} API error at {url} ({status}): {body}" (the URL without its
// secrets). A transport error fails as it is.
std::string post_with_retry(HttpClient& http, const retry::RetryConfig& retry_config, const Call& call,
                            const platform::CancellationToken* cancel);
// The same, awaited (HttpClient::post_async, waits between attempts suspended).
platform::Async<std::string> post_with_retry_async(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   const Call& call, const platform::CancellationToken* cancel);

// For the quick reading of the commonest stream events: reads a JSON string's
// contents up to its closing quote (which `in` starts after) into `out`,
// decoding the one-letter escapes. False for anything the general reader
// should judge instead (a \u escape, a control character, no closing quote).
bool read_simple_json_string(std::string_view& in, std::string& out);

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

// Where a stream parser puts its events: false once the receiver is gone.
using EventSink = std::function<bool(StreamEvent&&)>;

// A sink over the channel's sender that gathers events and hands them on in
// batches (flush(), or once a channel's worth is waiting), and remembers when
// a send failed.
class ChannelSink {
 public:
  explicit ChannelSink(platform::Sender<StreamEvent> tx) : tx_(std::move(tx)) {}
  bool send(StreamEvent&& ev) {
    if (gone_) return false;
    pending_.push_back(std::move(ev));
    return pending_.size() < kStreamChannelCapacity || flush();
  }
  // Sends what is gathered, waiting for room; false once the receiver is gone.
  bool flush() {
    if (!gone_ && !pending_.empty() && tx_.send_all(pending_) < pending_.size()) gone_ = true;
    pending_.clear();
    return !gone_;
  }
  bool gone() const { return gone_ || tx_.is_closed(); }
  EventSink sink() {
    return [this](StreamEvent&& ev) { return send(std::move(ev)); };
  }

 private:
  platform::Sender<StreamEvent> tx_;
  std::vector<StreamEvent> pending_;
  bool gone_ = false;
};

// What every stream parser keeps besides its own assembly: the request it
// answers, where its events go, the framing, and what the answer says about
// itself. `ended` is set once the last event (`Done` or `Failed`) was sent.
struct StreamState {
  StreamState(std::string provider_, std::string model_, std::string url_, Clock::time_point start_, EventSink sink_)
      : provider(std::move(provider_)),
        model(std::move(model_)),
        url(std::move(url_)),
        start(start_),
        sink(std::move(sink_)) {}

  std::string provider, model, url;
  Clock::time_point start;
  EventSink sink;
  platform::SseFramer framer;
  std::optional<std::string> response_id, response_model, response_object;
  std::optional<std::uint64_t> first_token_ms;
  bool ended = false;
  bool gone = false;  // the receiver went away; nothing more is sent

  void send(StreamEvent&& ev) {
    if (!gone && !sink(std::move(ev))) gone = true;
  }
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

// Feeds a streamed body to a stream parser as it arrives (on the transfer's
// thread) and puts the events into a channel, those of one chunk at once. When the body ends cleanly the
// parser's finish() decides between `Done` and `Failed`; a transport error
// is logged at error level as "Stream error: {}" under `log_target` and sends
// `Failed` (Transport) unless the parser already sent its last event. A
// cancelled call (the transfer was aborted on purpose) or a receiver that went
// away gets neither. Its receiver drives the transfer where the transport
// allows it (open_stream's pump); else sending waits for room in the channel,
// so that a slow receiver holds back the socket either way. Fed by a loop
// (open_stream_async), it must send into a channel without a bound.
class ParsedStreamSink : public platform::http::BodySink {
 public:
  ParsedStreamSink(platform::Sender<StreamEvent> tx, std::string_view log_target,
                   const platform::CancellationToken* cancel);
  bool on_chunk(std::string_view bytes) final;
  void on_end(const std::optional<Error>& error) final;
  bool consumer_gone() final;
  bool consumer_drives() const final { return true; }

 protected:
  EventSink events() { return channel_.sink(); }
  virtual bool feed(std::string_view bytes) = 0;
  virtual void finish() = 0;
  virtual void fail(Error error) = 0;

 private:
  ChannelSink channel_;
  std::string_view log_target_;
  std::optional<platform::CancellationToken> cancel_;
  bool abandoned_ = false;  // the receiver went away: nothing more is fed or sent
};

// The sink over a `Parser` built as Parser(provider, model, url, start, events).
template <class Parser>
class ParsingSink final : public ParsedStreamSink {
 public:
  ParsingSink(platform::Sender<StreamEvent> tx, std::string provider, std::string model, std::string url,
              Clock::time_point start, std::string_view log_target, const platform::CancellationToken* cancel)
      : ParsedStreamSink(std::move(tx), log_target, cancel),
        parser_(std::move(provider), std::move(model), std::move(url), start, events()) {}

 private:
  bool feed(std::string_view bytes) override { return parser_.feed(bytes); }
  void finish() override { parser_.finish(); }
  void fail(Error error) override { parser_.fail(std::move(error)); }
  Parser parser_;
};

// Opens the call's streamed POST under the retry policy. A 2xx answer's body
// goes to `sink`; a retryable status is retried; anything else fails with
// "{api_name} API error at {url} ({status}): {body}", and a transport error
// with "Failed to send streaming request: {}" (the transport error's message)
// keeping the transport error's causes, so its text is not told twice. Gives the
// pump that the receiver of the sink's output must be driven by, or null when
// the transport runs the body by itself.
std::shared_ptr<platform::ChannelPump> open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   const Call& call,
                                                   const std::shared_ptr<platform::http::BodySink>& sink,
                                                   const platform::CancellationToken* cancel);
// The same, awaited (HttpClient::post_streaming_to_async): the body then goes
// to the sink without a pump, and the sink's sends never wait for room, so
// its channel must have no bound.
platform::Async<void> open_stream_async(HttpClient& http, const retry::RetryConfig& retry_config, const Call& call,
                                        const std::shared_ptr<platform::http::BodySink>& sink,
                                        const platform::CancellationToken* cancel);

template <class Parser>
std::shared_ptr<platform::http::BodySink> parsing_sink(platform::Sender<StreamEvent> tx, const Call& call,
                                                       const platform::CancellationToken* cancel) {
  return std::make_shared<ParsingSink<Parser>>(std::move(tx), std::string(call.provider), std::string(call.model),
                                               call.url, call.start, call.log_target, cancel);
}

// The streamed call whose body `Parser` reads, returned once the provider
// accepted it. Blocking, the answer is read on the thread that waits for its
// events where the transport allows it, and the channel holds
// kStreamChannelCapacity events.
template <class Parser>
platform::Receiver<StreamEvent> stream_call(HttpClient& http, const retry::RetryConfig& retry_config,
                                            const Call& call, const platform::CancellationToken* cancel) {
  auto [tx, rx] = platform::channel<StreamEvent>(kStreamChannelCapacity);
  auto sink = parsing_sink<Parser>(std::move(tx), call, cancel);
  rx.drive_by(open_stream(http, retry_config, call, sink, cancel));
  return std::move(rx);
}
// Awaited, the answer is read by the awaiting loop at the network's pace,
// and the channel has no bound: a send there must never wait, and the
// answer's own length bounds what it holds.
template <class Parser>
platform::Async<platform::Receiver<StreamEvent>> stream_call_async(HttpClient& http,
                                                                   const retry::RetryConfig& retry_config,
                                                                   const Call& call,
                                                                   const platform::CancellationToken* cancel) {
  auto [tx, rx] = platform::unbounded_channel<StreamEvent>();
  auto sink = parsing_sink<Parser>(std::move(tx), call, cancel);
  co_await open_stream_async(http, retry_config, call, sink, cancel);
  co_return std::move(rx);
}

}  // namespace zuv::llm::detail
