// The turn cycle: run start, then turns of one model call (streamed when
// someone listens) with retries behind a per-turn circuit breaker, followed
// by the tool pipeline, a continuation request or the end of the run.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/call_relay.hpp"
#include "agent/internal/run_context.hpp"
#include "agent/run_state.hpp"
#include "agent/system_prompt.hpp"
#include "agent/tool_pipeline.hpp"
#include "base/base.hpp"
#include "base/telemetry.hpp"
#include "hooks/hooks.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "security/security.hpp"

namespace zuv::agent {

namespace log = platform::log;

namespace {

constexpr std::string_view CONTINUATION_TEXT =
    "The task is not yet complete. Continue working.\n\nReview what has been done so far and identify what still "
    "needs to be finished.\nUse tools to make progress \xE2\x80\x94 do not summarise or explain, just act.\n";

// The configured tools themselves, or those the index picks (kept in `picked`).
const llm::ToolList& offered_tools(const RunState& run, llm::ToolList& picked) {
  const AgentConfig& config = run.config;
  if (!config.tool_index) return run.tools;
  // Only the last user message is looked at; a tool-result message has no
  // text block, so the query is then empty.
  std::string query;
  for (auto it = run.conversation.rbegin(); it != run.conversation.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& block : it->content)
      if (const auto* t = block.as_text()) {
        query = t->text;
        break;
      }
    break;
  }
  std::set<std::string, std::less<>> names;
  for (auto& m : config.tool_index->search(query, config.tool_index->size())) names.insert(std::move(m.name));
  std::vector<llm::ToolDefinition> chosen;
  for (const auto& t : run.tools)
    if (names.count(t.name)) chosen.push_back(t);
  picked = std::move(chosen);
  return picked;
}

// The model's answer in one piece. (The system prompt goes as an optional
// made for the call, which must live through the await.)
platform::Async<llm::LlmResponse> complete(RunState& run, const llm::ToolList& tools) {
  co_return co_await run.llm.complete(run.conversation, run.system_prompt, tools, &run.cancel);
}

// Events a run holds while the model's answer streams in faster than it is
// read: past them, they are handed on before more of the answer is read.
// Half of what a stream's channel takes, so that a hand-off finds room
// beside the one before it.
constexpr std::size_t kHeldWhileReading = 128;

// The stream's next events, read in the run's own coroutine into `batch`;
// false once the stream ended without its last event. What the run holds is
// handed on before the stream is waited for (or once kHeldWhileReading are
// held), not before each read: an answer that came in a burst goes on in a
// few hand-offs rather than one per read.
platform::Async<bool> next_events(RunState& run, llm::LlmStream& stream, std::vector<llm::StreamEvent>& batch) {
  llm::LlmStream::Next next = stream.next(batch);
  if (run.held() < kHeldWhileReading && next.await_ready()) co_return next.await_resume();
  co_await HandOn(run);
  co_return co_await next;
}

// `delivered` is set once the attempt handed a delta to the listener.
platform::Async<llm::LlmResponse> attempt_model(RunState& run, bool& delivered) {
  llm::ToolList picked;
  const llm::ToolList& tools = offered_tools(run, picked);

  co_await HandOn(run);
  if (!run.event_tx) co_return co_await complete(run, tools);
  llm::LlmStream stream;
  std::exception_ptr stream_error;
  try {
    stream = co_await run.llm.complete_streaming(run.conversation, run.system_prompt, tools, &run.cancel);
  } catch (const std::exception& e) {
    // Cancelled while the stream was being opened: that is the outcome, not
    // a setup failure to work around without streaming.
    if (run.cancel.is_cancelled()) throw Error::cancelled();
    if (ends_run(e)) throw;
    log::warn(LOG_TARGET, "LLM streaming setup failed; falling back to non-streaming completion",
              {{"error", zuv::error_text(e)}});
    stream_error = std::current_exception();
  }
  if (stream_error) {
    std::exception_ptr fallback_error;
    try {
      co_return co_await complete(run, tools);
    } catch (const std::exception&) {
      fallback_error = std::current_exception();
    }
    auto text_of = [](const std::exception_ptr& p) -> std::string {
      try {
        std::rethrow_exception(p);
      } catch (const std::exception& e) {
        return zuv::error_text(e);
      }
    };
    try {
      std::rethrow_exception(fallback_error);
    } catch (const std::exception& e) {
      throw Error(fmt::format("LLM streaming call failed ({}); non-streaming fallback also failed",
                              text_of(stream_error)),
                  Error::wrap("fallback", e).cause_ptr());
    }
  }

  // The events of what the body brought since the last read are read
  // together; their agent events are held and handed on before waiting for
  // more. Those of the last read go on with the events that follow the answer.
  std::vector<llm::StreamEvent> batch;
  for (;;) {
    if (run.cancel.is_cancelled()) {
      log::info(LOG_TARGET, "\xF0\x9F\x9B\x91 LLM streaming cancelled by CancellationToken");
      throw Error::cancelled();
    }
    batch.clear();
    if (!co_await next_events(run, stream, batch)) {
      // A provider that sees the same token closes its stream on
      // cancellation: the cancellation came first then.
      if (run.cancel.is_cancelled()) continue;  // reported at the top
      throw Error("Stream ended without final response");
    }
    for (auto& item : batch) {
      auto& ev = item.value;
      if (auto* t = std::get_if<llm::StreamEvent::TextDelta>(&ev)) {
        delivered = true;
        run.send(events::TextDelta{std::move(t->text)});
      } else if (auto* s = std::get_if<llm::StreamEvent::ToolUseStart>(&ev)) {
        delivered = true;
        run.send(events::ToolStart{std::move(s->id), std::move(s->name)});
      } else if (auto* d = std::get_if<llm::StreamEvent::ToolUseInputDelta>(&ev)) {
        delivered = true;
        run.send(events::ToolInputDelta{std::move(d->text)});
      } else if (auto* done = std::get_if<llm::StreamEvent::Done>(&ev)) {
        co_return std::move(done->response);
      } else if (auto* failed = std::get_if<llm::StreamEvent::Failed>(&ev)) {
        throw std::move(failed->error);
      }
    }
  }
}

// One model call of the run's turn, retried behind the circuit breaker.
platform::Async<llm::LlmResponse> call_model(RunState& run) {
  const AgentConfig& config = run.config;
  const std::uint64_t turn = run.turn;
  const std::uint32_t attempts = std::max<std::uint32_t>(config.circuit_breaker_threshold, 1);
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    std::string error_text;
    bool delivered = false;
    ErrorKind kind = ErrorKind::Internal;
    try {
      co_return co_await attempt_model(run, delivered);
    } catch (const std::exception& e) {
      if (run.cancel.is_cancelled()) throw;
      // With its causes: the transport's own text (the OS error, curl's
      // message) is what tells the caller what went wrong.
      error_text = zuv::error_text(e);
      kind = run_error_kind(e);
    }
    // A retry after deltas would hand the listener the same text again, with
    // nothing to tell the two apart: such an attempt ends the run at once.
    if (attempt >= attempts || (attempt >= 2 && run.event_tx) || delivered || kind != ErrorKind::Internal) {
      std::string msg = attempt == 1 ? fmt::format("LLM call failed: {}", error_text)
                                     : fmt::format("LLM circuit breaker triggered: failed after {} attempt(s): {}",
                                                   attempt, error_text);
      log::error(LOG_TARGET, msg, {{"turn", turn}, {"attempt", std::uint64_t{attempt}}});
      fire_on_error(config, run.session_text(), hooks::ErrorType::LlmFailure, msg,
                    Value{{"turn", turn}, {"attempt", attempt}});
      run.send(events::Error{msg});
      throw Error(kind, std::move(msg));
    }
    log::warn(LOG_TARGET, "LLM call failed, will retry",
              {{"turn", turn},
               {"attempt", std::uint64_t{attempt}},
               {"threshold", std::uint64_t{config.circuit_breaker_threshold}},
               {"error", error_text}});
    co_await HandOn(run);
    co_await platform::sleep_async(std::chrono::milliseconds(100) * attempt, &run.cancel);
  }
}

// The pre-prompt hook, which may change the prompt the run goes by.
platform::Async<void> fire_pre_prompt(RunState& run, hooks::HookExecutor& executor) {
  co_await HandOn(run);
  hooks::PrePromptEvent ev;
  ev.session_id = run.session_text();
  ev.prompt = run.prompt;
  ev.system_prompt = *system_prompt(run.parts);
  ev.message_count = run.conversation.size();
  hooks::HookResult r = co_await executor.fire(hooks::HookEvent(std::move(ev)));
  if (const auto* c = r.get<hooks::HookResult::Continue>(); c && c->modified && c->modified->is_object()) {
    auto it = c->modified->find("prompt");
    if (it != c->modified->end() && it->is_string()) run.effective_prompt = it->get<std::string>();
  }
}

// The next turn's number and start event; throws past the turn limit.
void start_turn(RunState& run, bool logged) {
  const AgentConfig& config = run.config;
  ++run.turn;
  if (run.turn > config.max_tool_rounds) {
    std::string msg = fmt::format("Max tool rounds ({}) exceeded", config.max_tool_rounds);
    run.send(events::Error{msg});
    throw Error(std::move(msg));
  }
  run.send(events::TurnStart{run.turn});
  if (logged) {
    log::info(LOG_TARGET, "Agent turn started", {{"turn", run.turn}, {"max_turns", config.max_tool_rounds}});
    log::info(LOG_TARGET, "LLM completion started", {{"zuv.llm.streaming", run.event_tx.has_value()}});
  }
}

platform::Async<void> fire_generate_start(RunState& run, hooks::HookExecutor& executor) {
  co_await HandOn(run);
  hooks::GenerateStartEvent ev;
  ev.session_id = run.session_text();
  ev.prompt = run.effective_prompt;
  ev.system_prompt = run.system_prompt;
  for (const auto& t : run.tools) ev.available_tools.push_back(t.name);
  (void)co_await executor.fire(hooks::HookEvent(std::move(ev)));
}

// The answer's tokens into the run's totals and the progress tracker.
void count_usage(RunState& run, const llm::LlmResponse& response, platform::Clock::time_point turn_started,
                 bool logged) {
  const llm::TokenUsage& usage = response.usage;
  run.totals.prompt_tokens += usage.prompt_tokens;
  run.totals.completion_tokens += usage.completion_tokens;
  run.totals.total_tokens += usage.total_tokens;
  if (run.parts.progress_tracker) {
    if (auto guard = platform::try_write_or_recover(*run.parts.progress_tracker))
      (*guard)->add_token_usage(usage.prompt_tokens, usage.completion_tokens, usage.cache_read_tokens,
                                usage.cache_write_tokens);
  }
  if (logged)
    log::info(LOG_TARGET, "LLM completion finished",
              {{"turn", run.turn},
               {"streaming", run.event_tx.has_value()},
               {"prompt_tokens", usage.prompt_tokens},
               {"completion_tokens", usage.completion_tokens},
               {"total_tokens", usage.total_tokens},
               {"stop_reason", response.stop_reason.value_or("unknown")},
               {"duration_ms", platform::elapsed_ms(turn_started)}});
}

// The reply's text: a reply of one text block shares that block's text, so
// that a long answer is held once whatever keeps it.
platform::SharedText reply_text(const llm::LlmResponse& response) {
  const llm::ContentBlock::Text* only_text =
      response.message.content.size() == 1 ? response.message.content.front().as_text() : nullptr;
  return only_text ? only_text->text : platform::SharedText(response.message.text());
}

platform::Async<void> fire_generate_end(RunState& run, hooks::HookExecutor& executor, const platform::SharedText& text,
                                        const std::vector<llm::ToolCall>& calls, const llm::TokenUsage& usage,
                                        platform::Clock::time_point turn_started) {
  co_await HandOn(run);
  hooks::GenerateEndEvent ev;
  ev.session_id = run.session_text();
  ev.prompt = run.effective_prompt;
  ev.response_text = text.str();
  for (const auto& c : calls) ev.tool_calls.push_back(hooks::ToolCallInfo{c.name, c.args});
  ev.usage = usage_info(usage);
  ev.duration_ms = platform::elapsed_ms(turn_started);
  (void)co_await executor.fire(hooks::HookEvent(std::move(ev)));
}

// Asks the model to go on when its answer looks unfinished and the config
// leaves a continuation; true when it asked.
bool asked_to_continue(RunState& run, std::string_view text) {
  const AgentConfig& config = run.config;
  if (!config.continuation_enabled || run.continuation_count >= config.max_continuation_turns ||
      run.turn >= config.max_tool_rounds || !looks_incomplete(text))
    return false;
  ++run.continuation_count;
  log::info(LOG_TARGET, "Injecting continuation message \xE2\x80\x94 response looks incomplete",
            {{"turn", run.turn},
             {"continuation", std::uint64_t{run.continuation_count}},
             {"max_continuation", std::uint64_t{config.max_continuation_turns}}});
  run.conversation.push_back(llm::Message::user(std::string(CONTINUATION_TEXT)));
  return true;
}

// The run's answer, sanitised, after its end is logged and its end event held.
platform::SharedText end_run(RunState& run, const platform::SharedText& text, const llm::LlmResponse& response,
                             bool emit_end, bool logged) {
  const AgentConfig& config = run.config;
  const platform::SharedText answer =
      config.security_provider ? platform::SharedText(config.security_provider->sanitize_output(text.view())) : text;
  if (logged)
    log::info(LOG_TARGET, "Agent execution completed",
              {{"tool_calls_count", run.tool_calls_count},
               {"total_prompt_tokens", run.totals.prompt_tokens},
               {"total_completion_tokens", run.totals.completion_tokens},
               {"total_tokens", run.totals.total_tokens},
               {"turns", run.turn}});
  // A record of the run's events needs no text: only a listener that reads
  // the end event gets the answer there.
  if (emit_end && run.event_tx)
    run.send(events::AgentEnd{run.events_watched ? answer : platform::SharedText(), run.totals, response.meta,
                              response.stop_reason});
  return answer;
}

AgentResult run_result(RunState& run, const platform::SharedText& answer, std::optional<std::string> stop_reason) {
  AgentResult result;
  result.text = answer;
  result.stop_reason = std::move(stop_reason);
  result.messages = std::move(run.conversation).sealed();
  result.usage = run.totals;
  result.tool_calls_count = run.tool_calls_count;
  return result;
}

}  // namespace

platform::Async<AgentResult> AgentLoop::run_turns(llm::History history, std::string text_to_add, std::string prompt,
                                                  std::optional<std::string> session_id, OptEventSender event_tx,
                                                  platform::CancellationToken cancel, TurnsEnd end) {
  RunState run(*this, std::move(session_id), std::move(event_tx), std::move(cancel));
  run.conversation = std::move(history);
  run.prompt = std::move(prompt);
  std::exception_ptr failure;
  try {
    co_return co_await turns(run, text_to_add, end);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await HandOn(run);  // the events before the failure, its error event among them
  std::rethrow_exception(failure);
}

// Hooks and tools are awaited; what the turn cycle runs that may block (the
// providers) goes through platform::on_blocking_pool: in place off the
// workers, and off the loop on a worker; compaction's summary call is awaited
// like the model's. Each is awaited after the events held so far are handed on.
platform::Async<AgentResult> AgentLoop::turns(RunState& run, const std::string& text_to_add, TurnsEnd end) {
  const AgentConfig& config = run.config;
  run.send(events::AgentStart{run.prompt});
  run.effective_prompt = run.prompt;
  if (auto* executor = listening_hooks(config, hooks::HookEventType::PrePrompt))
    co_await fire_pre_prompt(run, *executor);
  if (config.security_provider) config.security_provider->taint_input(run.effective_prompt);
  co_await prepare_system_prompt(run);
  if (!text_to_add.empty()) run.conversation.push_back(llm::Message::user(text_to_add));

  std::string paused;  // the text of a turn the provider paused, which its next answer goes on from
  for (;;) {
    // The records are built only for a sink that takes them.
    const bool logged = log::enabled(log::Level::Info);
    start_turn(run, logged);
    if (auto* executor = listening_hooks(config, hooks::HookEventType::GenerateStart))
      co_await fire_generate_start(run, *executor);

    const auto turn_started = platform::Clock::now();
    llm::LlmResponse response = co_await call_model(run);
    count_usage(run, response, turn_started, logged);
    std::vector<llm::ToolCall> calls = response.tool_calls();
    const platform::SharedText text =
        paused.empty() ? reply_text(response) : platform::SharedText(std::exchange(paused, {}) + response.text());
    if (auto* executor = listening_hooks(config, hooks::HookEventType::GenerateEnd))
      co_await fire_generate_end(run, *executor, text, calls, response.usage, turn_started);
    telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                                response.usage.total_tokens, response.stop_reason);
    if (logged)
      log::info(LOG_TARGET, "Turn token usage", {{"turn", run.turn}, {"zuv.llm.total_tokens", run.totals.total_tokens}});

    run.conversation.push_back(std::move(response.message));
    run.send(events::TurnEnd{run.turn, response.usage});
    if (auto_compact_due(run, response.usage)) co_await auto_compact(run, response.usage);

    if (!calls.empty()) {
      co_await handle_tool_calls(run, calls);
      continue;
    }
    // The provider paused a long turn: the answer so far goes back as it is
    // and the provider goes on from it.
    if (response.stop_reason == "pause_turn") {
      paused = text.str();
      continue;
    }
    if (asked_to_continue(run, text.view())) continue;

    if (end.relay && end.relay->relaying()) {
      // What the session's broadcast holds by now (a lane's notice of a
      // task the run waited for) reaches the listener before the end event.
      co_await HandOn(run);
      co_await end.relay->finish();
    }
    const platform::SharedText answer = end_run(run, text, response, end.emit_end, logged);
    co_await HandOn(run);  // the providers are waited for after the run's last event
    if (turn_notice_waits(run)) co_await platform::on_blocking_pool([&] { notify_turn_complete(run, answer); });
    co_return run_result(run, answer, std::move(response.stop_reason));
  }
}

namespace {

constexpr std::array<std::string_view, 15> kUnfinishedPhrases = {
    "i'll ",      "i will ",     "let me ",    "i need to ",  "i should ",
    "next, i",    "first, i",    "now i",      "i'll start",  "i'll begin",
    "i'll now",   "let's start", "let's begin", "to do this", "i'm going to"};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-case phrase starts at text[at] in the text's lower-case
// form. Only ASCII letters lower to ASCII, but for U+0130, whose lower-case
// form is an 'i' followed by a combining dot, so it can end a phrase that ends
// in 'i' (and no other: the dot is no ASCII character).
bool phrase_at(std::string_view text, std::size_t at, std::string_view phrase) {
  for (std::size_t k = 0; k < phrase.size(); ++k, ++at) {
    if (at < text.size() && lower_ascii(text[at]) == phrase[k]) continue;
    return k + 1 == phrase.size() && phrase[k] == 'i' && text.substr(at).starts_with("\xC4\xB0");
  }
  return true;
}

// The answer of a text: reasoning models served without a reasoning parser
// put their thinking in the content, "<think>...</think>" ahead of the answer,
// and a think part that is never closed runs to the end.
std::string_view answer_part(std::string_view text) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  if (const auto close = text.rfind(kClose); close != std::string_view::npos) text.remove_prefix(close + kClose.size());
  return text.substr(0, text.find(kOpen));
}

}  // namespace

bool ends_run(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  if (!error) return false;
  switch (error->kind()) {
    case ErrorKind::Timeout:
    case ErrorKind::Invalid:
    case ErrorKind::Refused:
    case ErrorKind::NotFound:
    case ErrorKind::Remote: return true;
    default: return false;
  }
}

ErrorKind run_error_kind(const std::exception& e) {
  return ends_run(e) ? dynamic_cast<const Error&>(e).kind() : ErrorKind::Internal;
}

bool looks_incomplete(std::string_view text) {
  const std::string_view t = platform::trim(answer_part(text));
  if (t.empty()) return true;
  if (t.size() < 80 && t.find('\n') == std::string_view::npos) {
    const char last = t.back();
    if (last == ':' || last == ',') return true;
    if (t.size() >= 3 && (t.ends_with("...") || t.ends_with("\xE2\x80\xA6"))) return true;
  }
  // One pass over the text, in place: a long answer is not lower-cased whole.
  static const std::array<bool, 256> starts = [] {
    std::array<bool, 256> s{};
    for (auto p : kUnfinishedPhrases) s[static_cast<unsigned char>(p.front())] = true;
    return s;
  }();
  for (std::size_t at = 0; at < t.size(); ++at) {
    const char c = lower_ascii(t[at]);
    if (!starts[static_cast<unsigned char>(c)]) continue;
    for (auto p : kUnfinishedPhrases)
      if (p.front() == c && phrase_at(t, at, p)) return true;
  }
  return false;
}

}  // namespace zuv::agent
