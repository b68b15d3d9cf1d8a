#pragma once
// An event loop: epoll for descriptors, an eventfd for wake-ups from other
// threads, a deadline heap of its own for timers, and a ready queue of
// coroutine handles and jobs. Each runtime worker runs one for good; a thread
// that waits synchronously (block_on) runs its own until its work is done.
//
// post() may be called from any thread. Everything else (descriptors,
// timers, running) belongs to the thread that runs the loop, and the
// callbacks it makes (IoWatch::on_io, LoopTimer::on_timer, jobs, resumed
// coroutines) run there, one at a time; none of them may block.
#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/unique_function.hpp"

struct epoll_event;

namespace zuv::platform {

// A descriptor watched by a loop. Stays where it is while watched.
class IoWatch {
 public:
  virtual ~IoWatch() = default;
  // `events`: the epoll bits that came (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
  virtual void on_io(std::uint32_t events) = 0;

 private:
  friend class EventLoop;
  int fd_ = -1;  // -1 while not watched
};

// A one-shot timer of a loop. Stays where it is while armed.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  virtual void on_timer() = 0;
  bool armed() const { return index_ != kNone; }

 private:
  friend class EventLoop;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Clock::time_point due_{};
  std::uint64_t seq_ = 0;
  std::size_t index_ = kNone;
};

class EventLoop {
 public:
  // What another part keeps for each loop (the HTTP transfers' multi handle):
  // it goes with the loop, before the loop's descriptors, whichever thread
  // ran the loop last.
  class Attachment {
   public:
    virtual ~Attachment() = default;
  };

  // Throws zuv::Error when the descriptors cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop running on this thread, or nullptr.
  static EventLoop* current();
  // The same, for what must run under a loop: throws zuv::Error without one.
  static EventLoop& running();

  // Any thread: runs the handle or job on the loop's thread, in post order.
  void post(std::coroutine_handle<> h);
  void post_job(Job job);

  // Loop thread only. Watching a watched descriptor again changes its events.
  void watch(IoWatch& w, int fd, std::uint32_t events);
  void unwatch(IoWatch& w);
  // Arms (or re-arms) the timer for `due`; equal deadlines fire in arming order.
  void arm(LoopTimer& t, Clock::time_point due);
  void disarm(LoopTimer& t);
  // Loop thread only.
  std::unique_ptr<Attachment>& attachment() { return attachment_; }

  // Runs on the calling thread until `done` is true (set by what runs here)
  // or the deadline passes; gives `done`. A coroutine it resumes may run the
  // loop again (a nested block_on); an IoWatch or LoopTimer callback may not.
  // A loop may be run by one thread after another, never by two at once.
  bool run_until(const bool& done, Deadline deadline = std::nullopt);
  // Runs what is ready now (posts, due timers, ready descriptors) without waiting.
  void run_ready();
  // For a loop that no thread runs for a while, watched through descriptor()
  // by another loop: from now on a post writes the wake-up descriptor, which
  // is written at once when something is queued already. Gives the earliest
  // timer's deadline, which the watcher must keep. Loop thread only, last.
  std::optional<Clock::time_point> leave();
  // The loop is to be run again: a post needs no wake-up until the next wait.
  void enter();
  // The epoll descriptor: readable while something of the loop is ready.
  int descriptor() const { return epoll_fd_; }
  // Any thread, for a descriptor that only `w` watches: watches it for
  // `events` (with EPOLLONESHOT, until they come once and then again from
  // the next call; EPOLLONESHOT alone watches for nothing). The first call
  // adds it; it stays added until the loop's thread unwatches it.
  void watch_any(IoWatch& w, int fd, std::uint32_t events);
  // Runs on the calling thread for good.
  [[noreturn]] void run_forever();
  // Any thread, for a loop run for good: whether it waits in epoll_wait
  // with nothing queued (a hint: it may wake at once).
  bool waiting() const { return sleeping_.load(std::memory_order_relaxed); }

 private:
  struct Item {
    std::coroutine_handle<> handle;
    Job job;
  };
  void push(Item item);
  // One round: ready items, due timers, then descriptors (waiting for them
  // only when nothing else is to do).
  void turn(const bool* done, Deadline deadline);
  bool fire_timers();
  void wait_io(int timeout_ms);
  void heap_swap(std::size_t a, std::size_t b);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  bool earlier(std::size_t a, std::size_t b) const;

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::vector<Item> queue_;  // under mu_
  // Written under mu_: the loop is in epoll_wait and needs the eventfd.
  // Atomic for waiting(), which reads it without the lock.
  std::atomic<bool> sleeping_{false};
  std::vector<LoopTimer*> timers_;
  std::uint64_t next_seq_ = 0;
  // The batch of events being handled: unwatch() clears its entries.
  static constexpr int kBatch = 64;
  std::array<IoWatch*, kBatch> batch_{};
  int batch_size_ = 0;
  std::unique_ptr<Attachment> attachment_;
};

}  // namespace zuv::platform
