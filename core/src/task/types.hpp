#pragma once
// The records of tracked work: one tool call or one agent run, from
// registration to completion or failure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/value.hpp"
#include "platform/time.hpp"

namespace zuv::task {

// A random version-4 UUID, compared and hashed by its bytes.
class TaskId {
 public:
  static TaskId create();
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // Lower-case hyphenated form.
  std::string to_string() const;
  auto operator<=>(const TaskId&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct TaskType {
  struct Tool {
    std::string name;
    Value args;
  };
  struct Agent {
    std::string agent_type;
    std::string workspace;
    std::string prompt;
  };
  std::variant<Tool, Agent> value;
};

enum class TaskStatus { Pending, Running, Completed, Failed };
inline bool is_finished(TaskStatus s) { return s == TaskStatus::Completed || s == TaskStatus::Failed; }

struct Task {
  TaskId id;
  TaskType task_type;
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  platform::SystemTime started_at;
  std::optional<platform::SystemTime> completed_at;
  std::optional<std::string> error;

  // A fresh id, Pending, started_at now.
  static Task create(TaskType task_type, std::string description);
  // "Tool: {name}"
  static Task tool(std::string name, Value args);
  // "Agent: {agent_type}"
  static Task agent(std::string agent_type, std::string workspace, std::string prompt);

  // Whole milliseconds from started_at to completed_at (0 when earlier);
  // absent while the task is not finished.
  std::optional<std::uint64_t> duration_ms() const;
};

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t millis_between(platform::SystemTime from, platform::SystemTime to);

}  // namespace zuv::task

template <>
struct std::hash<zuv::task::TaskId> {
  std::size_t operator()(const zuv::task::TaskId& id) const noexcept;
};
