/*
 * Copies the figures of a finished LLM or tool call onto the current logging span and defines the
 * JSON layout of the stored cost record. The two record functions share one path: fetch the
 * current span, give up if there is none, then offer each value to a helper that drops fields the
 * span did not declare. The cost record is independent of that path.
 */
#include "base/telemetry.hpp"

#include "platform/json/json.hpp"
#include "platform/json/rfc3339.hpp"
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
  if (!span) return;
  record_if_declared(*span, kLlmPromptTokens, static_cast<std::int64_t>(prompt_tokens));
  record_if_declared(*span, kLlmCompletionTokens, static_cast<std::int64_t>(completion_tokens));
  record_if_declared(*span, kLlmTotalTokens, static_cast<std::int64_t>(total_tokens));
  // Copied into a std::string so that the recorded value does not point into the caller's buffer.
  if (stop_reason) record_if_declared(*span, kLlmStopReason, std::string(*stop_reason));
}

void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration) {
  log::Span* span = log::Span::current();
  if (!span) return;
  record_if_declared(*span, kToolExitCode, static_cast<std::int64_t>(exit_code));
  // Exit codes 1 and -1 both record false; the code itself is kept in the field above.
  record_if_declared(*span, kToolSuccess, exit_code == 0);
  record_if_declared(*span, kToolDurationMs, platform::whole_millis(duration));
}

const json::Schema<LlmCostRecord>& json_schema(const LlmCostRecord*) {
  using R = LlmCostRecord;
  // Built once, on the first call, and shared afterwards; the unnamed pointer parameter only
  // selects the overload. The order of the fields is part of the format.
  static const auto s = json::Record<R>("LlmCostRecord")
                            .field("model", &R::model, json::required)
                            .field("provider", &R::provider, json::required)
                            .field("prompt_tokens", &R::prompt_tokens, json::required)
                            .field("completion_tokens", &R::completion_tokens, json::required)
                            .field("total_tokens", &R::total_tokens, json::required)
                            .field("cost_usd", &R::cost_usd, json::seq_required)
                            .field("timestamp", &R::timestamp, json::required, json::via<json::Rfc3339>)
                            .field("session_id", &R::session_id, json::seq_required);
  return s;
}

}  // namespace zuv::telemetry
