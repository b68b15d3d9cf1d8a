#pragma once
// The lane queue: named lanes of waiting commands and one scheduler that,
// every 10 ms, reports lane pressure, orders the lanes by their (boosted)
// priority and starts at most one command, awaited on the runtime's workers.
// That run applies the lane's time limit (firing the command's cancellation
// token), retries with back-off, dead-letters what fails for good and reports
// every step as a LaneEvent. The submitter gets a one-shot receiver of the
// final outcome. Ticks, retry delays and time limits run on the process-wide
// timer (platform/timer.hpp), so a queue holds no thread while it waits; the
// ticks end once the queue is shut down or no longer held.
//
// Locks: `lanes` first, then one lane's state or one rate limiter at a time;
// the dead-letter queue's lock alone. Command runs take only their lane's state.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lane/command.hpp"
#include "lane/dead_letter.hpp"
#include "lane/events.hpp"
#include "lane/lane.hpp"
#include "lane/storage.hpp"
#include "platform/channel.hpp"
#include "platform/timer.hpp"

namespace zuv_lane {

inline constexpr std::chrono::milliseconds kSchedulerTick{10};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  // A queue with a dead-letter queue of that capacity when given, and a store when given.
  static std::shared_ptr<CommandQueue> create(EventEmitter events, std::optional<std::size_t> dlq_capacity = {},
                                              std::shared_ptr<Storage> storage = nullptr);
  ~CommandQueue();

  // Adds the lane under its id, replacing a lane with that id.
  void register_lane(std::shared_ptr<Lane> lane);

  // Queues the command on the lane and returns the receiver of its outcome at
  // once. Throws LaneError::ShutdownInProgress or LaneError::LaneNotFound (the
  // command is dropped). A refused store write is ignored.
  zuv::platform::OneshotReceiver<CommandResult> submit(const std::string& lane_id, std::unique_ptr<Command> command);
  // The same, handing the outcome to `on_result` instead (refusals still throw).
  void submit(const std::string& lane_id, std::unique_ptr<Command> command, ResultHandler on_result);

  // Starts a scheduler thread and returns at once; each call starts one.
  void start_scheduler();

  // Refuses further submissions; the scheduler stops at its next tick and
  // waiting commands are dropped at once (those waiting out a retry delay at
  // its end), their receivers closing without a result. Running commands
  // finish on their own.
  void shutdown();
  bool is_shutting_down() const { return shutting_down_->load(); }

  std::map<std::string, LaneStats> status() const;
  const std::optional<DeadLetterQueue>& dead_letters() const { return dlq_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const EventEmitter& events() const { return events_; }

  // One scheduler tick; the scheduler calls it, tests may too.
  void schedule_next();

  struct Private;
  CommandQueue(Private, EventEmitter events, std::optional<std::size_t> dlq_capacity, std::shared_ptr<Storage> storage);

 private:
  mutable std::mutex lanes_mu_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  EventEmitter events_;
  std::optional<DeadLetterQueue> dlq_;
  std::shared_ptr<Storage> storage_;
  // Shared with retry delays, which drop their command once it is set.
  std::shared_ptr<std::atomic<bool>> shutting_down_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex scheduler_mu_;
  std::vector<zuv::platform::TimerHandle> schedulers_;

  void tick_locked();
};

}  // namespace zuv_lane
