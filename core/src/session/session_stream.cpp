// Streaming a prompt: the runner, forwarder and finalizer tasks behind two
// bounded channels; slash commands and "/btw" answered on a channel of their
// own; attachment streams; cancellation.
#include <functional>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

namespace detail {
std::vector<std::string> forward_events(platform::Receiver<agent::AgentEvent> rx, SharedActiveTools active_tools,
                                        std::optional<platform::Sender<agent::AgentEvent>> out);
void remove_entries(const SharedActiveTools& active_tools, const std::vector<std::string>& ids);
}  // namespace detail

namespace {

constexpr std::size_t kStreamCapacity = 256;

agent::events::AgentEnd zero_usage_end(std::string text) {
  agent::events::AgentEnd end;
  end.text = std::move(text);
  return end;  // usage all zero, cache counts and meta absent
}

// The tasks of one streamed run, all three ending with it. The finalizer
// waits for the runner, then the forwarder, then takes the run's token (when
// it is still the recorded one) and the run's own tools in flight out of the
// session's holders.
EventStream start_run(agent::AgentLoop loop, std::function<void(agent::AgentLoop&, agent::OptEventSender)> run,
                      SharedActiveTools active_tools, std::shared_ptr<CancelSlot> slot,
                      std::optional<platform::CancellationToken> token) {
  auto [caller_tx, caller_rx] = platform::channel<agent::AgentEvent>(kStreamCapacity);
  auto [run_tx, run_rx] = platform::channel<agent::AgentEvent>(kStreamCapacity);

  auto forwarder = platform::spawn(
      [rx = std::move(run_rx), tools = active_tools, out = std::move(caller_tx)]() mutable {
        return detail::forward_events(std::move(rx), tools, std::optional(std::move(out)));
      });
  auto runner = platform::spawn([loop = std::move(loop), run = std::move(run), tx = std::move(run_tx)]() mutable {
    try {
      run(loop, std::optional(std::move(tx)));
    } catch (...) {
      // A streamed run reports its failure through its events only.
    }
  });
  auto finalizer = platform::spawn([runner = std::move(runner), forwarder = std::move(forwarder),
                                    tools = std::move(active_tools), slot = std::move(slot),
                                    token = std::move(token)]() mutable {
    runner.wait();
    std::vector<std::string> started;
    try {
      started = forwarder.join();
    } catch (...) {
    }
    if (slot && token) {
      std::lock_guard lk(slot->mu);
      if (slot->token && slot->token->same_as(*token)) slot->token.reset();
    }
    detail::remove_entries(tools, started);
  });
  return EventStream{std::move(caller_rx), std::move(finalizer)};
}

}  // namespace

EventStream AgentSession::stream(const std::string& prompt, const std::optional<std::vector<llm::Message>>& history) {
  ensure_cron_started();

  if (commands::CommandRegistry::is_command(prompt)) {
    if (auto out = dispatch_command(prompt)) {
      using Kind = commands::CommandAction::Kind;
      auto [tx, rx] = platform::channel<agent::AgentEvent>(kStreamCapacity);
      if (out->action && out->action->kind == Kind::BtwQuery) {
        std::vector<llm::Message> messages = this->history();
        auto task = platform::spawn([messages = std::move(messages), client = llm_client(),
                                     question = out->action->argument, tx = std::move(tx)]() mutable {
          messages.push_back(llm::Message::user(question));
          llm::LlmResponse response;
          try {
            response = client->complete(messages, std::string(BTW_SYSTEM_PROMPT), {});
          } catch (const std::exception& e) {
            tx.send(agent::events::Error{fmt::format("btw failed: {}", detail::error_message(e))});
            return;
          }
          std::string answer = response.text();
          tx.send(agent::events::BtwAnswer{question, answer, response.usage});
          tx.send(zero_usage_end(std::move(answer)));
        });
        return EventStream{std::move(rx), std::move(task)};
      }
      if (out->action && out->action->kind == Kind::ClearHistory) platform::write_or_recover(history_)->clear();
      auto task = platform::spawn([text = std::move(out->text), tx = std::move(tx)]() mutable {
        tx.send(agent::events::TextDelta{text});
        tx.send(zero_usage_end(std::move(text)));
      });
      return EventStream{std::move(rx), std::move(task)};
    }
  }

  agent::AgentLoop loop = build_agent_loop();
  std::vector<llm::Message> conversation = history ? *history : this->history();
  platform::CancellationToken token;
  record_token(token);
  auto run = [conversation = std::move(conversation), prompt, id = f_.session_id, token](
                 agent::AgentLoop& l, agent::OptEventSender tx) {
    l.execute_with_session(conversation, prompt, id, std::move(tx), token);
  };
  return start_run(std::move(loop), std::move(run), active_tools_, cancel_slot_, token);
}

EventStream AgentSession::stream_with_attachments(const std::string& prompt,
                                                  const std::vector<llm::Attachment>& attachments,
                                                  const std::optional<std::vector<llm::Message>>& history) {
  std::vector<llm::Message> conversation = history ? *history : this->history();
  conversation.push_back(llm::Message::user_with_attachments(prompt, attachments));
  agent::AgentLoop loop = build_agent_loop();
  auto run = [conversation = std::move(conversation)](agent::AgentLoop& l, agent::OptEventSender tx) mutable {
    l.execute_from_messages(std::move(conversation), std::nullopt, std::move(tx));
  };
  return start_run(std::move(loop), std::move(run), active_tools_, nullptr, std::nullopt);
}

bool AgentSession::cancel() {
  std::optional<platform::CancellationToken> token;
  {
    std::lock_guard lk(cancel_slot_->mu);
    token = cancel_slot_->token;
  }
  if (!token) {
    log::debug(kLogTarget, "No ongoing operation to cancel", {{"session_id", f_.session_id}});
    return false;
  }
  token->cancel();
  log::info(kLogTarget, "Cancelled ongoing operation", {{"session_id", f_.session_id}});
  return true;
}

void AgentSession::clear_runtime_tracking() { platform::write_or_recover(*active_tools_)->clear(); }

}  // namespace zuv::session
