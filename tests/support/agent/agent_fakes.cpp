/*
 * Stands in for hooks, permissions, user confirmation and memory while an agent loop is under
 * test. A fired event is logged and signalled under one mutex, so a test can block in wait_for
 * while the loop runs on another thread; the answer is then looked up by event type. Permission
 * checks and confirmations reply from values the test set beforehand.
 */
#include "support/agent/agent_fakes.hpp"

#include "platform/await.hpp"
#include <thread>

#include "platform/error.hpp"

namespace zuv::testing {

void RecordingHooks::answer(hooks::HookEventType type, hooks::HookResult result) {
  std::lock_guard lk(mu_);
  answers_[type] = std::move(result);
}

platform::Async<hooks::HookResult> RecordingHooks::fire(hooks::HookEvent event) {
  // The delay comes before the lock, so mu_ is not held while the coroutine is suspended. The
  // event stays invisible to events() and wait_for() until the delay has passed.
  if (delay_.count() > 0) co_await platform::sleep_async(delay_);
  std::lock_guard lk(mu_);
  events_.push_back(event);
  cv_.notify_all();
  auto it = answers_.find(event.event_type());
  co_return it == answers_.end() ? hooks::HookResult() : it->second;
}

std::vector<hooks::HookEvent> RecordingHooks::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<hooks::HookEvent> RecordingHooks::events_of(hooks::HookEventType type) const {
  std::lock_guard lk(mu_);
  std::vector<hooks::HookEvent> out;
  for (const auto& e : events_)
    if (e.event_type() == type) out.push_back(e);
  return out;
}

bool RecordingHooks::wait_for(hooks::HookEventType type, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before the first wait, so events fired earlier count too, and n = 0
  // returns true at once.
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& e : events_)
      if (e.event_type() == type) ++k;
    return k >= n;
  });
}

permissions::PermissionDecision TablePermissions::check(std::string_view tool_name, const Value&,
                                                        const std::filesystem::path&) const {
  // The map's std::less<> lets find take the string_view without building a string.
  auto it = table_.find(tool_name);
  return it == table_.end() ? fallback_ : it->second;
}

bool ScriptedConfirmation::requires_confirmation(const std::string&) { return needs_confirmation; }

platform::OneshotReceiver<hitl::ConfirmationResponse> ScriptedConfirmation::request_confirmation(
    const std::string&, const std::string& tool_name, const Value&) {
  auto [tx, rx] = platform::oneshot<hitl::ConfirmationResponse>();
  std::lock_guard lk(mu_);
  requested.push_back(tool_name);
  switch (mode) {
    case Mode::Approve: tx.send(hitl::ConfirmationResponse{true, reason}); break;
    case Mode::Reject: tx.send(hitl::ConfirmationResponse{false, reason}); break;
    case Mode::Close: break;  // the sender is dropped unanswered
    case Mode::Silent: silent_.push_back(std::move(tx)); break;
  }
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(rx);
}

bool ScriptedConfirmation::submit_response(const std::string&, hitl::ConfirmationResponse) { return false; }

void FailingMemoryStore::store(zuv_memory::MemoryItem) { throw Error("disk full"); }

}  // namespace zuv::testing
