/*
 * Runs a session's commands on four prioritised lanes and hands each outcome back through a
 * one-shot receiver. A submitted command is wrapped in an adapter together with its lane's handler
 * settings, and the lane manager decides when the adapter executes. Depending on the mode, the
 * adapter runs the command itself, runs it between two events, or registers it as an external task
 * and waits for complete_external_task to answer. The queue and its adapters share the registry of
 * waiting tasks and the event channel. A queue is built by create and must then be started, which
 * open_for_session does in one step.
 */
#include "session/lane_queue.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "agent/event.hpp"
#include "lane/alerts.hpp"
#include "lane/error.hpp"
#include "lane/queue_manager.hpp"
#include "lane/storage.hpp"
#include "platform/await.hpp"
#include "platform/ids.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zuv::session_lane_queue {

namespace zp = platform;
using queue::CommandFailure;
using queue::CommandOutcome;
using queue::SessionLane;
using queue::TaskHandlerMode;
using zuv_lane::LaneError;

namespace {

// Used for a lane that has no handler of its own: 60 seconds.
constexpr std::uint64_t kDefaultHandlerTimeoutMs = 60000;
constexpr std::size_t kLaneEventCapacity = 100;
constexpr std::size_t kDefaultDlqSize = 1000;
// Creation and the lookup by id both loop over this list, so a new lane must be added here as well
// as to lane_row.
constexpr SessionLane kLanes[] = {SessionLane::Control, SessionLane::Query, SessionLane::Execute,
                                  SessionLane::Generate};

struct LaneRow {
  const char* id;
  std::uint8_t priority;
};

// The ids are not always the lane names: Execute is "skill" and Generate is "prompt". The return
// after the switch treats a value outside the enum as Execute.
LaneRow lane_row(SessionLane lane) {
  switch (lane) {
    case SessionLane::Control: return {"control", 1};
    case SessionLane::Query: return {"query", 2};
    case SessionLane::Execute: return {"skill", 4};
    case SessionLane::Generate: return {"prompt", 5};
  }
  return {"skill", 4};
}

// The inverse of lane_row: "prompt" gives Generate, and an id that belongs to none of the four
// lanes gives none.
std::optional<SessionLane> lane_of_id(const std::string& id) {
  for (auto lane : kLanes)
    if (id == lane_row(lane).id) return lane;
  return std::nullopt;
}

// The lane's failure as the caller sees it; the kind is the common one.
CommandFailure failure_of(const LaneError& e, bool ran) {
  const zuv::Error& common = e;
  return CommandFailure{.message = e.message(), .ran = ran, .kind = common.kind()};
}

// The event is immutable and held by a shared pointer, so receivers can share one object. The
// result of the send is ignored, since an event that nobody listens for is no failure.
void publish(const tools::AgentEventSender& tx, agent::AgentEvent event) {
  tx.send(std::make_shared<const agent::AgentEvent>(std::move(event)));
}

}  // namespace

const char* lane_id(SessionLane lane) { return lane_row(lane).id; }

// External tasks waiting for an answer, by command id. Held by shared pointer from the queue and
// from each adapter, so an adapter can still remove its entry when the queue object is gone.
// Readers take the lock shared, changes take it exclusively.
struct SessionLaneQueue::Registry {
  mutable std::shared_mutex mu;
  std::map<std::string, PendingExternalTask> tasks;

  // Drops the entry of that id when it is still the one made at `made`: a
  // later run of the same command may have replaced it.
  void remove_if_same(const std::string& id, zp::Clock::time_point made) {
    // Declared before the lock so that it is destroyed after the unlock; dropping the entry's
    // sender closes a channel, which should not happen under the mutex.
    std::optional<PendingExternalTask> gone;
    std::unique_lock lk(mu);
    auto it = tasks.find(id);
    if (it == tasks.end() || it->second.task.created_at != made) return;
    gone = std::move(it->second);
    tasks.erase(it);
  }
};

namespace {

// Runs a session command on its lane the way the lane's handler mode said
// when the command was submitted.
class SessionCommandAdapter final : public zuv_lane::Command {
 public:
  // The handler settings are copied in at submission, so a later set_lane_handler does not touch
  // commands already queued.
  SessionCommandAdapter(std::unique_ptr<queue::SessionCommand> inner, std::string command_id, std::string session_id,
                        std::shared_ptr<SessionLaneQueue::Registry> pending, tools::AgentEventSender event_tx,
                        SessionLane lane, queue::LaneHandlerConfig handler)
      : inner_(std::move(inner)),
        command_id_(std::move(command_id)),
        session_id_(std::move(session_id)),
        pending_(std::move(pending)),
        event_tx_(std::move(event_tx)),
        lane_(lane),
        handler_(handler) {}

  std::string command_type() const override { return inner_->command_type(); }

  // May be called more than once for one command, as the lane has a retry policy; each run
  // registers or announces afresh under the same command id.
  zp::Async<Value> execute(const zp::CancellationToken& cancel) override {
    switch (handler_.mode) {
      case TaskHandlerMode::Internal: break;
      case TaskHandlerMode::External: co_return co_await register_and_wait(cancel);
      case TaskHandlerMode::Hybrid: co_return co_await execute_with_notification(cancel);
    }
    co_return co_await run_inner(cancel);
  }

 private:
  zp::Async<Value> run_inner(const zp::CancellationToken& cancel) {
    try {
      co_return co_await inner_->execute(cancel);
    } catch (const LaneError&) {
      // Passed on unchanged; the handler below would otherwise wrap it again and hide which lane
      // error it was.
      throw;
    } catch (const std::exception& e) {
      throw LaneError::command_failed(e);
    }
  }

  // The creation time is taken anew on each call. It marks the run, which the command id alone
  // cannot do.
  queue::ExternalTask make_task() const {
    return {command_id_, session_id_, lane_,      inner_->command_type(), inner_->payload(),
            handler_.timeout_ms, zp::Clock::now()};
  }

  void announce(const queue::ExternalTask& t) const {
    publish(event_tx_, agent::events::ExternalTaskPending{t.task_id, t.session_id, t.lane, t.command_type, t.payload,
                                                          t.timeout_ms});
  }

  // The answer is awaited: no thread waits for the external handler.
  zp::Async<Value> register_and_wait(const zp::CancellationToken& cancel) {
    // Each run has its own channel. The sender goes into the registry entry, so destroying that
    // entry without an answer wakes this run with a closed channel.
    auto [tx, rx] = zp::oneshot<CommandOutcome>();
    queue::ExternalTask task = make_task();
    // Kept to recognise this run's entry later, when another run may have put its own under the
    // same id.
    const auto made = *task.created_at;
    {
      // Outlives the lock declared after it, so the old sender is destroyed only once the mutex is
      // free.
      std::optional<PendingExternalTask> replaced;  // its waiter sees a closed channel
      std::unique_lock lk(pending_->mu);
      auto it = pending_->tasks.find(task.task_id);
      if (it != pending_->tasks.end()) {
        replaced = std::move(it->second);
        pending_->tasks.erase(it);
      }
      pending_->tasks.emplace(task.task_id, PendingExternalTask{task, std::move(tx)});
      // In the registry before the event goes out, so a handler may answer at
      // once; under its lock, so no answer (and no completion event) can come
      // before the event. A broadcast send never blocks.
      announce(task);
    }
    // The registry lock was released at the end of the block above. It must not be held across
    // this wait: an answer needs the same lock, and the coroutine may resume on another thread.
    auto got = co_await zp::recv_async(rx, zp::deadline_in_ms(handler_.timeout_ms), &cancel);
    switch (got.status) {
      case zp::RecvStatus::Value:
        if (auto* v = std::get_if<Value>(&*got)) co_return std::move(*v);
        // Only the message of the failure travels on; its kind and ran flag are replaced by those
        // of the new lane error.
        throw LaneError::command_error(std::get<CommandFailure>(*got).message);
      case zp::RecvStatus::Timeout:
        // Takes the entry out so that an answer arriving later finds nothing and
        // complete_external_task returns false.
        pending_->remove_if_same(task.task_id, made);
        throw LaneError::timeout(std::chrono::milliseconds(handler_.timeout_ms));
      case zp::RecvStatus::Cancelled:
        // Given up by the lane's own time limit, which settles the outcome.
        pending_->remove_if_same(task.task_id, made);
        throw LaneError::command_error("Cancelled");
      default:
        // The sender was destroyed unused, for example because a later run replaced the entry.
        // There is nothing to remove: an entry under this id now would belong to that other run.
        throw LaneError::command_error("Channel closed");
    }
  }

  // Announces the task for information only. It is never put in the registry, so it is not listed
  // as pending and cannot be completed from outside.
  zp::Async<Value> execute_with_notification(const zp::CancellationToken& cancel) {
    announce(make_task());
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      value = co_await run_inner(cancel);
    } catch (...) {
      // Held back instead of rethrown at once, so that the completion event goes out for a failed
      // run as well as for a successful one.
      failure = std::current_exception();
    }
    publish(event_tx_, agent::events::ExternalTaskCompleted{command_id_, session_id_, !failure});
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }

  // Kept for the adapter's whole life rather than moved into a run, because a retry executes the
  // same command again.
  std::unique_ptr<queue::SessionCommand> inner_;
  const std::string command_id_;
  const std::string session_id_;
  std::shared_ptr<SessionLaneQueue::Registry> pending_;
  tools::AgentEventSender event_tx_;
  const SessionLane lane_;
  const queue::LaneHandlerConfig handler_;
};

}  // namespace

SessionLaneQueue::SessionLaneQueue(std::string session_id, std::shared_ptr<zuv_lane::QueueManager> manager,
                                   std::optional<zuv_lane::QueueMetrics> metrics,
                                   std::map<SessionLane, queue::LaneHandlerConfig> handlers,
                                   tools::AgentEventSender event_tx)
    : session_id_(std::move(session_id)),
      manager_(std::move(manager)),
      metrics_(std::move(metrics)),
      pending_external_(std::make_shared<Registry>()),
      lane_handlers_(std::move(handlers)),
      event_tx_(std::move(event_tx)) {}

// The scheduler ends with its queue; waiting commands close their receivers.
SessionLaneQueue::~SessionLaneQueue() { manager_->queue()->shutdown(); }

std::shared_ptr<SessionLaneQueue> SessionLaneQueue::create(std::string session_id,
                                                           const queue::SessionQueueConfig& config,
                                                           tools::AgentEventSender event_tx) {
  // Checked before anything is built, so a refused configuration opens no storage.
  queue::check_lane_limits(config);
  zuv_lane::QueueManagerBuilder builder{zuv_lane::EventEmitter(kLaneEventCapacity)};
  // Stays empty when the configuration names no default, and every lane then gets no timeout from
  // here.
  std::optional<std::chrono::nanoseconds> timeout;
  if (config.default_timeout_ms) timeout = std::chrono::milliseconds(*config.default_timeout_ms);
  for (auto lane : kLanes) {
    zuv_lane::LaneConfig lc;
    lc.min_concurrency = 1;
    switch (lane) {
      case SessionLane::Control: lc.max_concurrency = config.control_max_concurrency; break;
      case SessionLane::Query: lc.max_concurrency = config.query_max_concurrency; break;
      case SessionLane::Execute: lc.max_concurrency = config.execute_max_concurrency; break;
      case SessionLane::Generate: lc.max_concurrency = config.generate_max_concurrency; break;
    }
    lc.timeout = timeout;
    lc.retry_policy = zuv_lane::RetryPolicy{};  // 100 ms doubling to 30 s, 3 retries
    // Only this lane is limited in rate, to 60 per 60 seconds, and only it has its priority raised
    // as configured here.
    if (lane == SessionLane::Generate) {
      lc.rate_limit = zuv_lane::RateLimit{60, std::chrono::seconds(60)};
      lc.priority_boost = zuv_lane::boost::PriorityBoostConfig::standard(std::chrono::seconds(300));
    }
    auto row = lane_row(lane);
    builder.with_lane(row.id, std::move(lc), row.priority);
  }
  // Tests whether a size was given, not its value: an explicit 0 is passed on as 0, and only a
  // missing size becomes 1000.
  if (config.enable_dlq) builder.with_dlq(config.dlq_max_size ? *config.dlq_max_size : kDefaultDlqSize);
  std::optional<zuv_lane::QueueMetrics> metrics;
  if (config.enable_metrics) {
    metrics = zuv_lane::QueueMetrics::local();
    builder.with_metrics(*metrics);
  }
  if (config.enable_alerts) builder.with_alerts(zuv_lane::AlertManager::with_queue_depth_alerts(50, 100));
  if (config.storage_path) builder.with_storage(zuv_lane::LocalStorage::open(*config.storage_path));
  auto manager = builder.build();

  std::map<SessionLane, queue::LaneHandlerConfig> handlers;
  // Gives every lane an entry, either the configured one or Internal with the default timeout.
  for (auto lane : kLanes) {
    auto it = config.lane_handlers.find(lane);
    handlers[lane] = it != config.lane_handlers.end()
                         ? it->second
                         : queue::LaneHandlerConfig{TaskHandlerMode::Internal, kDefaultHandlerTimeoutMs};
  }
  return std::make_shared<SessionLaneQueue>(std::move(session_id), std::move(manager), std::move(metrics),
                                            std::move(handlers), std::move(event_tx));
}

void SessionLaneQueue::start() { manager_->start(); }

zp::OneshotReceiver<CommandOutcome> SessionLaneQueue::submit(SessionLane lane,
                                                             std::unique_ptr<queue::SessionCommand> command) {
  return submit_with(lane, get_lane_handler(lane), std::move(command));
}

zp::OneshotReceiver<CommandOutcome> SessionLaneQueue::submit_by_tool(const std::string& tool_name,
                                                                     std::unique_ptr<queue::SessionCommand> command) {
  return submit(queue::from_tool_name(tool_name), std::move(command));
}

// The handler is read once, so the whole batch runs in the same mode even if set_lane_handler is
// called meanwhile. The receivers come back in the order of the commands.
std::vector<zp::OneshotReceiver<CommandOutcome>> SessionLaneQueue::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<queue::SessionCommand>> commands) {
  std::vector<zp::OneshotReceiver<CommandOutcome>> out;
  if (commands.empty()) return out;
  const auto handler = get_lane_handler(lane);
  out.reserve(commands.size());
  for (auto& c : commands) out.push_back(submit_with(lane, handler, std::move(c)));
  return out;
}

zp::OneshotReceiver<CommandOutcome> SessionLaneQueue::submit_with(SessionLane lane,
                                                                  const queue::LaneHandlerConfig& handler,
                                                                  std::unique_ptr<queue::SessionCommand> command) {
  auto [tx, rx] = zp::oneshot<CommandOutcome>();
  // The atomic counter keeps ids distinct between threads: for session "s1" with the counter at 7
  // this gives "s1-7", and the next submission gets "s1-8".
  const std::string command_id = fmt::format("{}-{}", session_id_, command_counter_.fetch_add(1));
  auto adapter = std::make_unique<SessionCommandAdapter>(std::move(command), command_id, session_id_,
                                                         pending_external_, event_tx_, lane, handler);
  // Shared because both the callback and the catch block below need the one sender.
  auto sender = std::make_shared<zp::OneshotSender<CommandOutcome>>(std::move(tx));
  try {
    // The outcome is handed on where the lane settles it; no task waits for it.
    manager_->submit(lane_id(lane), std::move(adapter), [sender](std::optional<zuv_lane::CommandResult> r) {
      // An empty result means the lane gave the command up without settling it, so it is reported
      // as not run.
      if (!r) sender->send(CommandFailure{.message = "Channel closed", .ran = false, .kind = ErrorKind::Internal});
      else if (auto* v = std::get_if<Value>(&*r)) sender->send(std::move(*v));
      else sender->send(failure_of(std::get<LaneError>(*r), true));
    });
  } catch (const LaneError& e) {
    // A refused submission is not thrown to the caller but delivered through the receiver like any
    // other failure, marked as not run.
    sender->send(failure_of(e, false));
  }
  return std::move(rx);
}

queue::SessionQueueStats SessionLaneQueue::stats() const {
  // Read before the registry is locked, so the lane figures and the number of external tasks may
  // belong to slightly different moments.
  auto lanes = manager_->stats().lanes;
  queue::SessionQueueStats out;
  std::shared_lock lk(pending_external_->mu);
  out.external_pending = pending_external_->tasks.size();
  for (const auto& [id, s] : lanes) {
    out.total_pending += s.pending;
    out.total_active += s.active;
    auto lane = lane_of_id(id);
    // A lane with an unknown id still counts in the totals but gets no row of its own.
    if (!lane) continue;
    // get_lane_handler takes the handler lock while the registry lock is held. Code that holds the
    // handler lock must therefore never take the registry lock, or the two could deadlock.
    out.lanes.emplace(queue::session_lane_name(*lane),
                      queue::LaneStatus{*lane, s.pending, s.active, s.max_concurrency, get_lane_handler(*lane).mode});
  }
  return out;
}

// Returns copies, in the byte order of the ids rather than by age: "s1-10" comes before "s1-2".
std::vector<queue::ExternalTask> SessionLaneQueue::pending_external_tasks() const {
  std::shared_lock lk(pending_external_->mu);
  std::vector<queue::ExternalTask> out;
  out.reserve(pending_external_->tasks.size());
  for (const auto& [id, p] : pending_external_->tasks) out.push_back(p.task);
  return out;
}

bool SessionLaneQueue::complete_external_task(const std::string& task_id, queue::ExternalTaskResult result) {
  // Moved out under the exclusive lock, so of two answers to the same task only one finds the
  // entry and the other returns false. The event and the answer are then sent without the lock.
  std::optional<PendingExternalTask> entry;
  {
    std::unique_lock lk(pending_external_->mu);
    auto it = pending_external_->tasks.find(task_id);
    if (it == pending_external_->tasks.end()) return false;
    entry = std::move(it->second);
    pending_external_->tasks.erase(it);
  }
  // Sent before the answer, so the completion event is out before the waiting command can go on.
  publish(event_tx_, agent::events::ExternalTaskCompleted{task_id, session_id_, result.success});
  if (result.success) entry->result_tx.send(std::move(result.result));
  else entry->result_tx.send(CommandFailure{.message = result.error.value_or("External task failed"), .ran = true});
  return true;
}

queue::LaneHandlerConfig SessionLaneQueue::get_lane_handler(SessionLane lane) const {
  std::shared_lock lk(handlers_mu_);
  auto it = lane_handlers_.find(lane);
  if (it == lane_handlers_.end()) return {TaskHandlerMode::Internal, kDefaultHandlerTimeoutMs};
  return it->second;
}

void SessionLaneQueue::set_lane_handler(SessionLane lane, queue::LaneHandlerConfig config) {
  std::unique_lock lk(handlers_mu_);
  // Applies to commands submitted from now on; those already queued keep their copy.
  lane_handlers_[lane] = config;
}

std::vector<zuv_lane::DeadLetter> SessionLaneQueue::dead_letters() const {
  const auto& dlq = manager_->queue()->dead_letters();
  // Without a dead letter queue the handle is null, and the caller gets an empty list.
  return dlq ? dlq->list() : std::vector<zuv_lane::DeadLetter>{};
}

std::optional<zuv_lane::MetricsSnapshot> SessionLaneQueue::metrics_snapshot() const {
  if (!metrics_) return std::nullopt;
  return metrics_->snapshot();
}

zp::BroadcastReceiver<tools::AgentEventPtr> SessionLaneQueue::subscribe() const { return event_tx_.subscribe(); }

// Returns null without a configuration, outside a runtime, or when creation or start throws, so
// callers must be ready to work without a queue.
std::shared_ptr<SessionLaneQueue> open_for_session(const std::optional<queue::SessionQueueConfig>& config,
                                                   const tools::AgentEventSender& event_tx) {
  if (!config) return nullptr;
  constexpr const char* target = "zuv::session";
  if (!zp::Runtime::inside()) {
    zp::log::warn(target, "No async runtime available for queue creation \u2014 queue disabled");
    return nullptr;
  }
  try {
    // The queue gets a fresh id of its own, which becomes the prefix of its command ids and the
    // session id in its events.
    auto q = SessionLaneQueue::create(zp::uuid_v4(), *config, event_tx);
    q->start();
    return q;
  } catch (const std::exception& e) {
    zp::log::warn(target, fmt::format("Failed to create session lane queue: {}", e.what()));
    return nullptr;
  }
}

}  // namespace zuv::session_lane_queue
