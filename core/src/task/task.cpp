#include "task/task.hpp"

#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::task {

namespace {
Error not_found(const TaskId& id) { return Error("Task not found: " + id.to_string()); }
Error already_finished(const TaskId& id) { return Error("Task already finished: " + id.to_string()); }

// The record of a task that may still change state; throws for an unknown or
// finished one.
Task& unfinished(std::unordered_map<TaskId, Task>& by_id, const TaskId& id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) throw not_found(id);
  if (is_finished(it->second.status)) throw already_finished(id);
  return it->second;
}

// The bytes of text in a JSON value, a few for each other node.
std::size_t text_bytes(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  std::size_t n = 8;
  if (v.is_object())
    for (const auto& [k, item] : v.items()) n += k.size() + text_bytes(item);
  else if (v.is_array())
    for (const auto& item : v) n += text_bytes(item);
  return n;
}
}  // namespace

TaskManager::TaskManager() : task_events_(EVENTS_CAPACITY) {}

TaskId TaskManager::spawn(Task task) {
  const TaskId id = task.id;
  {
    // The task's channel is made when someone first subscribes to it; the
    // one of a task replaced closes for its receivers.
    auto channels = platform::write_or_recover(task_channels_);
    channels->erase(id);
  }
  {
    auto tasks = platform::write_or_recover(tasks_);
    // A finished task of the same id that is replaced leaves the kept ones;
    // a new id (the common case) is in none of them.
    auto [it, inserted] = tasks->by_id.try_emplace(id, std::move(task));
    if (!inserted) {
      auto& finished = tasks->finished;
      for (auto f = finished.begin(); f != finished.end(); ++f) {
        if (f->first != id) continue;
        tasks->finished_bytes -= f->second;
        finished.erase(f);
        break;
      }
      it->second = std::move(task);
    }
  }
  task_events_.send(TaskEvent{TaskEvent::Spawned{id}});
  return id;
}

void TaskManager::send_to_task(const TaskId& id, TaskEvent event) {
  auto channels = platform::read_or_recover(task_channels_);
  auto it = channels->find(id);
  if (it != channels->end()) it->second.send(std::move(event));
}

void TaskManager::start(const TaskId& id) {
  auto tasks = platform::write_or_recover(tasks_);
  Task& task = unfinished(tasks->by_id, id);
  task.status = TaskStatus::Running;
  task.started_at = platform::now_utc();
  send_to_task(id, TaskEvent{TaskEvent::Started{id}});
}

void TaskManager::complete(const TaskId& id, Value output, std::optional<platform::SharedText> text) {
  auto tasks = platform::write_or_recover(tasks_);
  Task& task = unfinished(tasks->by_id, id);
  const auto now = platform::now_utc();
  Kept kept{TaskResult{.task_id = id,
                       .output = std::move(output),
                       .duration_ms = millis_between(task.started_at, now),
                       .success = true},
            std::move(text)};
  task.status = TaskStatus::Completed;
  task.completed_at = now;
  if (auto heard = keep(*tasks, std::move(kept)))
    send_to_task(id, TaskEvent{TaskEvent::Completed{id, std::move(*heard)}});
}

void TaskManager::fail(const TaskId& id, const std::string& error) {
  auto tasks = platform::write_or_recover(tasks_);
  Task& task = unfinished(tasks->by_id, id);
  const auto now = platform::now_utc();
  task.status = TaskStatus::Failed;
  task.error = error;
  task.completed_at = now;
  keep(*tasks, Kept{TaskResult{.task_id = id,
                               .output = Value{{"error", error}},
                               .duration_ms = millis_between(task.started_at, now),
                               .success = false},
                    std::nullopt});
  send_to_task(id, TaskEvent{TaskEvent::Failed{id, error}});
}

TaskResult TaskManager::Kept::read() const {
  TaskResult out = result;
  if (text) out.output["text"] = text->str();
  return out;
}

std::optional<TaskResult> TaskManager::keep(Records& records, Kept kept) {
  const TaskId id = kept.result.task_id;
  // The text kept aside counts as the "text" entry it is read back as.
  const std::size_t bytes =
      text_bytes(kept.result.output) + (kept.text ? std::string_view("text").size() + kept.text->size() : 0);
  std::vector<TaskId> forgotten;
  records.finished.emplace_back(id, bytes);
  records.finished_bytes += bytes;
  while (records.finished.size() > 1 &&
         (records.finished.size() > FINISHED_KEPT || records.finished_bytes > FINISHED_BYTES_KEPT)) {
    auto [old, old_bytes] = records.finished.front();
    records.finished.pop_front();
    records.finished_bytes -= old_bytes;
    records.by_id.erase(old);
    forgotten.push_back(old);
  }
  bool heard = false;
  {
    auto channels = platform::write_or_recover(task_channels_);
    for (const auto& old : forgotten) channels->erase(old);
    auto it = channels->find(id);
    heard = it != channels->end() && it->second.receiver_count() > 0;
  }
  std::optional<TaskResult> copy;
  if (heard) copy = kept.read();
  auto results = platform::write_or_recover(results_);
  for (const auto& old : forgotten) results->erase(old);
  results->insert_or_assign(id, std::move(kept));
  return copy;
}

std::optional<Task> TaskManager::get(const TaskId& id) const {
  auto tasks = platform::read_or_recover(tasks_);
  auto it = tasks->by_id.find(id);
  if (it == tasks->by_id.end()) return std::nullopt;
  return it->second;
}

std::optional<TaskResult> TaskManager::result(const TaskId& id) const {
  auto results = platform::read_or_recover(results_);
  auto it = results->find(id);
  if (it == results->end()) return std::nullopt;
  return it->second.read();
}

std::size_t TaskManager::task_count() const { return platform::read_or_recover(tasks_)->by_id.size(); }

platform::BroadcastReceiver<TaskEvent> TaskManager::subscribe() const { return task_events_.subscribe(); }

std::optional<platform::BroadcastReceiver<TaskEvent>> TaskManager::subscribe_task(const TaskId& id) const {
  // In the order keep() takes them: the records, then the channels.
  auto tasks = platform::read_or_recover(tasks_);
  if (!tasks->by_id.count(id)) return std::nullopt;
  auto channels = platform::write_or_recover(task_channels_);
  auto it = channels->try_emplace(id, TASK_EVENTS_CAPACITY).first;
  return it->second.subscribe();
}

void TaskRecord::complete(Value output, std::optional<platform::SharedText> text) {
  if (!id_) return;
  try {
    manager_->complete(*id_, std::move(output), std::move(text));
  } catch (const std::exception&) {
    // A record that cannot be closed leaves the work's outcome as it is.
  }
}

void TaskRecord::fail(const std::string& error) {
  if (!id_) return;
  try {
    manager_->fail(*id_, error);
  } catch (const std::exception&) {
    // As above: the work's own error is what its caller gets.
  }
}

}  // namespace zuv::task
