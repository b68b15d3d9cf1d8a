#pragma once
// Telemetry fields recorded on the current logging span, and the cost record
// of one LLM call kept in session data. The library opens no span itself:
// the values reach a sink only inside a span that declares these names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/fwd.hpp"
#include "platform/time.hpp"

namespace zuv::telemetry {

inline constexpr std::string_view kLlmPromptTokens = "zuv.llm.prompt_tokens";
inline constexpr std::string_view kLlmCompletionTokens = "zuv.llm.completion_tokens";
inline constexpr std::string_view kLlmTotalTokens = "zuv.llm.total_tokens";
inline constexpr std::string_view kLlmStopReason = "zuv.llm.stop_reason";
inline constexpr std::string_view kToolExitCode = "zuv.tool.exit_code";
inline constexpr std::string_view kToolSuccess = "zuv.tool.success";
inline constexpr std::string_view kToolDurationMs = "zuv.tool.duration_ms";

// Records the counts (as signed 64-bit values) and, when given, the stop
// reason on the current span; fields the span did not declare are skipped.
// Never fails.
void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason);

// Records the exit code, success (exit code 0) and whole milliseconds of the
// duration on the current span. Never fails.
void record_tool_result(std::int32_t exit_code, std::chrono::nanoseconds duration);

// The cost of one LLM call. JSON: all eight keys in this order; an absent
// cost or session id as null; the time as RFC 3339 in UTC.
struct LlmCostRecord {
  std::string model;
  std::string provider;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  platform::SystemTime timestamp{};
  std::optional<std::string> session_id;

  bool operator==(const LlmCostRecord&) const = default;
};

const json::Schema<LlmCostRecord>& json_schema(const LlmCostRecord*);

}  // namespace zuv::telemetry
