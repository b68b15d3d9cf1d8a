#pragma once
// Pieces shared by the provider clients: durations, temperatures, usage
// recording, the malformed-arguments object, status errors, response meta,
// the retried request attempts and the loop that feeds a response byte
// stream to a stream parser.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/client.hpp"
#include "llm/http_client.hpp"
#include "platform/cancel.hpp"
#include "platform/json/value.hpp"
#include "retry.hpp"

namespace zuv::llm::detail {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, rounded down.
std::uint64_t elapsed_ms(Clock::time_point start);

// A 32-bit temperature widened to double; a value that is not finite is null.
Value temperature_value(float t);

// Token counts and stop reason of one call, put on the current span.
void record_usage(const TokenUsage& usage, const std::optional<std::string>& stop_reason);

// {"__parse_error": "Malformed tool arguments: {}. Raw input: {}"}
Value malformed_arguments(std::string_view reader_message, std::string_view raw);

// "{code} {reason phrase}" with "<unknown status code>" when there is none.
std::string status_text(std::uint16_t status);

// What a finished call says about itself; duration_ms runs from `start` to now.
LlmResponseMeta response_meta(const std::string& provider, const std::string& request_model,
                              const std::string& request_url, std::optional<std::string> response_id,
                              std::optional<std::string> response_model,
                              std::optional<std::string> response_object, Clock::time_point start,
                              std::optional<std::uint64_t> first_token_ms = std::nullopt);

// Sends a POST under the retry policy and gives the body of the 2xx answer. A
// retryable status is retried; anything else fails with "{api_name} API error
// at {url} ({status}): {body}". A transport error fails as it is; with
// `echo_transport_errors` it is first written to standard error as
// "[DEBUG] HTTP error: {}" (its long form).
std::string post_with_retry(HttpClient& http, const retry::RetryConfig& retry_config, const std::string& url,
                            const HeaderList& headers, const Value& body, std::string_view api_name,
                            bool echo_transport_errors, const platform::CancellationToken* cancel);

// Where a stream parser puts its events: false once the receiver is gone.
using EventSink = std::function<bool(StreamEvent&&)>;

// A sink over the channel's sender that remembers when a send failed.
class ChannelSink {
 public:
  explicit ChannelSink(platform::Sender<StreamEvent> tx) : tx_(std::move(tx)) {}
  bool send(StreamEvent&& ev) {
    if (gone_) return false;
    if (!tx_.send(std::move(ev))) gone_ = true;
    return !gone_;
  }
  bool gone() const { return gone_ || tx_.is_closed(); }
  EventSink sink() {
    return [this](StreamEvent&& ev) { return send(std::move(ev)); };
  }

 private:
  platform::Sender<StreamEvent> tx_;
  bool gone_ = false;
};

enum class StreamEnd { Finished, Failed, ReceiverGone };

// Reads the byte stream until it ends. Each chunk goes to on_chunk (false:
// the receiver is gone); an error item is logged at error level as
// "Stream error: {}" under `log_target` and ends the reading. While the
// stream is silent the receiver is checked every half second, so a
// consumer that went away ends the transfer promptly.
StreamEnd pump_stream(ByteStream& stream, ChannelSink& sink, std::string_view log_target,
                      const std::function<bool(std::string_view)>& on_chunk);

// Opens a streamed POST under the retry policy. A 2xx answer is returned with
// its byte stream; a retryable status is retried; anything else fails with
// "{api_name} API error at {url} ({status}): {body}", and a transport error
// with "Failed to send streaming request: {}" keeping its cause.
StreamingHttpResponse open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                  const std::string& url, const HeaderList& headers, const Value& body,
                                  std::string_view api_name, const platform::CancellationToken* cancel);

}  // namespace zuv::llm::detail
