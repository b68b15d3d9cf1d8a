/*
 * Tracks tasks from spawn to completion or failure in three maps keyed by task id: records,
 * results and event channels, each behind its own lock. A state change holds the records' write
 * lock throughout and takes the results or channels lock inside it, so changes and their events
 * keep one order. Spawned goes to the manager-wide channel, while later events go to the task's
 * own channel. Nothing is removed from the maps; spawning an id again replaces its record and
 * channel.
 */
#include "task/manager.hpp"

#include "platform/error.hpp"

namespace zuv::task {

namespace {
Error not_found(const TaskId& id) { return Error("Task not found: " + id.to_string()); }
Error already_finished(const TaskId& id) { return Error("Task already finished: " + id.to_string()); }
}  // namespace

TaskManager::TaskManager() : task_events_(EVENTS_CAPACITY) {}

// The channel goes in before the record, so a task that can be found can also be subscribed to.
// Each lock is released before the next is taken: holding the channels while waiting for the
// records would be the reverse of start's order and could deadlock.
TaskId TaskManager::spawn(Task task) {
  const TaskId id = task.id;
  {
    auto channels = platform::write_or_recover(task_channels_);
    channels->insert_or_assign(id, platform::BroadcastSender<TaskEvent>(TASK_EVENTS_CAPACITY));
  }
  {
    auto tasks = platform::write_or_recover(tasks_);
    tasks->insert_or_assign(id, std::move(task));
  }
  task_events_.send(TaskEvent{TaskEvent::Spawned{id}});
  return id;
}

void TaskManager::send_to_task(const TaskId& id, TaskEvent event) {
  auto channels = platform::read_or_recover(task_channels_);
  auto it = channels->find(id);
  // An id without a channel drops the event silently.
  if (it != channels->end()) it->second.send(std::move(event));
}

void TaskManager::start(const TaskId& id) {
  auto tasks = platform::write_or_recover(tasks_);
  auto it = tasks->find(id);
  if (it == tasks->end()) throw not_found(id);
  // Only finished tasks are refused, so calling start again on a running task resets its start
  // time and sends Started again.
  if (is_finished(it->second.status)) throw already_finished(id);
  it->second.status = TaskStatus::Running;
  it->second.started_at = platform::now_utc();
  send_to_task(id, TaskEvent{TaskEvent::Started{id}});
}

void TaskManager::complete(const TaskId& id, Value output) {
  auto tasks = platform::write_or_recover(tasks_);
  auto it = tasks->find(id);
  if (it == tasks->end()) throw not_found(id);
  // This check under the write lock lets just one of two competing complete or fail calls win; the
  // other throws. A prior start isn't required.
  if (is_finished(it->second.status)) throw already_finished(id);
  const auto now = platform::now_utc();
  TaskResult result{id, std::move(output), millis_between(it->second.started_at, now), true};
  it->second.status = TaskStatus::Completed;
  it->second.completed_at = now;
  {
    auto results = platform::write_or_recover(results_);
    // Stored as a copy before the event goes out, so a listener woken by Completed already finds
    // the result; the original then moves into the event.
    results->insert_or_assign(id, result);
  }
  send_to_task(id, TaskEvent{TaskEvent::Completed{id, std::move(result)}});
}

void TaskManager::fail(const TaskId& id, const std::string& error) {
  auto tasks = platform::write_or_recover(tasks_);
  auto it = tasks->find(id);
  if (it == tasks->end()) throw not_found(id);
  if (is_finished(it->second.status)) throw already_finished(id);
  const auto now = platform::now_utc();
  it->second.status = TaskStatus::Failed;
  it->second.error = error;
  it->second.completed_at = now;
  // A failure leaves a result too, with the message under "error" and success false.
  TaskResult result{id, Value{{"error", error}}, millis_between(it->second.started_at, now), false};
  {
    auto results = platform::write_or_recover(results_);
    results->insert_or_assign(id, std::move(result));
  }
  send_to_task(id, TaskEvent{TaskEvent::Failed{id, error}});
}

std::optional<Task> TaskManager::get(const TaskId& id) const {
  auto tasks = platform::read_or_recover(tasks_);
  auto it = tasks->find(id);
  if (it == tasks->end()) return std::nullopt;
  return it->second;
}

// Gives nullopt both for an unknown id and for a task that hasn't finished yet.
std::optional<TaskResult> TaskManager::result(const TaskId& id) const {
  auto results = platform::read_or_recover(results_);
  auto it = results->find(id);
  if (it == results->end()) return std::nullopt;
  return it->second;
}

std::size_t TaskManager::task_count() const { return platform::read_or_recover(tasks_)->size(); }

platform::BroadcastReceiver<TaskEvent> TaskManager::subscribe() const { return task_events_.subscribe(); }

std::optional<platform::BroadcastReceiver<TaskEvent>> TaskManager::subscribe_task(const TaskId& id) const {
  auto channels = platform::read_or_recover(task_channels_);
  auto it = channels->find(id);
  if (it == channels->end()) return std::nullopt;
  return it->second.subscribe();
}

}  // namespace zuv::task
