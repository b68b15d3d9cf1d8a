#pragma once
// The session's register of tracked tasks: records, results and a broadcast of
// every change. Callers ignore failures; a failing call changes nothing.
// Tasks that have not finished are all kept; of the finished ones only the
// most recent, within a count and a size of their outputs, so a long-lived
// session does not grow with the text its runs produced.
//
// Module task: the session's tracked tasks and their progress.
// May use: platform and common only.
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/channel.hpp"
#include "platform/rwlock.hpp"
#include "platform/shared_text.hpp"
#include "task/progress.hpp"
#include "task/types.hpp"

namespace zuv::task {

struct TaskResult {
  TaskId task_id;
  Value output;
  std::uint64_t duration_ms = 0;
  bool success = false;
};

struct TaskEvent {
  struct Spawned {
    TaskId task_id;
  };
  struct Started {
    TaskId task_id;
  };
  struct Completed {
    TaskId task_id;
    TaskResult result;
  };
  struct Failed {
    TaskId task_id;
    std::string error;
  };
  std::variant<Spawned, Started, Completed, Failed> value;
};

class TaskManager {
 public:
  static constexpr std::size_t EVENTS_CAPACITY = 1024;
  static constexpr std::size_t TASK_EVENTS_CAPACITY = 64;
  // The most recent finished tasks kept: at most this many, and beyond the
  // newest one only while their outputs hold at most FINISHED_BYTES_KEPT
  // bytes of text together. Older ones are forgotten (record, result and
  // channel), as if never spawned.
  static constexpr std::size_t FINISHED_KEPT = 64;
  static constexpr std::size_t FINISHED_BYTES_KEPT = 1 << 20;

  TaskManager();

  // Registers the task (replacing a record with the same id) and its own
  // event channel; sends Spawned.
  TaskId spawn(Task task);
  // The operations below throw zuv::Error "Task not found: {id}" for an id
  // never spawned and "Task already finished: {id}" for a finished task.
  void start(const TaskId& id);
  // With `text`, the output's "text" member (a run's answer, perhaps long):
  // the record shares it instead of holding a copy, and every reader of the
  // result sees it in the output.
  void complete(const TaskId& id, Value output, std::optional<platform::SharedText> text = std::nullopt);
  void fail(const TaskId& id, const std::string& error);

  std::optional<Task> get(const TaskId& id) const;
  std::optional<TaskResult> result(const TaskId& id) const;
  std::size_t task_count() const;

  // Receivers of the manager-wide events and of one task's events (nullopt
  // for an unknown id); they see what is sent after they subscribe.
  platform::BroadcastReceiver<TaskEvent> subscribe() const;
  std::optional<platform::BroadcastReceiver<TaskEvent>> subscribe_task(const TaskId& id) const;

 private:
  platform::BroadcastSender<TaskEvent> task_events_;
  struct Records {
    std::unordered_map<TaskId, Task> by_id;
    // The finished tasks kept, oldest first, with the size of their outputs.
    std::deque<std::pair<TaskId, std::size_t>> finished;
    std::size_t finished_bytes = 0;
  };
  platform::RwLock<Records> tasks_;
  // A result as kept: its output without the shared "text", if it has one.
  struct Kept {
    TaskResult result;
    std::optional<platform::SharedText> text;
    TaskResult read() const;
  };
  platform::RwLock<std::unordered_map<TaskId, Kept>> results_;
  // The channels of the tasks someone subscribed to; mutable: a first
  // subscription makes its task's channel.
  mutable platform::RwLock<std::unordered_map<TaskId, platform::BroadcastSender<TaskEvent>>> task_channels_;

  void send_to_task(const TaskId& id, TaskEvent event);
  // Under the tasks write lock, for a task just finished: stores its result
  // and forgets the oldest finished tasks past the bounds. Gives a copy of
  // the result when someone listens on the task's channel.
  std::optional<TaskResult> keep(Records& records, Kept kept);
};

// One piece of work in a manager's register, when there is a manager: the
// task is spawned and started at once, then completed or failed. The record
// is a side note of the work: a manager call that fails is swallowed, and the
// work goes on as it would without a manager.
class TaskRecord {
 public:
  // `make_task` builds the task only when there is a manager to take it.
  template <class MakeTask>
  TaskRecord(TaskManager* manager, MakeTask&& make_task) : manager_(manager) {
    if (!manager_) return;
    try {
      id_ = manager_->spawn(std::forward<MakeTask>(make_task)());
      manager_->start(*id_);
    } catch (const std::exception&) {
      // A task that was spawned is still closed below; one that was not records nothing.
    }
  }
  TaskRecord(const TaskRecord&) = delete;
  TaskRecord& operator=(const TaskRecord&) = delete;

  // True when the manager holds the task: the caller builds the output only then.
  explicit operator bool() const { return id_.has_value(); }
  void complete(Value output, std::optional<platform::SharedText> text = std::nullopt);
  void fail(const std::string& error);

 private:
  TaskManager* manager_;
  std::optional<TaskId> id_;
};

}  // namespace zuv::task
