#pragma once
// The state of one run of the turn cycle and the helpers every part of the
// run shares: sending an event, the background hooks that only report, and
// the test for an unfinished answer. Private to core/src/agent/.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop.hpp"
#include "platform/error.hpp"

namespace zuv::agent {

inline constexpr const char* LOG_TARGET = "zuv.agent";

struct RunState {
  llm::History conversation;
  llm::TokenUsage totals;  // cache counts stay absent
  std::uint64_t tool_calls_count = 0;
  std::uint64_t turn = 0;
  std::uint32_t continuation_count = 0;
  std::uint32_t parse_error_count = 0;  // malformed calls in a row, across turns
  std::deque<std::string> recent_tools;  // oldest first
  std::string prompt;                    // as passed in
  std::string effective_prompt;          // after the pre-prompt hook
  std::string system_prompt;
  std::optional<std::string> session_id;
  std::string session_text;  // the session id, or the empty text
  OptEventSender event_tx;
  // What send() holds until the run next waits (on the model, a tool, a hook,
  // a provider) or ends: events that follow one another at once reach the
  // listener in one hand-off, and so wake it once.
  std::vector<AgentEvent> held;
  const platform::CancellationToken* cancel = nullptr;
};

// Holds the event for the next hand_on(); nothing without an event channel.
void send(RunState& run, AgentEvent event);
// Hands on what the run holds, in order. Called before every wait and at the
// run's end, the failing end included. A receiver that is gone loses the
// events; the run goes on.
void hand_on(RunState& run);

// A model call that ran out of time (its idle limit, as a rule): asking again,
// with or without streaming, or asking a planner's question instead, would
// meet the same silence, so such a failure ends the run.
bool timed_out(const std::exception& e);

// Whether an answer without tool calls looks unfinished, judged by the text
// after its think parts.
bool looks_incomplete(std::string_view text);

// The config's hook executor when it would act on an event of this kind now,
// else null: an event nobody listens for is not built.
hooks::HookExecutor* listening_hooks(const AgentConfig& config, hooks::HookEventType type);

// The token counts as hook events carry them: the low 32 bits of each, signed.
hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage);

// Hook events that only report what happened: each is handed to the config's
// hook executor (when present) in a detached task, so a slow or failing hook
// never touches the run.
void fire_post_tool_use(const AgentConfig& config, const std::string& session_id, const std::string& tool_name,
                        const Value& args, const std::string& output, bool success, std::uint64_t duration_ms);
void fire_post_response(const AgentConfig& config, const std::string& session_id, const std::string& response_text,
                        std::uint64_t tool_calls_count, const llm::TokenUsage& usage, std::uint64_t duration_ms);
void fire_on_error(const AgentConfig& config, const std::string& session_id, hooks::ErrorType error_type,
                   const std::string& error_message, Value context);

}  // namespace zuv::agent
