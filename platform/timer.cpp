#include "platform/timer.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/thread_exit.hpp"

namespace zuv::platform {

namespace detail {
// Guarded by the timer's mutex.
struct TimerEntry {
  enum class State { Queued, Running, Done };
  const void* timer = nullptr;  // the timer's state that runs it (set once)
  State state = State::Queued;
  bool cancelled = false;  // asked while Running: not re-armed
  std::chrono::nanoseconds period{0};  // zero: one run only
  UniqueFunction<bool()> fn;           // held by the timer thread while Running
};
}  // namespace detail

namespace {

using Entry = detail::TimerEntry;

// A long wait is cut into slices: the condition variable's clock conversion
// is not trusted with instants near the end of the clock's range.
constexpr auto kLongestWait = std::chrono::hours(1);
// Cancelled entries stay in the heap until their deadline; past this many
// (and half the heap) they are swept out at once.
constexpr std::size_t kSweepAt = 64;

Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
  Clock::duration::rep sum;
  const auto step = std::chrono::duration_cast<Clock::duration>(d).count();
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(sum));
}

struct Slot {
  Clock::time_point due;
  std::uint64_t seq;  // equal deadlines run in registration order
  std::shared_ptr<Entry> entry;
};

// std::*_heap keep the greatest in front: the greatest is the earliest here.
bool later(const Slot& a, const Slot& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

}  // namespace

struct Timer::Impl {
  std::mutex mu;
  std::condition_variable wake;     // the heap's front changed
  std::condition_variable run_end;  // the running entry finished its run
  std::vector<Slot> heap;
  std::uint64_t next_seq = 0;
  std::size_t live = 0;       // entries not Done
  std::size_t tombstones = 0;  // slots of cancelled entries still in the heap
  std::shared_ptr<Entry> running;
  std::thread::id thread_id;  // the timer thread
  std::atomic<bool> started{false};

  // Under the lock: starts the timer thread unless it runs.
  void start_thread() {
    if (started.load()) return;
    std::thread th([this] { loop(); });
    thread_id = th.get_id();
    th.detach();
    started.store(true);
  }

  // In a forked child, with the lock held since the fork (and no callback
  // running then): the registrations go on in a state of the child's own,
  // whose thread starts at the child's first need.
  Impl* carried_over() {
    auto* next = new Impl;
    for (Slot& slot : heap) {
      if (slot.entry->state == Entry::State::Done) continue;
      slot.entry->timer = next;
      next->heap.push_back(std::move(slot));
    }
    std::make_heap(next->heap.begin(), next->heap.end(), later);
    next->next_seq = next_seq;
    next->live = live;
    return next;
  }

  void push(Clock::time_point due, std::shared_ptr<Entry> e) {
    heap.push_back(Slot{due, next_seq++, std::move(e)});
    std::push_heap(heap.begin(), heap.end(), later);
    if (heap.front().seq == next_seq - 1) wake.notify_one();
  }

  void sweep() {
    std::erase_if(heap, [](const Slot& s) { return s.entry->state == Entry::State::Done; });
    std::make_heap(heap.begin(), heap.end(), later);
    tombstones = 0;
  }

  // Marks the entry done; returns its callback for destruction outside the lock.
  UniqueFunction<bool()> cancel(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Entry>& e) {
    UniqueFunction<bool()> drop;
    if (e->state == Entry::State::Queued) {
      e->state = Entry::State::Done;
      --live;
      drop = std::move(e->fn);
      if (++tombstones >= kSweepAt && tombstones * 2 >= heap.size()) sweep();
    } else {
      if (e->state == Entry::State::Running && !e->cancelled) {
        e->cancelled = true;
        --live;
      }
      // Also after its last run the entry counts as running until its
      // captures are destroyed.
      if (running == e && std::this_thread::get_id() != thread_id) run_end.wait(lk, [&] { return running != e; });
    }
    return drop;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "zuv-code-timer");
    std::unique_lock lk(mu);
    for (;;) {
      if (heap.empty()) {
        wake.wait(lk);
        continue;
      }
      if (heap.front().entry->state == Entry::State::Done) {
        std::pop_heap(heap.begin(), heap.end(), later);
        heap.pop_back();
        --tombstones;
        continue;
      }
      const auto now = Clock::now();
      const Clock::time_point due = heap.front().due;
      if (due > now) {
        wake.wait_until(lk, std::min(due, saturating_add(now, kLongestWait)));
        continue;
      }
      std::pop_heap(heap.begin(), heap.end(), later);
      std::shared_ptr<Entry> e = std::move(heap.back().entry);
      heap.pop_back();
      e->state = Entry::State::Running;
      running = e;
      UniqueFunction<bool()> fn = std::move(e->fn);
      lk.unlock();
      bool again = false;
      try {
        again = fn();
      } catch (const ThreadExit&) {
        throw;
      } catch (...) {
        again = e->period.count() > 0;
      }
      lk.lock();
      bool rearm = again && e->period.count() > 0 && !e->cancelled;
      Clock::time_point next;
      if (rearm) {
        next = saturating_add(due, e->period);
        if (next < Clock::now()) next = saturating_add(Clock::now(), e->period);
        rearm = next != Clock::time_point::max();  // beyond the clock's range: never again
      }
      if (rearm) {
        e->fn = std::move(fn);
        e->state = Entry::State::Queued;
        push(next, e);
      } else {
        if (!e->cancelled) --live;
        e->state = Entry::State::Done;
        // The captures die before a waiting cancel() returns, and outside the
        // lock: their destructors may cancel other timers.
        lk.unlock();
        fn = nullptr;
        lk.lock();
      }
      running.reset();
      lk.unlock();
      run_end.notify_all();
      e.reset();
      lk.lock();
    }
  }
};

namespace {
Timer* g_timer = nullptr;
}  // namespace

Timer& Timer::get() {
  // Leaked on purpose: the timer serves the rest of the process.
  static Timer* t = new Timer();
  if (!t->impl_->started.load()) {  // a forked child's first need
    std::lock_guard lk(t->impl_->mu);
    t->impl_->start_thread();
  }
  return *t;
}

Timer::Timer() : impl_(new Impl) {
  // A forked child has no timer thread, and the objects it inherited keep
  // their registrations: the fork waits for a callback that runs and holds
  // the lock across, so that the child finds every registration queued,
  // and takes them over in a state of its own (the parent's lock and
  // condition variables are left as they are).
  g_timer = this;
  pthread_atfork(
      [] {
        Impl& impl = *g_timer->impl_;
        std::unique_lock lk(impl.mu);
        if (std::this_thread::get_id() != impl.thread_id) impl.run_end.wait(lk, [&] { return !impl.running; });
        lk.release();
      },
      [] { g_timer->impl_->mu.unlock(); }, [] { g_timer->impl_ = g_timer->impl_->carried_over(); });
  std::lock_guard lk(impl_->mu);
  impl_->start_thread();
}

TimerHandle Timer::add(Clock::time_point when, std::chrono::nanoseconds period, UniqueFunction<bool()> fn) {
  auto e = std::make_shared<Entry>();
  e->timer = impl_;
  e->period = period;
  e->fn = std::move(fn);
  std::lock_guard lk(impl_->mu);
  impl_->start_thread();
  ++impl_->live;
  impl_->push(when, e);
  return TimerHandle(std::move(e));
}

TimerHandle Timer::at(Clock::time_point when, Job fn) {
  return add(when, std::chrono::nanoseconds(0), [fn = std::move(fn)]() mutable {
    fn();
    return false;
  });
}

TimerHandle Timer::every(std::chrono::nanoseconds period, UniqueFunction<bool()> fn, Clock::time_point first) {
  return add(first, std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1)), std::move(fn));
}

std::size_t Timer::pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->live;
}

TimerHandle& TimerHandle::operator=(TimerHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void TimerHandle::cancel() {
  if (!entry_) return;
  auto& impl = *Timer::get().impl_;
  if (entry_->timer != &impl) {  // the parent's, in a forked child: it never runs here
    entry_.reset();
    return;
  }
  UniqueFunction<bool()> drop;
  {
    std::unique_lock lk(impl.mu);
    drop = impl.cancel(lk, entry_);
  }
  entry_.reset();
}

bool TimerHandle::active() const {
  if (!entry_ || entry_->timer != Timer::get().impl_) return false;
  std::lock_guard lk(Timer::get().impl_->mu);
  return entry_->state != detail::TimerEntry::State::Done && !entry_->cancelled;
}

}  // namespace zuv::platform
