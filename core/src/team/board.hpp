#pragma once
// A team's shared task board: the tasks of one team run in posting order, at
// most 50, handed out as copies. Safe to share between threads; every
// operation holds the board's lock only for its own length and waits on
// nothing else meanwhile. Touches nothing outside itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rwlock.hpp"

namespace zuv::agent_teams {

enum class TaskStatus { Open, InProgress, InReview, Done, Rejected };

// "open", "in_progress", "in_review", "done" or "rejected".
const char* status_text(TaskStatus status);
// Exactly one of the five texts; nullopt for anything else (case matters).
std::optional<TaskStatus> parse_status(std::string_view text);

struct TeamTask {
  std::string id;  // "task-{n}", unique within its board
  std::string description;
  std::string posted_by;
  std::optional<std::string> assigned_to;  // cleared on rejection
  TaskStatus status = TaskStatus::Open;
  std::optional<std::string> result;  // the latest complete(); kept through rejection
  std::int64_t created_at = 0;        // whole Unix seconds, UTC
  std::int64_t updated_at = 0;
};

// The board's counts by status.
struct TaskStats {
  std::size_t open = 0;
  std::size_t in_progress = 0;
  std::size_t in_review = 0;
  std::size_t done = 0;
  std::size_t rejected = 0;
  // open + in_progress + in_review + rejected: work a run still waits for.
  std::size_t outstanding() const { return open + in_progress + in_review + rejected; }
};

class TeamTaskBoard {
 public:
  // Every board holds at most this many tasks, done ones included.
  static constexpr std::size_t kCapacity = 50;

  TeamTaskBoard() = default;
  TeamTaskBoard(const TeamTaskBoard&) = delete;
  TeamTaskBoard& operator=(const TeamTaskBoard&) = delete;

  // Appends a task (open, or in progress for `assignee`) and returns its id;
  // nullopt when the board is full, which uses up no id number.
  std::optional<std::string> post(const std::string& description, const std::string& posted_by,
                                  const std::optional<std::string>& assignee = std::nullopt);
  // The first open or rejected task, now in progress for `member`.
  std::optional<TeamTask> claim(const std::string& member);
  // Stores the result and puts the task in review, whatever its status;
  // false for an unknown id.
  bool complete(const std::string& task_id, const std::string& result);
  // in_review -> done; false for an unknown id or another status.
  bool approve(const std::string& task_id);
  // in_review -> rejected, assignee cleared, result kept; false otherwise.
  bool reject(const std::string& task_id);

  std::optional<TeamTask> get(const std::string& task_id) const;
  std::vector<TeamTask> by_status(TaskStatus status) const;
  std::vector<TeamTask> by_assignee(const std::string& member) const;
  std::size_t len() const;
  TaskStats stats() const;

 private:
  platform::RwLock<std::vector<TeamTask>> tasks_;
  // Taken only by post, always after tasks_.
  platform::RwLock<std::uint64_t> next_id_{1};
};

}  // namespace zuv::agent_teams
