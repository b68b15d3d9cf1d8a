/*
 * Writes usage figures of model calls and tool runs onto the current log span, and defines the
 * JSON form of a cost record. Both recording functions fetch the current span, do nothing without
 * one, and pass every value through one helper that skips fields the span did not declare. The
 * JSON half is separate: a schema built once, with a small codec that carries the timestamp as RFC
 * 3339 text.
 */
#include "telemetry.hpp"

#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace zuv::telemetry {

namespace log = platform::log;

namespace {
void record_if_declared(log::Span& span, std::string_view field, log::FieldValue value) {
  if (span.declares(field)) span.record(field, std::move(value));
}
}  // namespace

void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason) {
  log::Span* span = log::Span::current();
  // Without a current span there is nowhere to record, so the figures are dropped silently.
  if (!span) return;
  record_if_declared(*span, kLlmPromptTokens, static_cast<std::int64_t>(prompt_tokens));
  record_if_declared(*span, kLlmCompletionTokens, static_cast<std::int64_t>(completion_tokens));
  record_if_declared(*span, kLlmTotalTokens, static_cast<std::int64_t>(total_tokens));
  // An absent reason leaves the field untouched instead of writing an empty text. The view is
  // copied into a string, so the recorded value does not depend on the caller's buffer.
  if (stop_reason) record_if_declared(*span, kLlmStopReason, std::string(*stop_reason));
}

void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration) {
  log::Span* span = log::Span::current();
  if (!span) return;
  record_if_declared(*span, kToolExitCode, static_cast<std::int64_t>(exit_code));
  // Success is derived from the exit code alone: 0 gives true, while 1 or -1 gives false.
  record_if_declared(*span, kToolSuccess, exit_code == 0);
  record_if_declared(*span, kToolDurationMs, platform::whole_millis(duration));
}

namespace {

struct Rfc3339 {
  using type = platform::SystemTime;
  static void write(json::Writer& w, const type& t) { w.string(platform::format_rfc3339(t)); }
  static void read(json::Source& s, type& out) {
    std::string text;
    json::Codec<std::string>::read(s, text);
    try {
      out = platform::parse_rfc3339(text);
    } catch (const Error& e) {
      // A malformed timestamp is reported through the JSON source, like other decoding failures,
      // instead of escaping as the parser's own Error.
      s.fail(e.message());
    }
  }
};

}  // namespace

// The pointer parameter is unnamed and never read; its type alone selects this overload for the
// record.
const json::Schema<LlmCostRecord>& json_schema(const LlmCostRecord*) {
  using R = LlmCostRecord;
  // A function-local static is built on the first call, with thread-safe initialization, and the
  // returned reference stays valid for later calls.
  static const auto s = json::Record<R>("LlmCostRecord")
                            .field("model", &R::model, json::required)
                            .field("provider", &R::provider, json::required)
                            .field("prompt_tokens", &R::prompt_tokens, json::required)
                            .field("completion_tokens", &R::completion_tokens, json::required)
                            .field("total_tokens", &R::total_tokens, json::required)
                            .field("cost_usd", &R::cost_usd, json::seq_required)
                            .field("timestamp", &R::timestamp, json::required, json::via<Rfc3339>)
                            .field("session_id", &R::session_id, json::seq_required);
  return s;
}

}  // namespace zuv::telemetry
