#pragma once
// Per-session tool activity and token counters. The tracker has no lock of
// its own: it lives behind a shared reader-writer lock whose writers only
// ever try it, so recording never slows a run.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/rwlock.hpp"
#include "platform/time.hpp"

namespace zuv::task {

struct ToolActivity {
  std::string tool;
  std::string args;
  bool success = false;
  platform::SystemTime timestamp;
};

struct TaskTokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
};

class ProgressTracker {
 public:
  explicit ProgressTracker(std::size_t max_activities = 0);

  // Counts the call and puts it at the front of the recent calls, dropping
  // the oldest beyond max_activities; nothing while disabled.
  void track_tool_call(std::string tool, std::string args, bool success);
  // Adds one response's counts; nothing while disabled.
  void add_token_usage(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> cache_read,
                       std::optional<std::uint64_t> cache_write);

  const std::deque<ToolActivity>& recent_activities() const { return recent_activities_; }
  std::size_t max_activities() const { return max_activities_; }
  const std::map<std::string, std::uint64_t>& tool_counts() const { return tool_counts_; }
  const TaskTokenUsage& token_usage() const { return token_usage_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }

 private:
  std::deque<ToolActivity> recent_activities_;
  std::size_t max_activities_;
  std::map<std::string, std::uint64_t> tool_counts_;
  TaskTokenUsage token_usage_;
  bool enabled_ = true;
};

using SharedProgressTracker = std::shared_ptr<platform::RwLock<ProgressTracker>>;

}  // namespace zuv::task
