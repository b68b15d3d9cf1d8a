#include "platform/runtime.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/cpus.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/runtime_test_seam.hpp"
#include "platform/timer.hpp"

namespace zuv::platform {

namespace {
thread_local bool t_inside = false;
constexpr auto kIdleRetire = std::chrono::seconds(5);
constexpr const char* kThreadName = "zuv-code-worker";

using detail::BlockingCheckForm;

// ZUV_BLOCKING_CHECK=1 aborts and =0 turns the check off; without it, a build
// without optimisation or with a sanitizer aborts and any other build reports.
// (The optimised builds keep their assertions: NDEBUG is no sign of one.)
std::optional<BlockingCheckForm> blocking_check_by_default() {
  if (const char* v = std::getenv("ZUV_BLOCKING_CHECK"); v && *v)
    return std::strcmp(v, "0") == 0 ? std::nullopt : std::optional(BlockingCheckForm::Abort);
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return BlockingCheckForm::Abort;
#else
  return BlockingCheckForm::Report;
#endif
}

struct BlockingCheck {
  std::mutex mu;
  std::optional<BlockingCheckForm> form = blocking_check_by_default();
  std::function<void(const char*)> report;
  std::unordered_set<std::string> reported;  // the waits reported so far, by name
};

BlockingCheck& blocking_check() {
  static BlockingCheck* check = new BlockingCheck;  // used until the process ends
  return *check;
}
}  // namespace

void detail::blocking_wait_on_worker(const char* what) {
  auto& check = blocking_check();
  std::function<void(const char*)> report;
  {
    std::lock_guard lk(check.mu);
    if (!check.form) return;
    if (*check.form == BlockingCheckForm::Report) {
      // Once per wait: a wait in a loop must not flood the output.
      if (!check.reported.insert(what).second) return;
    }
    report = check.report;
  }
  if (report) {
    report(what);
    return;
  }
  const std::string text = std::string(what) + " on a runtime worker thread, which must never block";
  if (*check.form == BlockingCheckForm::Abort) {
    std::fprintf(stderr, "zuv_code: %s\n", text.c_str());
    std::abort();
  }
  log::warn("runtime", text, {{"wait", std::string(what)}});
  log::python_warning(text + " (reported once; the program goes on)");
}

void test_seam::set_blocking_check(std::function<void(const char* what)> report) {
  auto& check = blocking_check();
  std::lock_guard lk(check.mu);
  check.form = report ? BlockingCheckForm::Abort : blocking_check_by_default();
  check.report = std::move(report);
  check.reported.clear();
}

void test_seam::set_blocking_check_form(std::optional<BlockingCheckForm> form) {
  auto& check = blocking_check();
  std::lock_guard lk(check.mu);
  check.form = form;
  check.report = nullptr;
  check.reported.clear();
}

namespace {
// Set in a forked child, where the timer thread starts with the child's
// runtime: at its first need, after the fork has been seen through (the host
// may still be setting up after it then, as an interpreter does).
bool g_forked = false;
unsigned g_forks = 0;  // forks between the process's start and this one
// Watched from the start, not from the runtime's making: a process may have
// used only the timer (an inherited ticker) before it forked.
[[maybe_unused]] const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] {
  g_forked = true;
  ++g_forks;
});

void start_the_timer_in_a_child() {
  if (g_forked) Timer::get();
}
}  // namespace

// The worker threads, started as work needs them: each runs its loop for
// good. Until the first spawn the runtime holds no thread and no descriptor
// of theirs.
struct Runtime::Workers {
  explicit Workers(std::size_t max) : cap(max), loops(new EventLoop*[max]) {}

  const std::size_t cap;
  // loops[0..live) run on their threads; never destroyed, like the runtime.
  const std::unique_ptr<EventLoop*[]> loops;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> next{0};
  std::mutex mu;  // starting one

  // A waiting worker's loop (the workers take turns); when none waits, a
  // new worker's while fewer than the cap have started, so that new work
  // never waits behind work under way; then the next one's.
  EventLoop& pick() {
    const std::size_t started = live.load(std::memory_order_acquire);
    const std::size_t first = next.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < started; ++k)
      if (EventLoop* loop = loops[(first + k) % started]; loop->waiting()) return *loop;
    if (started == cap) return *loops[first % started];
    std::lock_guard lk(mu);
    const std::size_t n = live.load(std::memory_order_relaxed);
    if (n > started) return *loops[n - 1];  // one started meanwhile
    if (!start(n)) return *loops[first % n];
    return *loops[n];
  }

  // Under mu: starts worker n. A thread (or loop) the system refuses leaves
  // the work to those there are; the first one's refusal is thrown.
  bool start(std::size_t n) {
    start_the_timer_in_a_child();
    std::unique_ptr<EventLoop> made;
    try {
      made = std::make_unique<EventLoop>();
      std::thread([loop = made.get()] {
        pthread_setname_np(pthread_self(), kThreadName);
        t_inside = true;
        detail::t_worker_thread = true;
        loop->run_forever();
      }).detach();
    } catch (const std::exception&) {
      if (n == 0) throw;
      return false;
    }
    loops[n] = made.release();
    live.store(n + 1, std::memory_order_release);
    return true;
  }
};

struct Runtime::Pool {
  explicit Pool(std::size_t max_threads) : cap(max_threads) {}

  // An idle thread waits on its own condition; the most recently idle one is
  // woken first, so back-to-back jobs run on one warm thread (and one malloc
  // arena) instead of going round every thread of the pool.
  struct Idler {
    std::condition_variable cv;
    bool woken = false;
  };

  std::mutex mu;
  std::deque<Job> jobs;
  std::vector<Idler*> idlers;  // the most recently idle last
  std::size_t live = 0;
  const std::size_t cap;

  // Called with mu held. When the system refuses a thread, the job stays
  // queued for the next thread that comes free.
  void start_thread() {
    start_the_timer_in_a_child();
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    ++live;
  }

  // Called with mu held: hands the newest job to the most recently idle
  // thread, or starts one when none is idle.
  void dispatch() {
    if (!idlers.empty()) {
      Idler* w = idlers.back();
      idlers.pop_back();
      w->woken = true;
      // Under the lock: the idler's state lives on its stack until it has the lock again.
      w->cv.notify_one();
    } else if (live < cap) {
      start_thread();
    }
  }

  void worker() {
    pthread_setname_np(pthread_self(), kThreadName);
    t_inside = true;
    std::unique_lock lk(mu);
    for (;;) {
      while (jobs.empty()) {
        Idler me;
        idlers.push_back(&me);
        if (!me.cv.wait_for(lk, kIdleRetire, [&] { return me.woken; })) {
          idlers.erase(std::find(idlers.begin(), idlers.end(), &me));
          if (jobs.empty()) {
            --live;
            return;
          }
        }
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }
};

namespace {
Runtime* g_runtime = nullptr;

// The loop of a thread that waits synchronously (block_on), made on its first
// wait and kept for the next.
thread_local std::unique_ptr<EventLoop> t_own_loop;
}  // namespace

Runtime& Runtime::get() {
  // Leaked on purpose: the runtime lives for the rest of the process.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime()
    : pool_(new Pool(kMaxBlockingThreads)),
      core_threads_(2 * usable_cpus()),
      work_threads_(std::min<std::size_t>(core_threads_ / 2, kMaxWorkThreads)) {
  work_pool_ = new Pool(work_threads_);
  workers_ = new Workers(core_threads_);
  // A forked child has only the thread that forked: the parent's workers,
  // pooled threads and loops are not there, and their state (locks another
  // thread may have held, queues, descriptors shared with the parent) is left
  // untouched and never freed. The child starts its own at its first need.
  g_runtime = this;
  pthread_atfork(nullptr, nullptr, [] {
    g_runtime->pool_ = new Pool(kMaxBlockingThreads);
    g_runtime->work_pool_ = new Pool(g_runtime->work_threads_);
    g_runtime->workers_ = new Workers(g_runtime->core_threads_);
    (void)t_own_loop.release();
  });
  // SIGPIPE from a closed pipe or socket must never kill the host process; a
  // handler that the host installed itself already keeps it alive.
  struct sigaction cur {};
  if (sigaction(SIGPIPE, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
}

void Runtime::post(std::coroutine_handle<> h) { host_loop().post(h); }

EventLoop& Runtime::host_loop() { return workers_->pick(); }

namespace {
std::atomic<std::uint64_t> g_driven_timer_sets{0};  // for tests: what setting the timers costs
}  // namespace

std::uint64_t test_seam::driven_timer_sets() { return g_driven_timer_sets.load(std::memory_order_relaxed); }

// The loop of driven coroutines, one after another (DrivenRun). Its
// generation names each use of it. Its host watches two of its descriptors:
// the loop's own, once at a time (while the host runs it now and then), and
// a timer for when the host is to take the loop on while nobody runs it.
// The timer is only ever moved earlier: a thread that drives the loop leaves
// it as it is, and one that fires before the host's time is set once more
// for that time by the host, so that a stream read event by event sets it a
// few times rather than twice per event.
class DrivenLoop : public std::enable_shared_from_this<DrivenLoop> {
 public:
  // How long a thread that stopped running the loop has to come back before
  // the host takes the loop on: a stream's reader between two of its reads
  // mostly comes back within it, where a hand-over to the host and back
  // would cost each side a wake-up.
  static constexpr auto kGrace = std::chrono::milliseconds(2);

  static DrivenRun begin(std::coroutine_handle<> root);
  ~DrivenLoop();
  DrivenLoop(const DrivenLoop&) = delete;
  DrivenLoop& operator=(const DrivenLoop&) = delete;

  // DrivenRun::drive, for generation `gen`.
  bool drive(std::uint64_t gen, const bool& stop, Deadline deadline);
  void post_job(Job job) { loop_.post_job(std::move(job)); }
  bool running_here() const { return EventLoop::current() == &loop_; }
  void end() { ended_ = true; }

 private:
  struct HostWatch final : IoWatch {
    DrivenLoop* self = nullptr;
    bool timer = false;
    void on_io(std::uint32_t) override { self->on_host(timer); }
  };
  enum class Driver { None, Thread, Host };

  DrivenLoop();
  static void destroy(DrivenLoop* loop);
  void on_host(bool timer);
  // The driver hands the loop back: to the host (at once after the host's
  // own turn, after kGrace after a thread's), and to the pool once its
  // coroutine has ended.
  void leave(std::unique_lock<std::mutex>& lk, Driver was);
  void watch_ready(bool on);  // under mu_
  // Under mu_. The timer: set for `due`; the host's time made `due`, with
  // the timer set no later than it.
  void arm_timer(Clock::time_point due);
  void host_from(std::optional<Clock::time_point> due);

  EventLoop loop_;
  EventLoop* host_;
  HostWatch ready_watch_, timer_watch_;
  int timer_fd_ = -1;
  std::mutex mu_;
  std::optional<Clock::time_point> timer_due_;  // what timer_fd_ is set to, if not spent; under mu_
  std::optional<Clock::time_point> host_due_;   // when the host takes the loop on; under mu_
  std::condition_variable left_;
  Driver driver_ = Driver::None;  // under mu_
  std::uint64_t gen_ = 0;         // under mu_
  bool ready_watched_ = false;    // under mu_
  bool ended_ = false;            // the driver's
  const unsigned forks_;          // the process's forks when it was made
};

// The driven loops whose coroutines have ended, kept for the next ones with
// their descriptors and what is attached to them (HTTP connections). A
// forked child starts with none: the parent's are left untouched.
struct DrivenPool {
  static constexpr std::size_t kKept = 64;
  std::mutex mu;
  std::vector<std::shared_ptr<DrivenLoop>> idle;

  static DrivenPool& get() {
    static DrivenPool* pool = [] {
      pthread_atfork(nullptr, nullptr, [] { new (&get()) DrivenPool; });  // the parent's left as they are
      return new DrivenPool;
    }();
    return *pool;
  }
};

DrivenLoop::DrivenLoop() : host_(&Runtime::get().host_loop()), forks_(g_forks) {
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd_ < 0) throw Error::os(errno);
  ready_watch_.self = timer_watch_.self = this;
  timer_watch_.timer = true;
  host_->watch_any(timer_watch_, timer_fd_, EPOLLIN);
  host_->watch_any(ready_watch_, loop_.descriptor(), EPOLLONESHOT);
}

DrivenLoop::~DrivenLoop() { ::close(timer_fd_); }

// A loop goes on its host's thread, which may be handling its descriptors'
// readiness now; a forked child leaves its parent's alone.
void DrivenLoop::destroy(DrivenLoop* loop) {
  if (loop->forks_ != g_forks) return;
  loop->host_->post_job([loop] {
    loop->host_->unwatch(loop->ready_watch_);
    loop->host_->unwatch(loop->timer_watch_);
    delete loop;
  });
}

DrivenRun DrivenRun::begin(std::coroutine_handle<> root) { return DrivenLoop::begin(root); }
bool DrivenRun::drive(const bool& stop, Deadline deadline) const { return loop_->drive(gen_, stop, deadline); }
void DrivenRun::post_job(Job job) const { loop_->post_job(std::move(job)); }
bool DrivenRun::running_here() const { return loop_->running_here(); }
void DrivenRun::end() const { loop_->end(); }

DrivenRun DrivenLoop::begin(std::coroutine_handle<> root) {
  std::shared_ptr<DrivenLoop> loop;
  {
    auto& pool = DrivenPool::get();
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      loop = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!loop) {
    start_the_timer_in_a_child();
    loop = std::shared_ptr<DrivenLoop>(new DrivenLoop, &DrivenLoop::destroy);
  }
  std::unique_lock lk(loop->mu_);
  // The host leaves it alone until kUnclaimed, unless a thread drives it first.
  loop->left_.wait(lk, [&] { return loop->driver_ == Driver::None; });
  loop->watch_ready(false);
  loop->ended_ = false;
  const std::uint64_t gen = ++loop->gen_;
  loop->host_from(Clock::now() + DrivenRun::kUnclaimed);
  loop->loop_.enter();  // only the first driver (or the host) runs what is posted now
  loop->loop_.post(root);
  return DrivenRun(std::move(loop), gen);
}

void DrivenLoop::watch_ready(bool on) {
  if (on == ready_watched_) return;
  host_->watch_any(ready_watch_, loop_.descriptor(), on ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT);
  ready_watched_ = on;
}

void DrivenLoop::arm_timer(Clock::time_point due) {
  g_driven_timer_sets.fetch_add(1, std::memory_order_relaxed);
  timer_due_ = due;
  itimerspec spec{};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  // 0 would disarm it: a deadline at the clock's start is due at once anyway.
  spec.it_value.tv_nsec = std::max<long>(static_cast<long>(ns % 1'000'000'000), spec.it_value.tv_sec == 0 ? 1 : 0);
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Earlier, never later: a host's turn that comes early only sets it again,
// where setting it each time would cost a system call for a time that keeps
// moving on. One past its time has fired, so it is set afresh.
void DrivenLoop::host_from(std::optional<Clock::time_point> due) {
  host_due_ = due;
  if (timer_due_ && *timer_due_ <= Clock::now()) timer_due_.reset();
  if (due && (!timer_due_ || *due < *timer_due_)) arm_timer(*due);
}

bool DrivenLoop::drive(std::uint64_t gen, const bool& stop, Deadline deadline) {
  if (forks_ != g_forks) return false;  // before the lock, which a parent's thread may have held
  std::unique_lock lk(mu_);
  left_.wait(lk, [&] { return driver_ == Driver::None || gen_ != gen; });
  if (gen_ != gen) return false;
  driver_ = Driver::Thread;
  watch_ready(false);
  lk.unlock();
  {
    InsideRuntimeMark mark;
    loop_.run_until(stop, deadline);
  }
  lk.lock();
  leave(lk, Driver::Thread);
  return true;
}

void DrivenLoop::on_host(bool timer) {
  if (timer) {
    // Cleared whoever runs the loop now: the timer is watched level-triggered.
    std::uint64_t expirations;
    [[maybe_unused]] auto n = ::read(timer_fd_, &expirations, sizeof expirations);
  }
  std::unique_lock lk(mu_);
  // Held for the turn, as a waiting thread holds the loop it drives; one let
  // go of already only waits here to be destroyed. (Asked under the lock,
  // which orders it after the loop's making.)
  const auto self = weak_from_this().lock();
  if (!self) return;
  if (!timer) ready_watched_ = false;  // it came once
  if (driver_ != Driver::None) return;  // a thread runs it, and sets the timer as it leaves
  if (timer) {
    const auto now = Clock::now();
    // Set again since it fired, by a driver that left meanwhile: it fires anew.
    if (timer_due_ && *timer_due_ > now) return;
    timer_due_.reset();
    if (!host_due_) return;
    if (*host_due_ > now) {  // early: the time came earlier and moved on since
      arm_timer(*host_due_);
      return;
    }
  }
  driver_ = Driver::Host;
  lk.unlock();
  loop_.run_ready();
  lk.lock();
  leave(lk, Driver::Host);
}

void DrivenLoop::leave(std::unique_lock<std::mutex>& lk, Driver was) {
  lk.unlock();
  std::optional<Clock::time_point> due = loop_.leave();
  if (was == Driver::Thread) {
    const auto back = Clock::now() + kGrace;
    if (!due || back < *due) due = back;
  }
  const bool ended = std::exchange(ended_, false);
  lk.lock();
  // Under the lock: a host that the timer wakes at once finds the loop let go
  // rather than a driver, which would leave the timer spent and nobody due.
  host_from(due);
  if (was == Driver::Host) watch_ready(true);
  driver_ = Driver::None;
  if (ended) ++gen_;  // what waits for the coroutine that ended runs it no more
  lk.unlock();
  left_.notify_all();
  if (!ended) return;
  auto& pool = DrivenPool::get();
  std::lock_guard plk(pool.mu);
  if (pool.idle.size() < DrivenPool::kKept) pool.idle.push_back(shared_from_this());
}

void detail::run_on_this_thread(std::coroutine_handle<> root, const bool& done) {
  EventLoop* loop = EventLoop::current();
  if (!loop) {
    if (!t_own_loop) {
      start_the_timer_in_a_child();
      t_own_loop = std::make_unique<EventLoop>();
    }
    loop = t_own_loop.get();
  }
  loop->post(root);
  loop->run_until(done);
  // What the root's end queued here (a dropped response ends its transfer on
  // this loop, which closes a connection left mid-answer) runs now: nobody
  // runs this thread's loop until its next wait.
  loop->run_ready();
}

void Runtime::execute(Job fn) {
  std::unique_lock lk(pool_->mu);
  pool_->jobs.push_back(std::move(fn));
  // Every queued job needs a thread of its own.
  pool_->dispatch();
}

void Runtime::execute_work(Job fn) {
  std::unique_lock lk(work_pool_->mu);
  work_pool_->jobs.push_back(std::move(fn));
  // Past the pool's threads the job waits in the queue.
  work_pool_->dispatch();
}

std::size_t Runtime::live_threads() const {
  std::size_t work = 0;
  {
    std::lock_guard lk(work_pool_->mu);
    work = work_pool_->live;
  }
  std::lock_guard lk(pool_->mu);
  return workers_->live.load() + pool_->live + work;
}

void test_seam::start_every_worker() {
  auto& workers = *Runtime::get().workers_;
  std::lock_guard lk(workers.mu);
  while (workers.live < workers.cap && workers.start(workers.live)) {
  }
}

bool Runtime::inside() { return t_inside; }

InsideRuntimeMark::InsideRuntimeMark() : previous_(t_inside) { t_inside = true; }
InsideRuntimeMark::~InsideRuntimeMark() { t_inside = previous_; }

const char* recv_status_text(RecvStatus s) {
  switch (s) {
    case RecvStatus::Value: return "value";
    case RecvStatus::Closed: return "channel closed";
    case RecvStatus::Timeout: return "timed out";
    case RecvStatus::Cancelled: return "cancelled";
    case RecvStatus::Empty: return "channel empty";
    case RecvStatus::Lagged: return "lagged";
  }
  return "unknown";
}

}  // namespace zuv::platform
