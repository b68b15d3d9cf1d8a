#pragma once
// The one place where the lane queue waits for time. Its scheduler thread
// sleeps here between ticks, and runs the timed work that falls due meanwhile
// (the end of a retry delay, a command's time limit), so no pooled thread is
// held only to wait. Entries run on the scheduler thread and must be short.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/cancel.hpp"

namespace zuv_lane {

class Timers {
 public:
  using Clock = zuv::platform::Clock;

  // Runs fn at `due` (or at the next wait after it). After stop() fn is
  // dropped at once, releasing what it holds.
  void at(Clock::time_point due, std::function<void()> fn);
  // Waits until `until`, running every entry that falls due; returns early,
  // false, once stop() was called.
  bool run_until(Clock::time_point until);
  // Ends every wait and drops the waiting entries.
  void stop();

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t seq;  // keeps entries of one instant in order
    std::function<void()> fn;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::uint64_t next_seq_ = 0;
  bool stopped_ = false;
};

}  // namespace zuv_lane
