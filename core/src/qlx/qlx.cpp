/*
 * Carries hook events from the agent run to a QLX harness and brings its answers back as hook
 * results. Each event passes through one table that picks the QLX event type, builds the JSON
 * payload and says whether the run waits. A waiting event is sent in place and its decision is
 * mapped to a hook result; the others go to a detached coroutine while the run continues. Both
 * paths share the client and one record of reported failures, held by shared pointers.
 * Construction goes through the create functions, so an executor exists only after a completed
 * handshake.
 */
#include "qlx/qlx.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>

#include "platform/ids.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zuv::qlx {

namespace log = platform::log;
using zuv_qlx::protocol::Decision;
using zuv_qlx::protocol::EventType;

namespace {

constexpr std::string_view kLogTarget = "zuv::qlx";

// Keeps the key in the payload with a null value when the text is unset, so the payload has the
// same keys either way.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value usage_value(const hooks::TokenUsageInfo& u) {
  return Value{{"completion_tokens", u.completion_tokens}, {"prompt_tokens", u.prompt_tokens},
               {"total_tokens", u.total_tokens}};
}

// An event ready to send. When `blocking` is true, fire() awaits the decision; when it is false,
// the answer is dropped, so a decision on such an event cannot change the run.
struct Outgoing {
  EventType type;
  bool blocking;
  Value payload;
};

// The QLX event for a hook event, or nothing for kinds the harness is not told of.
std::optional<Outgoing> outgoing(const hooks::HookEvent& event) {
  // There is one overload per event kind and no catch-all, so a kind added to the event variant
  // has to be placed here before the code compiles.
  struct V {
    std::optional<Outgoing> operator()(const hooks::PreToolUseEvent& e) const {
      return Outgoing{.type = EventType::PreAction,
                      .blocking = true,
                      .payload = Value{{"arguments", e.args},
                                       {"recent_tools", e.recent_tools},
                                       {"tool", e.tool},
                                       {"working_directory", e.working_directory}}};
    }
    std::optional<Outgoing> operator()(const hooks::PostToolUseEvent& e) const {
      Value result{{"duration_ms", e.result.duration_ms},
                   {"exit_code", e.result.exit_code ? Value(*e.result.exit_code) : Value(nullptr)},
                   {"output", e.result.output},
                   {"success", e.result.success}};
      // PostAction also carries model responses; the `tool` and `result` keys mark this one as a
      // finished tool call.
      return Outgoing{.type = EventType::PostAction,
                      .blocking = false,
                      .payload = Value{{"arguments", e.args}, {"result", std::move(result)}, {"tool", e.tool}}};
    }
    // Shares the PrePrompt type with PrePromptEvent below. This payload has `session_id`, while
    // the other has `message_count` and `system_prompt`.
    std::optional<Outgoing> operator()(const hooks::GenerateStartEvent& e) const {
      return Outgoing{.type = EventType::PrePrompt,
                      .blocking = true,
                      .payload = Value{{"prompt", e.prompt}, {"session_id", e.session_id}}};
    }
    std::optional<Outgoing> operator()(const hooks::SessionStartEvent& e) const {
      return Outgoing{.type = EventType::SessionStart,
                      .blocking = false,
                      .payload = Value{{"model_name", e.model_name},
                                       {"model_provider", e.model_provider},
                                       {"session_id", e.session_id},
                                       {"system_prompt", optional_text(e.system_prompt)}}};
    }
    std::optional<Outgoing> operator()(const hooks::SessionEndEvent& e) const {
      return Outgoing{.type = EventType::SessionEnd,
                      .blocking = false,
                      .payload = Value{{"duration_ms", e.duration_ms}, {"session_id", e.session_id}}};
    }
    std::optional<Outgoing> operator()(const hooks::PrePromptEvent& e) const {
      return Outgoing{.type = EventType::PrePrompt,
                      .blocking = true,
                      .payload = Value{{"message_count", e.message_count},
                                       {"prompt", e.prompt},
                                       {"system_prompt", optional_text(e.system_prompt)}}};
    }
    std::optional<Outgoing> operator()(const hooks::PostResponseEvent& e) const {
      return Outgoing{.type = EventType::PostAction,
                      .blocking = false,
                      .payload = Value{{"duration_ms", e.duration_ms},
                                       {"response_text", e.response_text},
                                       {"tool_calls_count", e.tool_calls_count},
                                       {"usage", usage_value(e.usage)}}};
    }
    std::optional<Outgoing> operator()(const hooks::OnErrorEvent& e) const {
      return Outgoing{.type = EventType::Error,
                      .blocking = false,
                      .payload = Value{{"context", e.context},
                                       {"error_message", e.error_message},
                                       {"error_type", hooks::debug_name(e.error_type)}}};
    }
    // An empty result makes fire() return Continue without touching the client.
    std::optional<Outgoing> operator()(const hooks::GenerateEndEvent&) const { return std::nullopt; }
    std::optional<Outgoing> operator()(const hooks::SkillLoadEvent&) const { return std::nullopt; }
    std::optional<Outgoing> operator()(const hooks::SkillUnloadEvent&) const { return std::nullopt; }
  };
  return std::visit(V{}, event.payload());
}

}  // namespace

// A failure goes to the log each time and to the program's standard error
// the first time its text shows: a harness that is gone fails every event
// alike, and one line says so.
struct QlxHookExecutor::Warnings {
  // Bounds the memory held by `told`. Failure texts can carry varying details, so without a cap
  // the set could grow for as long as the executor lives.
  static constexpr std::size_t kMaxTexts = 64;

  std::string harness;
  std::mutex mu;
  std::set<std::string, std::less<>> told;

  // Runs from fire() and from the background sends, possibly at the same time, so `told` is
  // touched only under `mu`.
  void warn(const std::string& text) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      // The size test comes first: once 64 texts are stored nothing more is inserted, so a 65th
      // distinct text goes to the log alone. insert().second is false for a text already told.
      first = told.size() < kMaxTexts && told.insert(text).second;
    }
    // Both writes happen after the lock is released, so slow output does not hold up other threads
    // that are reporting.
    if (first) log::python_warning(fmt::format("QLX harness {}: {} (reported once)", harness, text));
    log::warn(kLogTarget, text);
  }
};

namespace {

// A background event, sent beside the run: its failure is only reported.
platform::Async<void> notify(std::shared_ptr<zuv_qlx::QlxClient> client,
                             std::shared_ptr<QlxHookExecutor::Warnings> warnings, EventType type, Value payload) {
  // The coroutine is detached, so no caller could receive an exception; it ends here as a warning.
  // The shared pointers are taken by value, which keeps the client and the warnings alive even if
  // the executor goes first.
  try {
    (void)co_await client->send_event(type, std::move(payload));
  } catch (const std::exception& e) {
    warnings->warn(fmt::format("QLX fire-and-forget error: {}", e.what()));
  }
}

}  // namespace

QlxHookExecutor::QlxHookExecutor(std::shared_ptr<zuv_qlx::QlxClient> client, std::string harness)
    : client_(std::move(client)), warnings_(std::make_shared<Warnings>()), agent_id_(platform::uuid_v4()) {
  // The name is set before any event can be sent and is not changed afterwards, so warn() reads it
  // without the lock.
  warnings_->harness = harness.empty() ? "(unnamed)" : std::move(harness);
}

platform::Async<std::shared_ptr<QlxHookExecutor>> QlxHookExecutor::create(zuv_qlx::Transport transport) {
  // The description must be taken before the transport is moved into open().
  std::string harness = zuv_qlx::describe(transport);
  auto client = co_await zuv_qlx::QlxClient::open(std::move(transport));
  co_return co_await create(std::move(client), std::move(harness));
}

platform::Async<std::shared_ptr<QlxHookExecutor>> QlxHookExecutor::create(zuv_qlx::QlxClient client,
                                                                           std::string harness) {
  // The client is shared because background sends may still use it after the executor is gone. If
  // the handshake throws, the exception reaches the caller and no executor is made.
  auto shared = std::make_shared<zuv_qlx::QlxClient>(std::move(client));
  // The harness's answer configures nothing here.
  (void)co_await shared->handshake();
  // The constructor is private, so std::make_shared cannot reach it; this static member can call
  // `new` itself.
  co_return std::shared_ptr<QlxHookExecutor>(new QlxHookExecutor(std::move(shared), std::move(harness)));
}

std::string QlxHookExecutor::debug() const {
  return fmt::format("QlxHookExecutor {{ agent_id: \"{}\", depth: {}, idle_threshold_ms: {} }}", agent_id_, depth_,
                     idle_threshold_ms_);
}

// Takes the decision by value so that the visitor can move texts and payloads out of it. Allow and
// Modify both become Continue with their payload, and Block and Escalate both become Block with
// their reason.
hooks::HookResult QlxHookExecutor::map_decision(Decision decision) {
  struct V {
    hooks::HookResult operator()(Decision::Allow& a) const {
      return hooks::HookResult::Continue{std::move(a.modified_payload)};
    }
    hooks::HookResult operator()(Decision::Block& b) const { return hooks::HookResult::Block{std::move(b.reason)}; }
    hooks::HookResult operator()(Decision::Modify& m) const {
      return hooks::HookResult::Continue{std::move(m.modified_payload)};
    }
    hooks::HookResult operator()(Decision::Defer& d) const {
      // Retry is given only the delay, so the reason for deferring survives nowhere but in the
      // debug log.
      if (d.reason) log::debug(kLogTarget, fmt::format("QLX defer: {}", *d.reason));
      return hooks::HookResult::Retry{d.retry_after_ms};
    }
    hooks::HookResult operator()(Decision::Escalate& e) const {
      return hooks::HookResult::Block{std::move(e.reason)};
    }
  };
  return std::visit(V{}, decision.value);
}

// Uses members after the await, so the executor must stay alive until a blocking call has
// finished.
platform::Async<hooks::HookResult> QlxHookExecutor::fire(hooks::HookEvent event) {
  std::optional<Outgoing> out;
  try {
    out = outgoing(event);
  } catch (const std::exception& e) {
    // Covers a failure while the payload is being built, before anything is sent; the run goes on
    // as it does after a failed send.
    warnings_->warn(fmt::format("QLX error: {}, allowing by default", e.what()));
    co_return hooks::HookResult::Continue{};
  }
  if (!out) {
    log::debug(kLogTarget, fmt::format("Event {} not mapped to QLX, allowing", hooks::debug_name(event.event_type())));
    co_return hooks::HookResult::Continue{};
  }
  if (!out->blocking) {
    // The payload moves into the new coroutine, and the two shared pointers are copied so that
    // each send holds its own share.
    platform::spawn(notify(client_, warnings_, out->type, std::move(out->payload))).detach();
    co_return hooks::HookResult::Continue{};
  }
  try {
    Decision decision = co_await client_->send_event(out->type, std::move(out->payload));
    // The level is tested first so that the decision is not formatted when debug logging is off.
    if (log::enabled(log::Level::Debug))
      log::debug(kLogTarget, fmt::format("QLX decision: {}", zuv_qlx::protocol::debug(decision)));
    co_return map_decision(std::move(decision));
  } catch (const std::exception& e) {
    warnings_->warn(fmt::format("QLX error: {}, allowing by default", e.what()));
    co_return hooks::HookResult::Continue{};
  }
}

}  // namespace zuv::qlx
