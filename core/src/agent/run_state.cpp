/*
 * Holds a run's events and delivers them to its listener when the run waits, and starts reporting
 * hooks in the background. Events pile up through RunState::send; awaiting a HandOn first sends
 * what fits, and wait_for_room then picks between channel room, a closed receiver and the blocking
 * pool. The held vector and from_ carry the progress between those steps.
 */
#include "agent/run_state.hpp"
#include "hooks/hooks.hpp"
#include "platform/event_loop.hpp"
#include "platform/runtime.hpp"

namespace zuv::agent {

namespace {

void fire_detached(std::shared_ptr<hooks::HookExecutor> executor, hooks::HookEvent event) {
  // The lambda captures nothing on purpose: parameters live in the coroutine's frame, while
  // captures would die with the lambda when fire_detached returns, before the task ends.
  auto fire = [](std::shared_ptr<hooks::HookExecutor> executor, hooks::HookEvent event) -> platform::Async<void> {
    // Whatever the hook answers is dropped.
    (void)co_await executor->fire(std::move(event));
  };
  platform::spawn(fire(std::move(executor), std::move(event))).detach();
}

// Higher bits are dropped: 4294967301 gives 5, and 3000000000 gives -1294967296.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage) {
  hooks::TokenUsageInfo info;
  info.prompt_tokens = low32(usage.prompt_tokens);
  info.completion_tokens = low32(usage.completion_tokens);
  info.total_tokens = low32(usage.total_tokens);
  return info;
}

hooks::HookExecutor* listening_hooks(const AgentConfig& config, hooks::HookEventType type) {
  hooks::HookExecutor* executor = config.hook_executor.get();
  return executor && executor->listens_for(type) ? executor : nullptr;
}

// The reference members borrow from the loop, which must outlive the run and have a client, as the
// pointer is dereferenced unchecked. config reads parts, so parts must stay declared first.
RunState::RunState(const AgentLoop& loop, std::optional<std::string> session_id, OptEventSender event_tx,
                   platform::CancellationToken cancel)
    : parts(loop.parts()),
      config(*parts.config),
      llm(*loop.llm_client()),
      tools(loop.tools()),
      events_watched(loop.events_watched()),
      session_id(std::move(session_id)),
      event_tx(std::move(event_tx)),
      cancel(std::move(cancel)) {}

const std::string& RunState::session_text() const {
  static const std::string none;
  return session_id ? *session_id : none;
}

void RunState::send(AgentEvent event) {
  if (event_tx) held_.push_back(std::move(event));
}

bool HandOn::await_ready() {
  if (held_.empty()) return true;
  hand_on();
  return held_.empty();
}

std::size_t HandOn::hand_on() {
  const std::size_t sent = tx_->try_send_all(held_, from_);
  // Sent events stay in the vector until the last one goes: with 5 held and 3 sent, from_ becomes
  // 3 and the next call starts there.
  from_ = held_.empty() ? 0 : from_ + sent;
  return sent;
}

bool HandOn::await_suspend(std::coroutine_handle<> h) {
  // Both must be set before wait_for_room, whose later callbacks resume the coroutine through
  // them.
  loop_ = &platform::EventLoop::running();
  handle_ = h;
  return wait_for_room();
}

bool HandOn::wait_for_room() {
  const platform::Sender<AgentEvent>& tx = *tx_;
  for (;;) {
    if (held_.empty()) return false;
    platform::Room room = tx.when_room(*this);
    if (room == platform::Room::Later) return true;
    // When nothing went despite the room, control falls to the closed test instead of spinning.
    if (room == platform::Room::Now && hand_on() > 0) continue;
    if (tx.is_closed()) {  // the receiver is gone: so are the events
      held_.clear();
      from_ = 0;
      return false;
    }
    // Neither room nor a way to be told of it: the rest waits for room on
    // the blocking pool.
    platform::Runtime::get().execute([this] {
      std::vector<AgentEvent>& rest = held_;
      // send_all gets the whole vector, so events already handed on must go first or they would
      // arrive twice.
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(from_));
      tx_->send_all(rest);
      rest.clear();
      // Posted last: once resumed, the coroutine may destroy this object.
      loop_->post(handle_);
    });
    return true;
  }
}

platform::Async<void> hand_on(const EventSender& tx, std::vector<AgentEvent> events) {
  // HandOn keeps a reference, so the sender needs a local that lasts across the wait.
  const OptEventSender to(tx);
  co_await HandOn(to, events);
}

void HandOn::on_ready() noexcept {
  loop_->post_job([this] {
    if (!wait_for_room()) loop_->post(handle_);
  });
}

void fire_post_tool_use(const AgentConfig& config, const std::string& session_id, const std::string& tool_name,
                        const Value& args, const std::string& output, bool success, std::uint64_t duration_ms) {
  if (!listening_hooks(config, hooks::HookEventType::PostToolUse)) return;
  hooks::PostToolUseEvent ev;
  ev.session_id = session_id;
  ev.tool = tool_name;
  ev.args = args;
  ev.result.success = success;
  ev.result.output = output;
  // Derived from success alone: a tool that exited with 127 is reported as 1.
  ev.result.exit_code = success ? 0 : 1;
  ev.result.duration_ms = duration_ms;
  fire_detached(config.hook_executor, hooks::HookEvent(std::move(ev)));
}

void fire_post_response(const AgentConfig& config, const std::string& session_id, const std::string& response_text,
                        std::uint64_t tool_calls_count, const llm::TokenUsage& usage, std::uint64_t duration_ms) {
  if (!listening_hooks(config, hooks::HookEventType::PostResponse)) return;
  hooks::PostResponseEvent ev;
  ev.session_id = session_id;
  ev.response_text = response_text;
  ev.tool_calls_count = tool_calls_count;
  ev.usage = usage_info(usage);
  ev.duration_ms = duration_ms;
  fire_detached(config.hook_executor, hooks::HookEvent(std::move(ev)));
}

void fire_on_error(const AgentConfig& config, const std::string& session_id, hooks::ErrorType error_type,
                   const std::string& error_message, Value context) {
  if (!listening_hooks(config, hooks::HookEventType::OnError)) return;
  hooks::OnErrorEvent ev;
  ev.session_id = session_id;
  ev.error_type = error_type;
  ev.error_message = error_message;
  ev.context = std::move(context);
  fire_detached(config.hook_executor, hooks::HookEvent(std::move(ev)));
}

}  // namespace zuv::agent
