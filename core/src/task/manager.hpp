#pragma once
// The session's register of tracked tasks: records, results and a broadcast of
// every change. Callers ignore failures; a failing call changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/channel.hpp"
#include "platform/rwlock.hpp"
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

  TaskManager();

  // Registers the task (replacing a record with the same id) and its own
  // event channel; sends Spawned.
  TaskId spawn(Task task);
  // The operations below throw zuv::Error "Task not found: {id}" for an id
  // never spawned and "Task already finished: {id}" for a finished task.
  void start(const TaskId& id);
  void complete(const TaskId& id, Value output);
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
  platform::RwLock<std::unordered_map<TaskId, Task>> tasks_;
  platform::RwLock<std::unordered_map<TaskId, TaskResult>> results_;
  platform::RwLock<std::unordered_map<TaskId, platform::BroadcastSender<TaskEvent>>> task_channels_;

  void send_to_task(const TaskId& id, TaskEvent event);
};

}  // namespace zuv::task
