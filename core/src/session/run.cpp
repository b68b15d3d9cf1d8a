// One way into a run for every entry point: the loop handed in by the
// session, the run's own token, the handling of its events (the tools in
// flight kept, events handed out) on the thread that sends them, the
// write-back of the conversation, and the clean-up at the end. Every run is a
// coroutine: a streamed one on the runtime's workers or run by the threads
// that wait for its events, one nobody listens to awaited by its caller (on
// the caller's own loop when it blocks for it).
#include <fmt/format.h>

#include <mutex>

#include "base/base.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "session/run.hpp"
#include "session/internal/session_internal.hpp"
#include "platform/thread_exit.hpp"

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
    note(event);
    // A send given up on the sender's token loses that event only; a receiver
    // that is gone ends the handing out.
    if (out_ && !out_->send(std::move(event), token) && out_->is_closed()) out_.reset();
  }

  // Without waiting: false when `out` has no room now, or when another send
  // to it is under way (and may be waiting for room).
  // An event that finds no room stays as it was, not taken. Only this
  // holder sends to `out`, so room found under the lock stays there.
  bool try_take(agent::AgentEvent& event) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock() || (out_ && out_->full())) return false;
    note(event);
    if (out_ && out_->try_send_keeping(event) == platform::Sender<agent::AgentEvent>::TrySend::Closed) out_.reset();
    return true;
  }

  // As many events from events[from...] on as `out` has room for now, in
  // one hand-off, as Sender::try_send_all hands them on; none while another
  // send to it is under way. Only this holder sends to `out`, so room found
  // under the lock stays.
  std::size_t try_take_all(std::vector<agent::AgentEvent>& events, std::size_t from) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return 0;
    if (out_ && out_->is_closed()) out_.reset();
    const std::size_t n = out_ ? std::min(out_->room(), events.size() - from) : events.size() - from;
    for (std::size_t i = from; i < from + n; ++i) note(events[i]);
    if (out_) return out_->try_send_all(events, from, n);
    events.clear();
    return n;
  }

  // Tells `hook` once `out` has room (Sender::when_room).
  platform::Room when_room(platform::ChannelHook& hook) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return platform::Room::Unknown;
    return out_ ? out_->when_room(hook) : platform::Room::Now;
  }

  // A batch of events, handed on to `out` at once.
  void take_all(std::vector<agent::AgentEvent>& events, const platform::CancellationToken* token) {
    std::lock_guard lk(mu_);
    for (const auto& event : events) note(event);
    if (out_ && out_->send_all(events, token) < events.size() && out_->is_closed()) out_.reset();
  }

  // Whether an "error" event was handed out since the run's last step began
  // (since its start outside a plan): a failure of the run is told by then.
  bool failure_told() {
    std::lock_guard lk(mu_);
    return failure_told_;
  }

  // Once the run is over: lets go of the receiver and gives the calls started.
  std::vector<std::string> finish() {
    std::lock_guard lk(mu_);
    out_.reset();
    return std::move(started_);
  }

 private:
  // Under mu_: the tools in flight and the calls this run started.
  void note(const agent::AgentEvent& event) {
    apply_runtime_event(active_tools_, event);
    if (auto* s = event.get<agent::events::ToolStart>()) started_.push_back(s->id);
    if (event.get<agent::events::Error>()) failure_told_ = true;
    else if (event.get<agent::events::StepStart>()) failure_told_ = false;
  }

  std::mutex mu_;
  SharedActiveTools active_tools_;
  std::vector<std::string> started_;
  bool failure_told_ = false;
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

// The token of the latest run; shared with the runs, which may outlive the owner.
struct SessionRuns::TokenSlot {
  std::mutex mu;
  std::optional<platform::CancellationToken> token;

  void record(const platform::CancellationToken& t) {
    std::lock_guard lk(mu);
    token = t;  // a replaced token is dropped, never cancelled
  }
  void release(const platform::CancellationToken& t) {
    std::lock_guard lk(mu);
    if (token && token->same_as(t)) token.reset();
  }
};

// One run made ready on the thread that asks for it: what the loop needs
// (`work`, let go of as soon as the loop returns) and what the clean-up needs.
struct SessionRuns::Prepared {
  struct Work {
    agent::AgentLoop loop;
    SessionRunRequest request;
    agent::EventSender tx;
    // Only a write-back run touches its owner, and its caller waits for it
    // while holding the session; other runs keep no handle of the owner.
    SessionRuns* write_back_to;
    std::string session_id;
  };
  std::optional<Work> work;
  platform::CancellationToken token;
  std::shared_ptr<RunEvents> events;
  // To the same events as the run's own sender, for its failure when the run
  // did not tell it; absent for a run nobody listens to.
  agent::OptEventSender failure_tx;
  SharedActiveTools tools;
  std::shared_ptr<TokenSlot> slot;

  // The run, awaited: on a worker it holds no thread while it waits, for the
  // model or for the write-back run before it.
  platform::Async<agent::AgentResult> execute() {
    Work& w = *work;
    SessionRuns* owner = w.write_back_to;
    SessionRunRequest& request = w.request;
    TurnGate::Hold serial;
    // Runs that continue the session history wait for one another, so that
    // no write-back replaces the exchange of a run that finished just before.
    if (owner && !request.history) serial = co_await owner->write_back_gate_.enter();
    if (owner) slot->record(token);
    llm::History start = request.history ? std::move(*request.history) : *owner->history();
    agent::OptEventSender events(std::move(w.tx));
    // A named request: the compiler mishandles a braced temporary in a co_await.
    agent::RunRequest agent_run{.event_tx = std::move(events), .cancel = token};
    if (request.attachments.empty()) {
      agent_run.prompt = std::move(request.prompt);
      agent_run.session_id = w.session_id;
    } else {
      start.push_back(llm::Message::user_with_attachments(request.prompt, request.attachments));
      agent_run.scope = agent::RunScope::FromHistory;
    }
    agent_run.history = std::move(start);
    agent::AgentResult result = co_await w.loop.run(std::move(agent_run));
    // Shares the messages with the result. Only an auto-save writes a file.
    if (owner && owner->auto_save_) co_await platform::on_blocking_pool([&] { owner->write_back(result.messages); });
    else if (owner) owner->write_back(result.messages);
    co_return result;
  }

  // The whole run: the loop, then (with the loop and every sender of the
  // run's events gone) the clean-up of the receiver, the token and the tools
  // in flight. Never throws; `outcome` gets the end.
  platform::Async<void> carry_out(RunOutcome& outcome) {
    try {
      outcome.result = co_await execute();
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      outcome.error = std::current_exception();
    }
    if (outcome.error) co_await tell_failure(outcome.error);
    try {
      work.reset();
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      // The run's own outcome is kept; a failing destructor must not replace it.
    }
    std::vector<std::string> started = events->finish();
    slot->release(token);
    remove_entries(tools, started);
  }

  // A listened-to run that failed ends with an "error" event carrying the
  // failure's text, once: the turn cycle sends its own (a plan's step too),
  // so this one comes where the run failed outside a turn (the intent
  // classifier, goal extraction, plan creation). A run that was cancelled
  // ends without one.
  platform::Async<void> tell_failure(const std::exception_ptr& error) {
    if (!failure_tx || token.is_cancelled() || events->failure_told()) co_return;
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      if (e.is_cancelled()) co_return;
      text = error_text(e);
    } catch (const std::exception& e) {
      text = error_text(e);
    } catch (...) {
      text = "unknown error";
    }
    std::vector<agent::AgentEvent> last;
    last.emplace_back(agent::events::Error{std::move(text)});
    co_await agent::hand_on(*failure_tx, std::move(last));
  }
};

SessionRuns::SessionRuns(std::string session_id, AutoSave auto_save)
    : session_id_(std::move(session_id)),
      auto_save_(std::move(auto_save)),
      slot_(std::make_shared<TokenSlot>()),
      active_tools_(std::make_shared<platform::RwLock<ActiveToolMap>>()) {}

SessionRuns::~SessionRuns() = default;

SharedHistory SessionRuns::history() const { return *platform::read_or_recover(history_); }

void SessionRuns::replace_history(llm::History messages) {
  auto next = std::make_shared<const llm::History>(std::move(messages).sealed());
  SharedHistory old = std::exchange(*platform::write_or_recover(history_), std::move(next));
  // `old` is freed here, outside the lock, unless a reader or the saver still holds it.
}

void SessionRuns::write_back(llm::History messages) {
  auto next = std::make_shared<const llm::History>(std::move(messages).sealed());
  SharedHistory old = std::exchange(*platform::write_or_recover(history_), next);
  // The run returns once its state is on disk; a failure is only logged.
  if (auto_save_) auto_save_(*next);
}

platform::Async<TurnGate::Hold> SessionRuns::hold_write_back() { return write_back_gate_.enter(); }

bool SessionRuns::has_token() const {
  std::lock_guard lk(slot_->mu);
  return slot_->token.has_value();
}

bool SessionRuns::cancel() {
  std::optional<platform::CancellationToken> token;
  {
    std::lock_guard lk(slot_->mu);
    token = slot_->token;
  }
  if (!token) return false;
  token->cancel();
  return true;
}

std::unique_ptr<SessionRuns::Prepared> SessionRuns::prepare(agent::AgentLoop loop, SessionRunRequest request,
                                                            std::optional<platform::Sender<agent::AgentEvent>> out) {
  if (!out) loop.with_unwatched_events();  // the run's events only keep the tools in flight
  // A run that does not write back sees the history as it is now; one that
  // does reads it once it holds the write-back lock.
  if (!request.history && !request.write_back) request.history = *history();

  platform::CancellationToken token;
  // A write-back run records its token once it holds the lock.
  if (!request.write_back) slot_->record(token);

  const bool events_out = out.has_value();
  auto events = std::make_shared<RunEvents>(active_tools_, std::move(out));
  auto run_tx = platform::direct_sender<agent::AgentEvent>({
      [events](agent::AgentEvent&& event, const platform::CancellationToken* token) {
        events->take(std::move(event), token);
      },
      [events](std::vector<agent::AgentEvent>& batch, const platform::CancellationToken* token) {
        events->take_all(batch, token);
      },
      [events](agent::AgentEvent&& event) { return events->try_take(event); },
      [events](std::vector<agent::AgentEvent>& batch, std::size_t from) { return events->try_take_all(batch, from); },
      [events](platform::ChannelHook& hook) { return events->when_room(hook); },
  });

  SessionRuns* write_back_to = request.write_back ? this : nullptr;
  auto prepared = std::make_unique<Prepared>();
  if (events_out) prepared->failure_tx = run_tx;
  prepared->work.emplace(
      Prepared::Work{std::move(loop), std::move(request), std::move(run_tx), write_back_to, session_id_});
  prepared->token = std::move(token);
  prepared->events = std::move(events);
  prepared->tools = active_tools_;
  prepared->slot = slot_;
  return prepared;
}

RunHandle SessionRuns::start(agent::AgentLoop loop, SessionRunRequest request,
                             platform::Sender<agent::AgentEvent> out) {
  request.write_back = false;
  auto outcome = std::make_shared<RunOutcome>();
  auto carried = [](std::unique_ptr<Prepared> prepared, std::shared_ptr<RunOutcome> outcome) -> platform::Async<void> {
    co_await prepared->carry_out(*outcome);
  };
  const bool driven = request.driven;
  auto work = carried(prepare(std::move(loop), std::move(request), std::move(out)), outcome);
  auto done = driven ? platform::spawn_driven(std::move(work)) : platform::spawn(std::move(work));
  return RunHandle{std::move(done), std::move(outcome)};
}

platform::Async<agent::AgentResult> SessionRuns::run(agent::AgentLoop loop, SessionRunRequest request) {
  auto prepared = prepare(std::move(loop), std::move(request), std::nullopt);
  RunOutcome outcome;
  co_await prepared->carry_out(outcome);
  prepared.reset();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.result);
}

void apply_runtime_event(const SharedActiveTools& active_tools, const agent::AgentEvent& event) {
  namespace ev = agent::events;
  const std::string* remove = nullptr;
  if (auto* s = event.get<ev::ToolStart>()) {
    auto guard = platform::write_or_recover(*active_tools);
    (*guard)[s->id] = ActiveTool{s->name, detail::now_ms()};
    return;
  }
  if (auto* e = event.get<ev::ToolEnd>()) remove = &e->id;
  else if (auto* e = event.get<ev::ConfirmationRequired>()) remove = &e->tool_id;
  else if (auto* e = event.get<ev::ConfirmationReceived>()) remove = &e->tool_id;
  else if (auto* e = event.get<ev::ConfirmationTimeout>()) remove = &e->tool_id;
  else if (auto* e = event.get<ev::PermissionDenied>()) remove = &e->tool_id;
  if (!remove) return;
  platform::write_or_recover(*active_tools)->erase(*remove);
}

}  // namespace zuv::session
