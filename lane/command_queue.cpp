#include "lane/command_queue.hpp"

#include <algorithm>
#include <vector>

#include "lane/telemetry.hpp"
#include "platform/ids.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "platform/thread_exit.hpp"

namespace zuv_lane {

namespace zp = zuv::platform;
using zuv::Value;

namespace {

constexpr const char* kQueueLog = "zuv_lane";

// Events are built only when someone listens.
template <class F>
void emit_heard(const EventEmitter& events, const char* type, F&& payload) {
  if (events.has_receivers()) events.emit(LaneEvent::with_map(type, payload()));
}

zp::Async<CommandResult> run_once(Command& command, const zp::CancellationToken& cancel) {
  try {
    co_return CommandResult(std::in_place_index<0>, co_await command.execute(cancel));
  } catch (const LaneError& e) {
    co_return CommandResult(std::in_place_index<1>, e);
  } catch (const std::exception& e) {
    co_return CommandResult(std::in_place_index<1>, LaneError::command_failed(e));
  } catch (const zuv::platform::ThreadExit&) {
    throw;
  } catch (...) {
    co_return CommandResult(std::in_place_index<1>, LaneError::command_error("unknown failure"));
  }
}

void forget_stored(Storage* storage, const std::string& id) {
  if (!storage) return;
  try {
    storage->remove_command(id);
  } catch (...) {
    // the store's answer does not change the command's outcome
  }
}

}  // namespace

// One dispatched command: its run, and the outcome whichever comes first,
// the run's end or its time limit, settles.
struct CommandRun {
  CommandRun(std::shared_ptr<Lane> l, std::shared_ptr<const std::atomic<bool>> s, EventEmitter e,
             std::optional<DeadLetterQueue> d, CommandWrapper w)
      : lane(std::move(l)), shutting_down(std::move(s)), events(std::move(e)), dlq(std::move(d)), wrapper(std::move(w)) {}

  std::shared_ptr<Lane> lane;
  std::shared_ptr<const std::atomic<bool>> shutting_down;
  EventEmitter events;
  std::optional<DeadLetterQueue> dlq;
  CommandWrapper wrapper;
  zp::CancellationToken token;
  std::atomic<bool> settled{false};
  zp::Clock::time_point started;

  // Awaited on the workers; it holds the run until the command has returned.
  static zp::Async<void> run(std::shared_ptr<CommandRun> self);
  void finish(CommandResult outcome);
};

zp::Async<void> CommandRun::run(std::shared_ptr<CommandRun> self) {
  self->started = zp::Clock::now();
  // The run keeps its own handle: a time-out may drop the wrapper's meanwhile.
  std::shared_ptr<Command> command = self->wrapper.command;
  zp::TimerHandle limit_timer;
  if (auto limit = self->wrapper.timeout) {
    std::weak_ptr<CommandRun> weak = self;
    limit_timer = zp::Timer::get().at(self->started + *limit, [weak, limit = *limit] {
      auto r = weak.lock();
      if (!r || r->settled.exchange(true)) return;
      // Cancelling runs the command's callbacks (killing a process, aborting a
      // transfer); that work leaves the timer thread.
      zp::spawn_detached([r, limit] {
        r->token.cancel();
        r->finish(LaneError::timeout(limit));
      });
    });
  }
  CommandResult outcome = co_await run_once(*command, self->token);
  limit_timer.cancel();
  if (self->settled.exchange(true)) co_return;  // timed out: the late outcome is dropped
  self->finish(std::move(outcome));
}

void CommandRun::finish(CommandResult outcome) {
  CommandWrapper& w = wrapper;
  const std::string& lane_id = lane->id();
  if (auto* value = std::get_if<Value>(&outcome)) {
    forget_stored(lane->storage_.get(), w.id);
    telemetry::record_complete(lane_id, std::chrono::duration<double>(zp::Clock::now() - started).count());
    emit_heard(events, "queue.command.completed",
               [&] { return EventMap{{"lane_id", lane_id}, {"command_id", w.id}}; });
    w.result_sender.send(CommandResult(std::in_place_index<0>, std::move(*value)));
  } else if (!std::get<LaneError>(outcome).is_final() && w.attempts < w.retry_policy.max_retries) {
    std::uint32_t attempt = w.attempts + 1;
    auto delay = w.retry_policy.delay_for_attempt(attempt);
    zp::log::info(kQueueLog, "zuv.lane.retry: retrying command",
                  {{"command_id", w.id}, {"retry_attempt", static_cast<std::uint64_t>(attempt)}});
    emit_heard(events, "queue.command.retry", [&] {
      return EventMap{{"lane_id", lane_id}, {"command_id", w.id}, {"attempt", attempt}};
    });
    w.attempts = attempt;
    // The retry waits out its delay outside the lane, then queues at the back.
    // Past a shutdown the command is dropped instead, closing its receiver.
    auto requeue = [lane = lane, held = std::move(w), stop = shutting_down]() mutable {
      if (!stop->load()) lane->push_back(std::move(held));
    };
    if (delay <= std::chrono::nanoseconds::zero()) requeue();
    else zp::Timer::get().after(delay, std::move(requeue)).detach();
  } else {
    LaneError& error = std::get<LaneError>(outcome);
    telemetry::record_failure(lane_id);
    forget_stored(lane->storage_.get(), w.id);
    const std::string& message = error.message();
    if (dlq) {
      dlq->push(DeadLetter{w.id, w.command_type, lane_id, message, w.attempts + 1, zp::now_utc()});
      emit_heard(events, "queue.command.dead_lettered", [&] {
        return EventMap{{"lane_id", lane_id}, {"command_id", w.id}, {"command_type", w.command_type}};
      });
    }
    const char* type = error.variant() == LaneError::Kind::Timeout ? "queue.command.timeout" : "queue.command.failed";
    emit_heard(events, type,
               [&] { return EventMap{{"lane_id", lane_id}, {"command_id", w.id}, {"error", message}}; });
    w.result_sender.send(std::move(outcome));
  }
  lane->mark_completed();
}

struct CommandQueue::Private {};

CommandQueue::CommandQueue(Private, EventEmitter events, std::optional<std::size_t> dlq_capacity,
                           std::shared_ptr<Storage> storage)
    : events_(std::move(events)), storage_(std::move(storage)) {
  if (dlq_capacity) dlq_.emplace(*dlq_capacity);
}

std::shared_ptr<CommandQueue> CommandQueue::create(EventEmitter events, std::optional<std::size_t> dlq_capacity,
                                                   std::shared_ptr<Storage> storage) {
  return std::make_shared<CommandQueue>(Private{}, std::move(events), dlq_capacity, std::move(storage));
}

// The scheduler handles go with the queue, ending their ticks.
CommandQueue::~CommandQueue() = default;

void CommandQueue::register_lane(std::shared_ptr<Lane> lane) {
  std::lock_guard lk(lanes_mu_);
  std::string id = lane->id();
  lanes_.insert_or_assign(std::move(id), std::move(lane));
}

zp::OneshotReceiver<CommandResult> CommandQueue::submit(const std::string& lane_id,
                                                        std::unique_ptr<Command> command) {
  auto [tx, rx] = zp::oneshot<CommandResult>();
  // Dropping the sender unanswered closes the receiver.
  submit(lane_id, std::move(command), [sender = std::move(tx)](std::optional<CommandResult> r) mutable {
    if (r) sender.send(std::move(*r));
  });
  return std::move(rx);
}

void CommandQueue::submit(const std::string& lane_id, std::unique_ptr<Command> command, ResultHandler on_result) {
  if (shutting_down_->load()) throw LaneError::shutdown_in_progress();
  // Held through the store write: submissions, registrations and ticks take turns.
  std::lock_guard lk(lanes_mu_);
  auto it = lanes_.find(lane_id);
  if (it == lanes_.end()) throw LaneError::lane_not_found(lane_id);
  Lane& lane = *it->second;
  auto settings = lane.settings();

  CommandWrapper w;
  w.result_sender = ResultSink(std::move(on_result));
  w.id = zp::uuid_v4();
  w.lane_id = lane.id();
  w.command_type = command->command_type();
  w.retry_policy = settings.retry_policy;
  w.timeout = settings.timeout;
  w.command = std::move(command);
  w.created_at = zp::now_utc();
  if (lane.storage_) {
    try {
      lane.storage_->save_command(
          StoredCommand{w.id, w.command_type, lane.id(), Value::object(), 0, w.created_at, std::nullopt});
    } catch (...) {
      // queued whatever the store answered
    }
  }
  lane.push_back(std::move(w));
  emit_heard(events_, "queue.command.submitted", [&] { return EventMap{{"lane_id", lane.id()}}; });
}

void CommandQueue::schedule_next() {
  std::lock_guard lk(lanes_mu_);
  tick_locked();
}

void CommandQueue::tick_locked() {
  for (const auto& [lane_key, lane] : lanes_) {
    // Clang before 16 cannot capture a structured binding in a lambda: the
    // event lambdas below capture this reference instead.
    const std::string& id = lane_key;
    switch (lane->check_pressure()) {
      case Lane::Pressure::Began:
        emit_heard(events_, "queue.lane.pressure", [&] { return EventMap{{"lane_id", id}}; });
        break;
      case Lane::Pressure::Ended:
        emit_heard(events_, "queue.lane.idle", [&] { return EventMap{{"lane_id", id}}; });
        break;
      case Lane::Pressure::None:
        break;
    }
  }
  std::vector<std::pair<std::uint8_t, const std::shared_ptr<Lane>*>> order;
  order.reserve(lanes_.size());
  for (const auto& [id, lane] : lanes_) order.emplace_back(lane->effective_priority(), &lane);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [priority, lane_ptr] : order) {
    const std::shared_ptr<Lane>& lane = *lane_ptr;
    auto w = lane->try_dequeue();
    if (!w) continue;
    emit_heard(events_, "queue.command.started", [&] {
      return EventMap{{"lane_id", lane->id()}, {"command_id", w->id}, {"command_type", w->command_type}};
    });
    auto run = std::make_shared<CommandRun>(lane, shutting_down_, events_, dlq_, std::move(*w));
    zp::spawn(CommandRun::run(std::move(run))).detach();
    return;  // at most one start per tick
  }
}

void CommandQueue::start_scheduler() {
  std::weak_ptr<CommandQueue> weak = weak_from_this();
  // The tick runs on the process timer's thread. A tick that finds the lanes
  // taken (a submission waiting on its store write) is skipped rather than
  // waited for, so a slow store never holds up the timer.
  auto handle = zp::Timer::get().every(kSchedulerTick, [weak] {
    auto queue = weak.lock();
    if (!queue || queue->is_shutting_down()) return false;
    std::unique_lock lk(queue->lanes_mu_, std::try_to_lock);
    if (lk.owns_lock()) queue->tick_locked();
    return true;
  });
  std::lock_guard lk(scheduler_mu_);
  schedulers_.push_back(std::move(handle));
}

void CommandQueue::shutdown() {
  shutting_down_->store(true);
  // Waiting commands are dropped outside the lane locks: their receivers close.
  std::vector<CommandWrapper> dropped;
  {
    std::lock_guard lk(lanes_mu_);
    for (auto& [id, lane] : lanes_) {
      std::lock_guard state(lane->mu_);
      for (auto& w : lane->pending_) dropped.push_back(std::move(w));
      lane->pending_.clear();
    }
  }
}

std::map<std::string, LaneStats> CommandQueue::status() const {
  std::lock_guard lk(lanes_mu_);
  std::map<std::string, LaneStats> out;
  for (const auto& [id, lane] : lanes_) out.emplace(id, lane->status());
  return out;
}

}  // namespace zuv_lane
