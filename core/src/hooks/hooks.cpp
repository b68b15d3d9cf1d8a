/*
 * Keeps hooks and their handlers in two separately locked maps, joined by hook id, and runs the
 * matching ones when an event is fired. Firing copies the matching hooks in priority order, looks
 * up each handler in turn, and either detaches it or awaits its answer under a time-out. That
 * answer decides whether the next hook runs. Locks are released before a handler is called.
 */
#include "hooks/hooks.hpp"

#include <algorithm>
#include <chrono>

#include "platform/await.hpp"
#include "platform/runtime.hpp"

namespace zuv::hooks {

namespace {

// Beyond this a time-out is as good as none, and the deadline arithmetic
// would overflow the clock.
constexpr std::uint64_t kUnboundedTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;

// The handler's answer, or the default response when it does not answer
// within timeout_ms or fails. The handler runs on a pooled thread, so an
// abandoned one finishes there without holding up the firing coroutine.
platform::Async<HookResponse> call_with_timeout(std::shared_ptr<HookHandler> handler, const HookEvent& event,
                                                std::uint64_t timeout_ms) {
  auto [tx, rx] = platform::channel<HookResponse>(1);
  // The task owns a copy of the event and a share of the handler, because after a time-out it can
  // outlive both the caller's event and this coroutine.
  platform::spawn_detached([handler = std::move(handler), ev = event, tx = std::move(tx)]() {
    // A failing handler sends nothing: the closed channel reads as no answer.
    tx.send(handler->handle(ev));
  });
  platform::Deadline deadline;
  // The bound is 3,153,600,000,000 ms; from there on the deadline keeps its default. A time-out of
  // 0 is not unlimited: it asks for a deadline 0 ms away.
  if (timeout_ms < kUnboundedTimeoutMs) deadline = platform::deadline_after(std::chrono::milliseconds(timeout_ms));
  auto answer = co_await platform::recv_async(rx, deadline);
  if (answer) co_return std::move(*answer);
  co_return HookResponse{};
}

}  // namespace

void HookEngine::register_hook(Hook hook) {
  auto guard = platform::write_or_recover(hooks_);
  // The key is a copy, so the stored hook keeps the id that fire uses to find its handler. An id
  // already present has its hook replaced.
  std::string id = hook.id;
  (*guard)[std::move(id)] = std::move(hook);
}

std::optional<Hook> HookEngine::unregister(const std::string& hook_id) {
  auto guard = platform::write_or_recover(hooks_);
  auto it = guard->find(hook_id);
  if (it == guard->end()) return std::nullopt;
  // Moved out before the erase destroys the entry. The handler under the same id stays registered.
  Hook removed = std::move(it->second);
  guard->erase(it);
  return removed;
}

void HookEngine::register_handler(const std::string& hook_id, std::shared_ptr<HookHandler> handler) {
  auto guard = platform::write_or_recover(handlers_);
  (*guard)[hook_id] = std::move(handler);
}

void HookEngine::unregister_handler(const std::string& hook_id) {
  auto guard = platform::write_or_recover(handlers_);
  guard->erase(hook_id);
}

std::size_t HookEngine::hook_count() const { return platform::read_or_recover(hooks_)->size(); }

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
  auto guard = platform::read_or_recover(hooks_);
  std::vector<Hook> out;
  const HookEventType type = event.event_type();
  for (const auto& [id, hook] : *guard) {
    if (hook.event_type != type) continue;
    // A hook without a matcher takes every event of its type. Matchers run under the read lock, so
    // they must not register or unregister hooks.
    if (hook.matcher && !hook.matcher->matches(event)) continue;
    out.push_back(hook);
  }
  // Lower numbers run first, and equal priorities keep the map's order: 10, 1, 10 becomes 1, 10,
  // 10.
  std::stable_sort(out.begin(), out.end(),
                   [](const Hook& a, const Hook& b) { return a.config.priority < b.config.priority; });
  return out;
}

// Looks at neither matchers nor handlers, so true means a hook may run, not that one will.
bool HookEngine::listens_for(HookEventType type) const {
  auto guard = platform::read_or_recover(hooks_);
  for (const auto& [id, hook] : *guard)
    if (hook.event_type == type) return true;
  return false;
}

HookResult HookEngine::response_to_result(HookResponse response) {
  switch (response.action) {
    case HookAction::Continue: return HookResult::Continue{std::move(response.modified)};
    case HookAction::Block: return HookResult::Block{response.reason.value_or("Blocked")};
    case HookAction::Retry: return HookResult::Retry{response.retry_delay_ms.value_or(1000)};
    case HookAction::Skip: return HookResult::Skip{};
  }
  return HookResult::Continue{};
}

std::string HookEngine::debug() const {
  std::size_t hooks = platform::read_or_recover(hooks_)->size();
  std::size_t handlers = platform::read_or_recover(handlers_)->size();
  return "HookEngine { hooks_count: " + std::to_string(hooks) + ", handlers_count: " + std::to_string(handlers) +
         ", has_event_channel: " + (event_tx_ ? "true" : "false") + " }";
}

// Taken by value so that the event lives in the coroutine's frame across each wait.
platform::Async<HookResult> HookEngine::fire(HookEvent event) {
  std::vector<Hook> hooks = matching_hooks(event);
  std::optional<Value> last_modified;
  for (const Hook& hook : hooks) {
    std::shared_ptr<HookHandler> handler;
    {
      // The block ends the lock before any handler runs; the shared pointer keeps the handler
      // alive if it is unregistered meanwhile.
      auto guard = platform::read_or_recover(handlers_);
      auto it = guard->find(hook.id);
      if (it != guard->end()) handler = it->second;
    }
    if (!handler) continue;

    // A detached hook's answer is dropped, so it can neither block nor modify.
    if (hook.config.async_execution) {
      platform::spawn_detached([handler, ev = event]() { (void)handler->handle(ev); });
      continue;
    }

    HookResult result = response_to_result(co_await call_with_timeout(std::move(handler), event, hook.config.timeout_ms));
    switch (result.action()) {
      case HookAction::Continue:
        // The last value given wins, and a Continue without one keeps the earlier value. Each
        // handler still sees the original event, not the modified value.
        if (auto& modified = std::get<HookResult::Continue>(result.value).modified)
          last_modified = std::move(modified);
        break;
      case HookAction::Block:
      case HookAction::Retry:
        co_return result;
      // Ends the run and also drops modifications from earlier hooks.
      case HookAction::Skip:
        co_return HookResult::Continue{};
    }
  }
  co_return HookResult::Continue{std::move(last_modified)};
}

}  // namespace zuv::hooks
