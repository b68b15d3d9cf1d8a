/*
 * Keeps a bounded list of recent tool calls beside running totals per tool and of tokens.
 */
#include "task/progress.hpp"

namespace zuv::task {

ProgressTracker::ProgressTracker(std::size_t max_activities) : max_activities_(max_activities) {}

void ProgressTracker::track_tool_call(std::string tool, std::string args, bool success) {
  if (!enabled_) return;
  // Must come before the push, which moves the name away. Totals aren't bounded: with a maximum of
  // 0 the call is counted, then its activity is dropped at once.
  ++tool_counts_[tool];
  recent_activities_.push_front(ToolActivity{std::move(tool), std::move(args), success, platform::now_utc()});
  while (recent_activities_.size() > max_activities_) recent_activities_.pop_back();
}

void ProgressTracker::add_token_usage(std::uint64_t input, std::uint64_t output,
                                      std::optional<std::uint64_t> cache_read,
                                      std::optional<std::uint64_t> cache_write) {
  if (!enabled_) return;
  token_usage_.input_tokens += input;
  token_usage_.output_tokens += output;
  // An absent cache count adds nothing.
  if (cache_read) token_usage_.cache_read_tokens += *cache_read;
  if (cache_write) token_usage_.cache_write_tokens += *cache_write;
}

}  // namespace zuv::task
