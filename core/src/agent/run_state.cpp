#include "agent/run_state.hpp"
#include "hooks/hooks.hpp"
#include "platform/event_loop.hpp"
#include "platform/runtime.hpp"

namespace zuv::agent {

namespace {

void fire_detached(std::shared_ptr<hooks::HookExecutor> executor, hooks::HookEvent event) {
  auto fire = [](std::shared_ptr<hooks::HookExecutor> executor, hooks::HookEvent event) -> platform::Async<void> {
    // Whatever the hook answers is dropped.
    (void)co_await executor->fire(std::move(event));
  };
  platform::spawn(fire(std::move(executor), std::move(event))).detach();
}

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

WaitScope::WaitScope(RunState& run) {
  if (run.held_.empty()) return;
  run.event_tx->send_all(run.held_);
  run.held_.clear();
}

bool HandOn::await_ready() {
  std::vector<AgentEvent>& held = run_.held_;
  if (held.empty()) return true;
  if (!platform::detail::on_worker_thread()) {
    const WaitScope wait(run_);
    return true;
  }
  const std::size_t sent = run_.event_tx->try_send_all(held);
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
  return held.empty();
}

void HandOn::await_suspend(std::coroutine_handle<> h) {
  platform::EventLoop* loop = &platform::EventLoop::running();
  platform::Runtime::get().execute([this, loop, h] {
    { const WaitScope wait(run_); }
    loop->post(h);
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
