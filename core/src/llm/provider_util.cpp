#include "llm/internal/provider_util.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "base/telemetry.hpp"

namespace zuv::llm::detail {

Value temperature_value(float t) {
  if (!std::isfinite(t)) return Value(nullptr);
  return Value(static_cast<double>(t));
}

void record_usage(const TokenUsage& usage, const std::optional<std::string>& stop_reason) {
  telemetry::record_llm_usage(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                              stop_reason ? std::optional<std::string_view>(*stop_reason) : std::nullopt);
}

Value malformed_arguments(std::string_view reader_message, std::string_view raw) {
  return Value{{"__parse_error", fmt::format("Malformed tool arguments: {}. Raw input: {}", reader_message, raw)}};
}

Value parse_tool_json(std::string_view log_target, std::string_view what, std::string_view tool_name,
                      std::string_view text) {
  if (platform::trim(text).empty()) return Value::object();
  try {
    return json::from_str<Value>(text);
  } catch (const json::JsonError& e) {
    platform::log::warn(log_target,
                        fmt::format("Failed to parse tool {} JSON for tool '{}': {}", what, tool_name, e.message()));
    return malformed_arguments(e.message(), text);
  }
}

bool read_simple_json_string(std::string_view& in, std::string& out) {
  out.clear();
  std::size_t i = 0;
  for (;;) {
    std::size_t run = i;
    while (run < in.size() && in[run] != '"' && in[run] != '\\' && static_cast<unsigned char>(in[run]) >= 0x20) ++run;
    out.append(in.data() + i, run - i);
    if (run >= in.size() || static_cast<unsigned char>(in[run]) < 0x20) return false;
    if (in[run] == '"') {
      in.remove_prefix(run + 1);
      return true;
    }
    if (run + 1 >= in.size()) return false;
    switch (in[run + 1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return false;
    }
    i = run + 2;
  }
}

std::string status_text(std::uint16_t status) { return platform::http::status_display(status); }

LlmResponseMeta response_meta(const std::string& provider, const std::string& request_model,
                              const std::string& request_url, std::optional<std::string> response_id,
                              std::optional<std::string> response_model,
                              std::optional<std::string> response_object, Clock::time_point start,
                              std::optional<std::uint64_t> first_token_ms) {
  LlmResponseMeta meta;
  meta.provider = provider;
  meta.request_model = request_model;
  meta.request_url = platform::http::redact_url(request_url);
  meta.response_id = std::move(response_id);
  meta.response_model = std::move(response_model);
  meta.response_object = std::move(response_object);
  meta.first_token_ms = first_token_ms;
  meta.duration_ms = platform::elapsed_ms(start);
  return meta;
}

namespace {

// Of the status's kind: a refused key, an unknown model or a request the
// provider will never take is no failure that a second try gets past.
Error api_error(const Call& call, std::uint16_t status, const std::string& body) {
  return Error(platform::http::status_error_kind(status), fmt::format("{} API error at {} ({}): {}", call.api_name, platform::http::redact_url(call.url),
                           status_text(status), body));
}

using PostOutcome = retry::AttemptOutcome<std::string>;
using StreamOutcome = retry::AttemptOutcome<StreamingHttpResponse>;

// What an answer to a POST makes of the attempt.
PostOutcome judge(HttpResponse r, const retry::RetryConfig& retry_config, const Call& call) {
  std::uint16_t status = effective_status(r.status);
  if (status >= 200 && status <= 299) return PostOutcome::success(std::move(r.body));
  if (retry_config.is_retryable_status(status)) return PostOutcome::retryable(status, std::move(r.body));
  return PostOutcome::fatal(api_error(call, status, r.body));
}

StreamOutcome judge(StreamingHttpResponse r, const retry::RetryConfig& retry_config, const Call& call) {
  std::uint16_t status = effective_status(r.status);
  if (status >= 200 && status <= 299) return StreamOutcome::success(std::move(r));
  r.stream = ByteStream();
  auto delay = retry::RetryConfig::parse_retry_after(r.retry_after);
  if (retry_config.is_retryable_status(status)) return StreamOutcome::retryable(status, std::move(r.error_body), delay);
  return StreamOutcome::fatal(api_error(call, status, r.error_body));
}

// A streamed request that could not be sent: the transport's message is in
// the text; its causes follow it once.
StreamOutcome unsent(const Error& e) {
  return StreamOutcome::fatal(Error(fmt::format("Failed to send streaming request: {}", e.message()), e.cause_ptr()));
}

platform::Async<PostOutcome> post_attempt_async(HttpClient& http, const retry::RetryConfig& retry_config,
                                                const Call& call, const platform::CancellationToken* cancel) {
  HttpResponse r;
  try {
    r = co_await http.post_async(call.url, call.headers, call.body, cancel);
  } catch (const Error& e) {
    co_return PostOutcome::fatal(e);
  }
  co_return judge(std::move(r), retry_config, call);
}

platform::Async<StreamOutcome> stream_attempt_async(HttpClient& http, const retry::RetryConfig& retry_config,
                                                    const Call& call,
                                                    const std::shared_ptr<platform::http::BodySink>& sink,
                                                    const platform::CancellationToken* cancel) {
  StreamingHttpResponse r;
  try {
    r = co_await http.post_streaming_to_async(call.url, call.headers, call.body, sink, cancel);
  } catch (const Error& e) {
    co_return unsent(e);
  }
  co_return judge(std::move(r), retry_config, call);
}

}  // namespace

std::string post_with_retry(HttpClient& http, const retry::RetryConfig& retry_config, const Call& call,
                            const platform::CancellationToken* cancel) {
  return retry::with_retry(
      retry_config,
      [&]() -> PostOutcome {
        HttpResponse r;
        try {
          r = http.post(call.url, call.headers, call.body, cancel);
        } catch (const Error& e) {
          return PostOutcome::fatal(e);
        }
        return judge(std::move(r), retry_config, call);
      },
      cancel);
}

platform::Async<std::string> post_with_retry_async(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   const Call& call, const platform::CancellationToken* cancel) {
  co_return co_await retry::with_retry_async(
      retry_config, [&] { return post_attempt_async(http, retry_config, call, cancel); }, cancel);
}

ParsedStreamSink::ParsedStreamSink(platform::Sender<StreamEvent> tx, std::string_view log_target,
                                   const platform::CancellationToken* cancel)
    : channel_(std::move(tx)), log_target_(log_target) {
  if (cancel) cancel_ = *cancel;  // a handle of its own: the caller's may be gone before the stream ends
}

bool ParsedStreamSink::on_chunk(std::string_view bytes) {
  if (!abandoned_ && !(feed(bytes) && channel_.flush())) abandoned_ = true;
  return !abandoned_;
}

void ParsedStreamSink::on_end(const std::optional<Error>& error) {
  if (abandoned_) return;
  // An aborted transfer can also end as a clean end of body: once the call is
  // cancelled the cut-off answer is no stream failure of its own.
  if (cancel_ && cancel_->is_cancelled()) {
    platform::log::debug(log_target_, "Stream cancelled");
    return;
  }
  if (!error) {
    finish();
  } else {
    platform::log::error(log_target_, fmt::format("Stream error: {}", error->message()));
    fail(*error);
  }
  channel_.flush();
}

bool ParsedStreamSink::consumer_gone() {
  if (channel_.gone()) abandoned_ = true;
  return abandoned_;
}

std::shared_ptr<platform::ChannelPump> open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                                   const Call& call,
                                                   const std::shared_ptr<platform::http::BodySink>& sink,
                                                   const platform::CancellationToken* cancel) {
  return retry::with_retry(
      retry_config,
      [&]() -> StreamOutcome {
        StreamingHttpResponse r;
        try {
          r = http.post_streaming_to(call.url, call.headers, call.body, sink, cancel);
        } catch (const Error& e) {
          return unsent(e);
        }
        return judge(std::move(r), retry_config, call);
      },
      cancel).pump;
}

platform::Async<void> open_stream_async(HttpClient& http, const retry::RetryConfig& retry_config, const Call& call,
                                        const std::shared_ptr<platform::http::BodySink>& sink,
                                        const platform::CancellationToken* cancel) {
  co_await retry::with_retry_async(
      retry_config, [&] { return stream_attempt_async(http, retry_config, call, sink, cancel); }, cancel);
}

}  // namespace zuv::llm::detail
