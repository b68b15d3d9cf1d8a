// Streaming a prompt: a started run whose events are handed out; slash
// commands and "/btw" answered on a channel of their own; attachment streams;
// cancellation.
#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/log.hpp"
#include "session/session.hpp"
#include "session/internal/session_internal.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

namespace {

// Used for runs and command replies alike; a command sends two events at most.
constexpr std::size_t kStreamCapacity = 256;

// Closes a reply that no agent run produced. A side question's real usage travels in its
// `BtwAnswer` event instead.
agent::events::AgentEnd zero_usage_end(std::string text) {
  agent::events::AgentEnd end;
  end.text = std::move(text);
  return end;  // usage all zero, cache counts and meta absent
}

// A side question's answer on its own channel, awaited on the workers.
platform::Async<void> side_answer(llm::History messages, std::shared_ptr<llm::LlmClient> client, std::string question,
                                  platform::Sender<agent::AgentEvent> tx) {
  const std::optional<std::string> system{std::string(BTW_SYSTEM_PROMPT)};
  // An empty list: the side question is put to the model without tools.
  const llm::ToolList no_tools;
  llm::LlmResponse response;
  std::optional<std::string> failure;
  try {
    response = co_await client->complete(messages, system, no_tools);
  } catch (const std::exception& e) {
    failure = fmt::format("btw failed: {}", error_message(e));
  }
  // A failure ends the stream with the error alone; no `AgentEnd` follows it.
  if (failure) {
    tx.send(agent::events::Error{std::move(*failure)});
    co_return;
  }
  // The text goes out twice, in the answer and in the end event, hence a copy first and a move
  // last.
  std::string answer = response.text();
  tx.send(agent::events::BtwAnswer{std::move(question), answer, response.usage});
  tx.send(zero_usage_end(std::move(answer)));
}

}  // namespace

// Takes the session as a `shared_ptr` because the spawned task may outlast the caller's own
// reference. `compaction_text` turns a failure into text, so the stream still closes with a delta
// and an end event.
platform::Async<void> AgentSession::stream_compaction(std::shared_ptr<AgentSession> self, std::string text,
                                                      platform::Sender<agent::AgentEvent> tx) {
  text = co_await self->compaction_text(std::move(text));
  tx.send(agent::events::TextDelta{text});
  tx.send(zero_usage_end(std::move(text)));
}

EventStream AgentSession::start_stream(SessionRunRequest request) {
  auto [caller_tx, caller_rx] = platform::channel<agent::AgentEvent>(kStreamCapacity);
  RunHandle run = runs_.start(build_agent_loop(), std::move(request), std::move(caller_tx));
  // A streamed run reports its failure through its events only.
  return EventStream{std::move(caller_rx), std::move(run.done)};
}

// A command is carried out before this returns, except for side questions and compactions, whose
// work goes on in the spawned task. A command that gives no output falls through and is streamed
// as an ordinary prompt.
EventStream AgentSession::stream(const std::string& prompt, const std::optional<std::vector<llm::Message>>& history,
                                 bool driven) {
  ensure_cron_started();

  if (commands::CommandRegistry::is_command(prompt)) {
    if (auto out = dispatch_command(prompt)) {
      using Kind = commands::CommandAction::Kind;
      auto [tx, rx] = platform::channel<agent::AgentEvent>(kStreamCapacity);
      if (out->action && out->action->kind == Kind::BtwQuery) {
        // `this->` is needed since the parameter hides the method. The question is added to this
        // copy only, so it does not enter the session's history.
        std::vector<llm::Message> messages = this->history();
        messages.push_back(llm::Message::user(out->action->argument));
        auto task = platform::spawn(side_answer(std::move(messages), llm_client(), out->action->argument, std::move(tx)));
        return EventStream{std::move(rx), std::move(task)};
      }
      if (out->action && out->action->kind == Kind::Compact) {
        auto task = platform::spawn(stream_compaction(shared_from_this(), std::move(out->text), std::move(tx)));
        return EventStream{std::move(rx), std::move(task)};
      }
      // Done here and not in the task, so the history is replaced before the caller holds the
      // stream.
      if (out->action && out->action->kind == Kind::ClearHistory) replace_history({});
      auto task = platform::spawn([text = std::move(out->text), tx = std::move(tx)]() mutable {
        tx.send(agent::events::TextDelta{text});
        tx.send(zero_usage_end(std::move(text)));
      });
      return EventStream{std::move(rx), std::move(task)};
    }
  }

  // Thrown to the caller directly, before any channel or run exists; later failures of the run
  // arrive as events.
  refuse_unsendable(prompt, {}, history);
  return start_stream(SessionRunRequest{.prompt = prompt, .history = history, .driven = driven});
}

// As with `send_with_attachments`, the prompt is not looked up as a slash command.
EventStream AgentSession::stream_with_attachments(const std::string& prompt,
                                                  const std::vector<llm::Attachment>& attachments,
                                                  const std::optional<std::vector<llm::Message>>& history,
                                                  bool driven) {
  refuse_unsendable(prompt, attachments, history);
  return start_stream(
      SessionRunRequest{.prompt = prompt, .attachments = attachments, .history = history, .driven = driven});
}

// Returns whether there was a run to cancel. A side question's task is spawned by `stream()`
// without going through `runs_`, so it is not reached from here.
bool AgentSession::cancel() {
  if (!runs_.cancel()) {
    log::debug(kLogTarget, "No ongoing operation to cancel", {{"session_id", session_id_}});
    return false;
  }
  log::info(kLogTarget, "Cancelled ongoing operation", {{"session_id", session_id_}});
  return true;
}

}  // namespace zuv::session
