#include "platform/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/async.hpp"
#include "platform/error.hpp"

namespace zuv::platform {

namespace {
thread_local EventLoop* t_current = nullptr;

// Restores the thread's loop when a run ends, also by an exception.
class CurrentLoop {
 public:
  explicit CurrentLoop(EventLoop* loop) : previous_(std::exchange(t_current, loop)) {}
  ~CurrentLoop() { t_current = previous_; }
  CurrentLoop(const CurrentLoop&) = delete;
  CurrentLoop& operator=(const CurrentLoop&) = delete;

 private:
  EventLoop* previous_;
};

// epoll_wait's time-out for a deadline: rounded up, so that a timer is never
// found not yet due after the wait.
int timeout_until(Clock::time_point due) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}
}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw Error::os(errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(epoll_fd_);
    throw Error::os(err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

EventLoop::~EventLoop() {
  attachment_.reset();  // it may still unwatch and disarm
  // A poster that just pushed may still hold the lock: it is let go first.
  std::lock_guard lk(mu_);
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

EventLoop* EventLoop::current() { return t_current; }

EventLoop& EventLoop::running() {
  if (!t_current) throw Error(ErrorKind::Internal, "awaited outside an event loop (spawn or block_on it)");
  return *t_current;
}

void EventLoop::post(std::coroutine_handle<> h) { push(Item{h, nullptr}); }

void EventLoop::post_job(Job job) { push(Item{nullptr, std::move(job)}); }

void EventLoop::push(Item item) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(item));
  if (sleeping_.load(std::memory_order_relaxed)) {
    sleeping_.store(false, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    // Under the lock: the loop (and its descriptor) may go once the lock is let go.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::watch(IoWatch& w, int fd, std::uint32_t events) {
  if (w.fd_ >= 0 && w.fd_ != fd) unwatch(w);
  watch_any(w, fd, events);
}

void EventLoop::watch_any(IoWatch& w, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &w;
  if (w.fd_ == fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    return;
  }
  w.fd_ = fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void EventLoop::unwatch(IoWatch& w) {
  if (w.fd_ < 0) return;
  // A descriptor closed already left the epoll set by itself.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd_, nullptr);
  w.fd_ = -1;
  for (int i = 0; i < batch_size_; ++i)
    if (batch_[i] == &w) batch_[i] = nullptr;
}

bool EventLoop::earlier(std::size_t a, std::size_t b) const {
  const LoopTimer& x = *timers_[a];
  const LoopTimer& y = *timers_[b];
  return x.due_ != y.due_ ? x.due_ < y.due_ : x.seq_ < y.seq_;
}

void EventLoop::heap_swap(std::size_t a, std::size_t b) {
  std::swap(timers_[a], timers_[b]);
  timers_[a]->index_ = a;
  timers_[b]->index_ = b;
}

void EventLoop::sift_up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!earlier(i, parent)) break;
    heap_swap(i, parent);
    i = parent;
  }
}

void EventLoop::sift_down(std::size_t i) {
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < timers_.size() && earlier(l, least)) least = l;
    if (r < timers_.size() && earlier(r, least)) least = r;
    if (least == i) return;
    heap_swap(i, least);
    i = least;
  }
}

void EventLoop::arm(LoopTimer& t, Clock::time_point due) {
  disarm(t);
  t.due_ = due;
  t.seq_ = next_seq_++;
  t.index_ = timers_.size();
  timers_.push_back(&t);
  sift_up(t.index_);
}

void EventLoop::disarm(LoopTimer& t) {
  if (t.index_ == LoopTimer::kNone) return;
  const std::size_t i = t.index_;
  heap_swap(i, timers_.size() - 1);
  timers_.pop_back();
  t.index_ = LoopTimer::kNone;
  if (i < timers_.size()) {
    sift_down(i);
    sift_up(i);
  }
}

bool EventLoop::fire_timers() {
  bool fired = false;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.front()->due_ <= now) {
    LoopTimer* t = timers_.front();
    disarm(*t);
    fired = true;
    t->on_timer();
  }
  return fired;
}

void EventLoop::wait_io(int timeout_ms) {
  epoll_event events[kBatch];
  const int n = ::epoll_wait(epoll_fd_, events, kBatch, timeout_ms);
  if (timeout_ms != 0) {
    // Awake: what the callbacks below post needs no wake-up.
    std::lock_guard lk(mu_);
    sleeping_.store(false, std::memory_order_relaxed);
  }
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) batch_[i] = static_cast<IoWatch*>(events[i].data.ptr);
  batch_size_ = n;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
      continue;
    }
    // Unwatched by an earlier callback of this batch: the event is stale.
    if (IoWatch* w = batch_[i]) w->on_io(events[i].events);
  }
  batch_size_ = 0;
}

void EventLoop::turn(const bool* done, Deadline deadline) {
  std::vector<Item> running;
  {
    std::lock_guard lk(mu_);
    running.swap(queue_);
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    Item& item = running[i];
    if (item.handle) {
      detail::resume_chain(item.handle);
    } else {
      std::exchange(item.job, nullptr)();
    }
    if (done && *done && i + 1 < running.size()) {
      // What this round did not reach runs in the thread's next run.
      std::lock_guard lk(mu_);
      queue_.insert(queue_.begin(), std::make_move_iterator(running.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                    std::make_move_iterator(running.end()));
      return;
    }
  }
  if (!running.empty()) {
    // The buffer goes back to the queue, so that posting does not allocate.
    running.clear();
    std::lock_guard lk(mu_);
    if (queue_.empty()) queue_.swap(running);
  }
  if (fire_timers() || (done && *done)) return;
  int timeout = -1;
  if (!timers_.empty()) timeout = timeout_until(timers_.front()->due_);
  if (deadline) timeout = timeout < 0 ? timeout_until(*deadline) : std::min(timeout, timeout_until(*deadline));
  {
    std::lock_guard lk(mu_);
    if (!queue_.empty()) timeout = 0;
    sleeping_.store(timeout != 0, std::memory_order_relaxed);
  }
  wait_io(timeout);
}

bool EventLoop::run_until(const bool& done, Deadline deadline) {
  CurrentLoop mark(this);
  // A deadline passed already still lets what is ready run once.
  while (!done) {
    turn(&done, deadline);
    if (deadline && Clock::now() >= *deadline) break;
  }
  return done;
}

void EventLoop::run_ready() {
  CurrentLoop mark(this);
  turn(nullptr, Clock::now());
}

void EventLoop::enter() {
  std::lock_guard lk(mu_);
  sleeping_.store(false, std::memory_order_relaxed);
}

std::optional<Clock::time_point> EventLoop::leave() {
  {
    std::lock_guard lk(mu_);
    sleeping_.store(true, std::memory_order_relaxed);
    if (!queue_.empty()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  if (timers_.empty()) return std::nullopt;
  return timers_.front()->due_;
}

void EventLoop::run_forever() {
  CurrentLoop mark(this);
  for (;;) turn(nullptr, std::nullopt);
}

}  // namespace zuv::platform
