#include "llm/provider_util.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "telemetry.hpp"

namespace zuv::llm::detail {

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto ms = platform::whole_millis(Clock::now() - start);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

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

std::string status_text(std::uint16_t status) { return platform::http::status_display(status); }

StreamEnd pump_stream(ByteStream& stream, ChannelSink& sink, std::string_view log_target,
                      const std::function<bool(std::string_view)>& on_chunk) {
  using namespace std::chrono_literals;
  for (;;) {
    ByteStream::Item item;
    ByteStream::Poll p = stream.next(item, platform::deadline_after(500ms));
    if (p == ByteStream::Poll::Timeout) {
      if (sink.gone()) return StreamEnd::ReceiverGone;
      continue;
    }
    if (p == ByteStream::Poll::End) return StreamEnd::Finished;
    if (auto* bytes = std::get_if<std::string>(&item)) {
      if (!on_chunk(*bytes)) return StreamEnd::ReceiverGone;
      continue;
    }
    platform::log::error(log_target, fmt::format("Stream error: {}", std::get<Error>(item).message()));
    return StreamEnd::Failed;
  }
}

StreamingHttpResponse open_stream(HttpClient& http, const retry::RetryConfig& retry_config,
                                  const std::string& url, const HeaderList& headers, const Value& body,
                                  std::string_view api_name, const platform::CancellationToken* cancel) {
  using Outcome = retry::AttemptOutcome<StreamingHttpResponse>;
  return retry::with_retry(
      retry_config,
      [&]() -> Outcome {
        StreamingHttpResponse r;
        try {
          r = http.post_streaming(url, headers, body, cancel);
        } catch (const Error& e) {
          return Outcome::fatal(Error(fmt::format("Failed to send streaming request: {}", e.message()), e));
        }
        std::uint16_t status = effective_status(r.status);
        if (status >= 200 && status <= 299) return Outcome::success(std::move(r));
        r.stream = ByteStream();
        auto delay = retry::RetryConfig::parse_retry_after(r.retry_after);
        if (retry_config.is_retryable_status(status))
          return Outcome::retryable(status, std::move(r.error_body), delay);
        return Outcome::fatal(
            Error(fmt::format("{} API error at {} ({}): {}", api_name, url, status_text(status), r.error_body)));
      },
      cancel);
}

}  // namespace zuv::llm::detail
