// The task board's operations; each takes the task list's lock once.
#include "team/board.hpp"

#include <chrono>

#include <fmt/format.h>

namespace zuv::agent_teams {

namespace {

// Whole seconds of wall-clock time, with the fraction cut off, so two changes within one second
// get equal stamps and cannot be ordered by them.
std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A template so that one search serves both the writers' mutable vector and the readers' const
// one. The returned pointer points into the vector, so it holds only while the caller keeps the
// lock and appends nothing.
template <class Tasks>
auto* find_task(Tasks& tasks, const std::string& id) {
  for (auto& t : tasks)
    if (t.id == id) return &t;
  // Both returns must deduce the same pointer type, which a bare nullptr would not give. The
  // front() call inside decltype is never evaluated, so an empty board is fine here.
  return static_cast<decltype(&tasks.front())>(nullptr);
}

// in_review -> `to` (done or rejected; a rejected task loses its assignee);
// false when the task is not in review.
bool end_review(std::vector<TeamTask>& tasks, const std::string& id, TaskStatus to) {
  TeamTask* t = find_task(tasks, id);
  // A second approve or reject of the same task stops here, since the first one moved it out of
  // review.
  if (!t || t->status != TaskStatus::InReview) return false;
  t->status = to;
  if (to == TaskStatus::Rejected) t->assigned_to.reset();
  t->updated_at = now_seconds();
  return true;
}

}  // namespace

const char* status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::Open: return "open";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::InReview: return "in_review";
    case TaskStatus::Done: return "done";
    case TaskStatus::Rejected: return "rejected";
  }
  // Reached only by a value outside the enumerators; the switch covers all five.
  return "open";
}

std::optional<TaskStatus> parse_status(std::string_view text) {
  // Comparing against status_text keeps the two directions in step, but a new status must be added
  // to this list as well.
  for (TaskStatus s : {TaskStatus::Open, TaskStatus::InProgress, TaskStatus::InReview, TaskStatus::Done,
                       TaskStatus::Rejected})
    if (text == status_text(s)) return s;
  return std::nullopt;
}

std::optional<std::string> TeamTaskBoard::post(const std::string& description, const std::string& posted_by,
                                               const std::optional<std::string>& assignee) {
  // Held to the end, so the capacity check, the id number and the append are one step and ids rise
  // in posting order.
  auto tasks = platform::write_or_recover(tasks_);
  if (tasks->size() >= kCapacity) return std::nullopt;
  std::string id;
  {
    auto next = platform::write_or_recover(next_id_);
    id = fmt::format("task-{}", *next);
    ++*next;
  }
  const std::int64_t now = now_seconds();
  TeamTask task;
  task.id = id;
  task.description = description;
  task.posted_by = posted_by;
  task.assigned_to = assignee;
  // A task posted with an assignee skips Open, so claim passes over it unless it is later
  // rejected.
  task.status = assignee ? TaskStatus::InProgress : TaskStatus::Open;
  task.created_at = now;
  task.updated_at = now;
  tasks->push_back(std::move(task));
  return id;
}

std::optional<TeamTask> TeamTaskBoard::claim(const std::string& member) {
  auto tasks = platform::write_or_recover(tasks_);
  // The scan runs in posting order and treats both statuses alike: with task-1 rejected and task-2
  // open, task-1 is handed out again first.
  for (auto& t : *tasks) {
    if (t.status != TaskStatus::Open && t.status != TaskStatus::Rejected) continue;
    t.assigned_to = member;
    t.status = TaskStatus::InProgress;
    t.updated_at = now_seconds();
    return t;
  }
  return std::nullopt;
}

bool TeamTaskBoard::complete(const std::string& task_id, const std::string& result) {
  auto tasks = platform::write_or_recover(tasks_);
  TeamTask* t = find_task(*tasks, task_id);
  if (!t) return false;
  t->result = result;
  t->status = TaskStatus::InReview;
  t->updated_at = now_seconds();
  return true;
}

bool TeamTaskBoard::approve(const std::string& task_id) {
  // The temporary guard lives until the full expression ends, so the lock covers the whole of
  // end_review.
  return end_review(*platform::write_or_recover(tasks_), task_id, TaskStatus::Done);
}

bool TeamTaskBoard::reject(const std::string& task_id) {
  return end_review(*platform::write_or_recover(tasks_), task_id, TaskStatus::Rejected);
}

std::optional<TeamTask> TeamTaskBoard::get(const std::string& task_id) const {
  auto tasks = platform::read_or_recover(tasks_);
  const TeamTask* t = find_task(*tasks, task_id);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<TeamTask> TeamTaskBoard::by_status(TaskStatus status) const {
  auto tasks = platform::read_or_recover(tasks_);
  std::vector<TeamTask> out;
  for (const auto& t : *tasks)
    if (t.status == status) out.push_back(t);
  return out;
}

std::vector<TeamTask> TeamTaskBoard::by_assignee(const std::string& member) const {
  auto tasks = platform::read_or_recover(tasks_);
  std::vector<TeamTask> out;
  // An unassigned task matches no member, not even an empty name, because an empty optional never
  // equals a string.
  for (const auto& t : *tasks)
    if (t.assigned_to == member) out.push_back(t);
  return out;
}

std::size_t TeamTaskBoard::len() const { return platform::read_or_recover(tasks_)->size(); }

TaskStats TeamTaskBoard::stats() const {
  // One lock for the whole pass makes the counts describe a single moment, so outstanding() never
  // mixes two states of the board.
  auto tasks = platform::read_or_recover(tasks_);
  TaskStats s;
  for (const auto& t : *tasks) {
    switch (t.status) {
      case TaskStatus::Open: ++s.open; break;
      case TaskStatus::InProgress: ++s.in_progress; break;
      case TaskStatus::InReview: ++s.in_review; break;
      case TaskStatus::Done: ++s.done; break;
      case TaskStatus::Rejected: ++s.rejected; break;
    }
  }
  return s;
}

}  // namespace zuv::agent_teams
