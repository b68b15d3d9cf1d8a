#pragma once
// Run events for tests: a log that drains a run's event channel on its own
// thread, and helpers that pick events out of what it collected.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"

namespace zuv::testing {

class EventLog {
 public:
  explicit EventLog(std::size_t capacity = 64);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The sender for one run; the log closes once every copy is gone.
  agent::EventSender sender();
  // Drops the log's own sender when sender() was never called, waits (up to
  // 20 s) until the channel closed, then returns every event.
  std::vector<agent::AgentEvent> wait_closed();
  std::vector<agent::AgentEvent> snapshot();
  // Whether an event of the type arrived within the time-out.
  bool wait_for(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<agent::EventSender> tx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<agent::AgentEvent> events_;
  bool closed_ = false;
  std::thread thread_;
};

std::vector<std::string> types_of(const std::vector<agent::AgentEvent>& events);

// Copies of the events of one kind, in order.
template <class K>
std::vector<K> all_of(const std::vector<agent::AgentEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events)
    if (auto* k = e.get<K>()) out.push_back(*k);
  return out;
}

}  // namespace zuv::testing
