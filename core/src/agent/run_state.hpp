#pragma once
// The record of one run of the turn cycle and the helpers every part of the
// run shares: holding events and handing them on where the run waits, the
// background hooks that only report, and the test for an unfinished answer.
// Private to core/src/agent/.
#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"

namespace zuv::agent {

inline constexpr const char* LOG_TARGET = "zuv.agent";

// One run: what it draws on (shared with the other runs of its loop) and
// everything that is its own. Made by the turn cycle for each run and handed
// to every part of it.
struct RunState {
  RunState(const AgentLoop& loop, std::optional<std::string> session_id, OptEventSender event_tx,
           platform::CancellationToken cancel);
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  const LoopParts& parts;
  const AgentConfig& config;  // the parts' config
  llm::LlmClient& llm;
  const llm::ToolList& tools;  // offered to the model, before the tool index picks
  const bool events_watched;
  const std::optional<std::string> session_id;
  const OptEventSender event_tx;
  const platform::CancellationToken cancel;

  llm::History conversation;
  llm::TokenUsage totals;  // cache counts stay absent
  std::uint64_t tool_calls_count = 0;
  std::uint64_t turn = 0;
  std::uint32_t continuation_count = 0;
  std::uint32_t parse_error_count = 0;  // malformed calls in a row, across turns
  std::deque<std::string> recent_tools;  // oldest first
  std::string prompt;                    // as passed in
  std::string effective_prompt;          // after the pre-prompt hook
  // Set once the run starts; held as the model calls take it, so that a
  // call waiting on the model holds no copy of its own.
  std::optional<std::string> system_prompt;

  // The session id, or the empty text, as hooks and providers take it.
  const std::string& session_text() const;
  // Holds the event until the run next waits; nothing without an event channel.
  void send(AgentEvent event);
  // How many events are held, not handed on yet.
  std::size_t held() const { return held_.size(); }

 private:
  friend class HandOn;
  // Events that follow one another at once reach the listener in one
  // hand-off, and so wake it once.
  std::vector<AgentEvent> held_;
};

// Awaited at every point where the run waits (on the model, a tool, a
// parallel write batch, a hook, a confirmation, memory, the context
// providers, compaction, a retry's sleep) and where it ends, the failing end
// included: what the run holds reaches the listener first, in order, in one
// hand-off where there is room; else the coroutine waits for room without
// holding its thread (the listener's channel tells it once the receiver has
// taken events, and the rest goes from the loop). A listener that cannot tell
// (a relay to another run's listener that is busy) gets the rest from the
// blocking pool. A receiver that is gone loses the events; the run goes on.
class HandOn final : platform::ChannelHook {
 public:
  explicit HandOn(RunState& run) : HandOn(run.event_tx, run.held_) {}
  // Events held elsewhere (a plan's own), for the same listener.
  HandOn(const OptEventSender& tx, std::vector<AgentEvent>& held) : tx_(tx), held_(held) {}
  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  // On the loop: hands on what goes and waits for room for the rest; false
  // once nothing is left, true while the coroutine waits.
  bool wait_for_room();
  // Hands on what goes now, from where the last left off; gives how many.
  std::size_t hand_on();
  void on_ready() noexcept override;  // room: go on, on the loop

  const OptEventSender& tx_;
  std::vector<AgentEvent>& held_;
  std::size_t from_ = 0;  // held events before this are handed on already
  platform::EventLoop* loop_ = nullptr;
  std::coroutine_handle<> handle_;
};

// A model call whose failure a second call would meet again: asking again,
// with or without streaming, or asking a planner's question instead, would
// meet the same silence (a time-out, its idle limit as a rule), the same
// refusal (the provider refused the request itself, its key or its model:
// Invalid, Refused, NotFound) or the same answer the provider client already
// judged: a status it does not retry, or one it retried as often as its
// retry policy allows (Remote, in the provider's words). The client's policy
// is the one level that retries what the provider answered; so such a
// failure ends the run, keeping its kind. What is left to the run's own
// retries is a connection that failed (Unavailable, which the policy never
// retries) and an answer that ended early or could not be read.
bool ends_run(const std::exception& e);
// The kind of such a failure, else Internal.
ErrorKind run_error_kind(const std::exception& e);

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
