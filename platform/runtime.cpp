#include "platform/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

namespace zuv::platform {

namespace {
thread_local bool t_inside = false;
constexpr auto kIdleRetire = std::chrono::seconds(5);
}  // namespace

struct Runtime::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t core = 0;
  std::size_t cap = 0;

  // Called with mu held. When the system refuses a thread, the job stays
  // queued for the next thread that comes free.
  void start_thread(bool resident) {
    try {
      std::thread([this, resident] { worker(resident); }).detach();
    } catch (const std::system_error&) {
      return;
    }
    ++live;
  }

  void worker(bool resident) {
    pthread_setname_np(pthread_self(), "zuv-code-worker");
    t_inside = true;
    std::unique_lock lk(mu);
    for (;;) {
      while (jobs.empty()) {
        ++idle;
        bool woke;
        if (resident) {
          cv.wait(lk);
          woke = true;
        } else {
          woke = cv.wait_for(lk, kIdleRetire) == std::cv_status::no_timeout;
        }
        --idle;
        if (!woke && jobs.empty()) {
          --live;
          return;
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

Runtime& Runtime::get() {
  // Leaked on purpose: the runtime lives for the rest of the process.
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime() : pool_(new Pool) {
  // SIGPIPE from a closed pipe or socket must never kill the host process; a
  // handler that the host installed itself already keeps it alive.
  struct sigaction cur {};
  if (sigaction(SIGPIPE, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
  unsigned n = std::thread::hardware_concurrency();
  core_threads_ = 2 * (n == 0 ? 1 : n);
  pool_->core = core_threads_;
  pool_->cap = core_threads_ + kMaxBlockingThreads;
  std::lock_guard lk(pool_->mu);
  for (std::size_t i = 0; i < core_threads_; ++i) pool_->start_thread(true);
}

void Runtime::execute(std::function<void()> fn) {
  std::unique_lock lk(pool_->mu);
  pool_->jobs.push_back(std::move(fn));
  // Every queued job needs a thread of its own: start one when the idle ones
  // are already spoken for.
  if (pool_->idle < pool_->jobs.size() && pool_->live < pool_->cap) pool_->start_thread(false);
  lk.unlock();
  pool_->cv.notify_one();
}

std::size_t Runtime::live_threads() const {
  std::lock_guard lk(pool_->mu);
  return pool_->live;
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
