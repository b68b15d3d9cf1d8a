#pragma once
// The cron scheduler of a session: a table of scheduled prompts that a
// one-second ticker on the process-wide timer checks, posting a ScheduledFire
// for each prompt that falls due. The session runs the fired prompts; the
// scheduler only posts them. Also the helpers that parse and print intervals.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/timer.hpp"

namespace zuv::scheduler {

using Clock = platform::Clock;

inline constexpr std::size_t kMaxTasks = 50;
// A recurring task fires a last time once it is this old.
inline constexpr std::uint64_t kMaxTaskAgeSecs = 72 * 3600;
// No interval longer than this is representable (the monotonic clock counts
// nanoseconds in 64 bits).
inline constexpr std::uint64_t kMaxIntervalSecs = 9'223'372'036ULL;

struct ScheduledTask {
  std::string id;  // 8 lower-case hexadecimal characters
  std::string prompt;
  std::chrono::seconds interval{0};
  bool recurring = true;
  Clock::time_point created_at;
  Clock::time_point next_fire;
  std::uint64_t fire_count = 0;  // fires posted; passes merged into a waiting fire add none
  // Set while a fire of this task waits in the channel; shared with that fire.
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
};

struct ScheduledTaskInfo {
  std::string id;
  std::string prompt;
  std::uint64_t interval_secs = 0;
  bool recurring = true;
  std::uint64_t fire_count = 0;
  std::uint64_t next_fire_in_secs = 0;  // 0 once due
};

struct ScheduledFire {
  std::string task_id;
  std::string prompt;
  std::shared_ptr<std::atomic<bool>> waiting;  // cleared when the fire is taken out
};

// The session's end of the fire channel. Taking a fire out lets its task post
// the next one: at most one fire per task waits at a time.
class FireReceiver {
 public:
  FireReceiver() = default;
  explicit FireReceiver(platform::Receiver<ScheduledFire> rx) : rx_(std::move(rx)) {}

  // The next waiting fire, without blocking.
  std::optional<ScheduledFire> try_recv();
  // The next fire, waiting until the deadline; none at the deadline or once closed.
  std::optional<ScheduledFire> recv(platform::Deadline deadline);

 private:
  static std::optional<ScheduledFire> taken(platform::RecvResult<ScheduledFire> r);
  platform::Receiver<ScheduledFire> rx_;
};

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
 public:
  struct Private {};
  explicit CronScheduler(Private, platform::Sender<ScheduledFire> tx) : tx_(std::move(tx)) {}

  // An empty scheduler and the receiving end of its fire channel.
  static std::pair<std::shared_ptr<CronScheduler>, FireReceiver> create();

  // Adds a task and returns its id. Throws zuv::Error "maximum of 50
  // scheduled tasks reached; cancel one with /cron-cancel" when the table is
  // full, and (Invalid) interval_too_long for an interval longer than
  // kMaxIntervalSecs. A negative interval counts as zero; a task of interval
  // zero is due at every pass of the one-second ticker.
  std::string create_task(const std::string& prompt, std::chrono::seconds interval, bool recurring);
  // Removes the task with exactly this id; true when there was one.
  bool cancel_task(const std::string& id);
  // Sorted by id (byte order).
  std::vector<ScheduledTaskInfo> list_tasks() const { return list_tasks_at(Clock::now()); }
  std::vector<ScheduledTaskInfo> list_tasks_at(Clock::time_point now) const;

  // Registers the one-second ticker on the process-wide timer (once; later
  // calls do nothing). The first pass comes a second from now. A tick only
  // checks for due tasks; a pass that has some to post runs on the pool. The
  // registration holds the scheduler weakly and is cancelled with it.
  void start();
  // Whether start() was called.
  bool started() const { return started_.load(); }

  // One scheduling pass (the ticker's work); `now` for passes at a given time.
  void tick() { tick_at(Clock::now()); }
  void tick_at(Clock::time_point now);

  std::size_t task_count() const;

 private:
  // True when a task is due at `now` (the ticker's cheap check).
  bool any_due(Clock::time_point now) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, ScheduledTask> tasks_;
  platform::Sender<ScheduledFire> tx_;
  std::atomic<bool> pass_queued_{false};  // a ticker pass waits for or runs on the pool
  std::atomic<bool> started_{false};
  platform::TimerHandle ticker_;  // last member: cancelled before the rest goes
};

// The per-task delay added to each arming, in whole seconds: SipHash-1-3
// (keys zero) of the id's bytes and 0xFF, mod 1000, as a ten-thousandth of
// the interval, truncated and capped at 900.
std::uint64_t compute_jitter(std::string_view id, std::chrono::seconds interval);

// SipHash-1-3 with the given keys, as compute_jitter uses it.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-2-4, the reference form (for checking the shared rounds).
std::uint64_t siphash24(std::string_view data, std::uint64_t k0, std::uint64_t k1);

// "interval {} is longer than the scheduler's clock can hold (at most
// 9223372036s)", with the interval as written.
std::string interval_too_long(std::string_view interval);
// A whole number of seconds as an interval. Throws zuv::Error (Invalid)
// interval_too_long above kMaxIntervalSecs.
std::chrono::seconds interval_of_secs(std::uint64_t secs);

// "5m", "2h", "+3s", "1d", "0s": a number and one unit of s, m, h or d. None
// for anything else, or when the interval would exceed kMaxIntervalSecs.
std::optional<std::chrono::seconds> parse_interval(std::string_view text);

// The interval and prompt of a /loop argument: "<interval> <prompt>",
// "<prompt> every <interval>", or the whole text every 600 seconds. Throws
// zuv::Error (Invalid) interval_too_long when the interval word it takes
// has that form but a value beyond kMaxIntervalSecs (or beyond 64 bits).
std::pair<std::chrono::seconds, std::string> parse_loop_args(std::string_view text);

// "now", "45s", "1m", "1h 1m", "1d 2h 3m".
std::string format_duration(std::uint64_t seconds);

}  // namespace zuv::scheduler
