#include "platform/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace zuv::platform {

namespace {
thread_local bool t_inside = false;
constexpr auto kIdleRetire = std::chrono::seconds(5);
}  // namespace

struct Runtime::Pool {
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
      start_thread(false);
    }
  }

  void worker(bool resident) {
    pthread_setname_np(pthread_self(), "zuv-code-worker");
    t_inside = true;
    std::unique_lock lk(mu);
    for (;;) {
      while (jobs.empty()) {
        Idler me;
        idlers.push_back(&me);
        if (resident) {
          me.cv.wait(lk, [&] { return me.woken; });
        } else if (!me.cv.wait_for(lk, kIdleRetire, [&] { return me.woken; })) {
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

void Runtime::execute(Job fn) {
  std::unique_lock lk(pool_->mu);
  pool_->jobs.push_back(std::move(fn));
  // Every queued job needs a thread of its own.
  pool_->dispatch();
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
