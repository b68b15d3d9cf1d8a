/*
 * Collects a run's events on a background thread, which takes them from the channel until recv
 * yields nothing. That needs all senders gone, both tx_ and the copies handed out; closed_ is then
 * set and waiters wake.
 */
#include "support/agent/event_log.hpp"

#include "platform/channel.hpp"

namespace zuv::testing {

EventLog::EventLog(std::size_t capacity) {
  auto [tx, rx] = platform::channel<agent::AgentEvent>(capacity);
  tx_ = std::move(tx);
  thread_ = std::thread([this, rx = std::move(rx)]() mutable {
    while (auto ev = rx.recv()) {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(*ev));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

EventLog::~EventLog() {
  // The sender must go before the join: while tx_ lives the channel stays open and the thread
  // keeps waiting in recv.
  tx_.reset();
  if (thread_.joinable()) thread_.join();
}

agent::EventSender EventLog::sender() {
  agent::EventSender s = *tx_;
  // From here closing depends on the caller's copies alone. tx_ is now empty, so call sender() at
  // most once, and not after wait_closed().
  tx_.reset();
  return s;
}

std::vector<agent::AgentEvent> EventLog::wait_closed() {
  tx_.reset();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(20), [&] { return closed_; });
  return events_;
}

std::vector<agent::AgentEvent> EventLog::snapshot() {
  std::lock_guard lk(mu_);
  return events_;
}

bool EventLog::wait_for(std::string_view type, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_)
      if (e.type() == type) return true;
    return false;
  });
}

std::vector<std::string> types_of(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

}  // namespace zuv::testing
