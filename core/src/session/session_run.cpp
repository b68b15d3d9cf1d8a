// One way into a run for every entry point: the loop built from the session,
// the run's own token, the handling of its events (the tools in flight kept,
// events handed out) on the thread that sends them, the write-back of the
// conversation, and the clean-up at the end.
#include <fmt/format.h>

#include <mutex>

#include "error.hpp"
#include "platform/log.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"

namespace zuv::session {

namespace {

// What a run's events do, on the thread that sends each one: they update the
// tools in flight, the ids of the calls the run started are kept so that the
// run can take exactly its own entries out at its end, and they go on to
// `out` while that receiver listens.
class RunEvents {
 public:
  RunEvents(SharedActiveTools active_tools, std::optional<platform::Sender<agent::AgentEvent>> out)
      : active_tools_(std::move(active_tools)), out_(std::move(out)) {}

  void take(agent::AgentEvent&& event, const platform::CancellationToken* token) {
    std::lock_guard lk(mu_);
    AgentSession::apply_runtime_event(active_tools_, event);
    if (auto* s = event.get<agent::events::ToolStart>()) started_.push_back(s->id);
    // A send given up on the sender's token loses that event only; a receiver
    // that is gone ends the handing out.
    if (out_ && !out_->send(std::move(event), token) && out_->is_closed()) out_.reset();
  }

  // A batch of events, handed on to `out` at once.
  void take_all(std::vector<agent::AgentEvent>& events, const platform::CancellationToken* token) {
    std::lock_guard lk(mu_);
    for (const auto& event : events) {
      AgentSession::apply_runtime_event(active_tools_, event);
      if (auto* s = event.get<agent::events::ToolStart>()) started_.push_back(s->id);
    }
    if (out_ && out_->send_all(events, token) < events.size() && out_->is_closed()) out_.reset();
  }

  // Once the run is over: lets go of the receiver and gives the calls started.
  std::vector<std::string> finish() {
    std::lock_guard lk(mu_);
    out_.reset();
    return std::move(started_);
  }

 private:
  std::mutex mu_;
  SharedActiveTools active_tools_;
  std::vector<std::string> started_;
  std::optional<platform::Sender<agent::AgentEvent>> out_;
};

void remove_entries(const SharedActiveTools& active_tools, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto guard = platform::write_or_recover(*active_tools);
  for (const auto& id : ids) guard->erase(id);
}

}  // namespace

agent::AgentResult RunHandle::join() {
  done.join();
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->result);
}

RunHandle AgentSession::start_run(RunRequest request, std::optional<platform::Sender<agent::AgentEvent>> out) {
  agent::AgentLoop loop = build_agent_loop();
  // A run that does not write back sees the history as it is now; one that
  // does reads it once it holds the write-back lock.
  if (!request.history && !request.write_back) request.history = history();

  platform::CancellationToken token;
  // A write-back run records its token once it holds the lock, so that a
  // cancel() meanwhile still reaches the run that is going.
  if (!request.write_back) record_token(token);

  auto events = std::make_shared<RunEvents>(active_tools_, std::move(out));
  auto run_tx = platform::direct_sender<agent::AgentEvent>(
      [events](agent::AgentEvent&& event, const platform::CancellationToken* token) {
        events->take(std::move(event), token);
      },
      [events](std::vector<agent::AgentEvent>& batch, const platform::CancellationToken* token) {
        events->take_all(batch, token);
      });

  // Only a write-back run touches the session itself, and its caller joins it
  // while holding the session; other runs keep no handle of the session, so a
  // dropped session is freed while they finish.
  AgentSession* self = request.write_back ? this : nullptr;
  auto runner = platform::spawn([loop = std::move(loop), request = std::move(request), tx = std::move(run_tx),
                                 token, self, session_id = f_.session_id]() mutable -> agent::AgentResult {
    std::unique_lock<std::mutex> serial;
    // Runs that continue the session history wait for one another, so that
    // no write-back replaces the exchange of a run that finished just before.
    if (self && !request.history) serial = std::unique_lock(self->write_back_mu_);
    if (self) self->record_token(token);
    std::vector<llm::Message> start = request.history ? std::move(*request.history) : self->history();
    agent::OptEventSender events(std::move(tx));
    agent::AgentResult result;
    if (request.attachments.empty()) {
      result = loop.execute_with_session(std::move(start), request.prompt, session_id, std::move(events), token);
    } else {
      start.push_back(llm::Message::user_with_attachments(request.prompt, request.attachments));
      result = loop.execute_from_messages(std::move(start), std::nullopt, std::move(events), token);
    }
    if (self) self->write_back(result.messages);
    return result;
  });

  auto outcome = std::make_shared<RunOutcome>();
  auto done = platform::spawn([runner = std::move(runner), events = std::move(events), outcome,
                               tools = active_tools_, slot = cancel_slot_, token]() mutable {
    try {
      outcome->result = runner.join();
    } catch (...) {
      outcome->error = std::current_exception();
    }
    // Every sender of the run's events is gone with the run.
    std::vector<std::string> started = events->finish();
    {
      std::lock_guard lk(slot->mu);
      if (slot->token && slot->token->same_as(token)) slot->token.reset();
    }
    remove_entries(tools, started);
  });
  return RunHandle{std::move(done), std::move(outcome)};
}

}  // namespace zuv::session
