#pragma once
// The process-wide runtime: 2 x usable_cpus() worker threads (the CPUs the
// process may use: platform/cpus.hpp), each running an event
// loop for coroutines (Async), and a blocking pool for work that blocks.
// The workers start as work needs them: new work goes to a waiting worker,
// and another one starts only when none waits and the one next in turn has
// been busy for a while.
//
// Who runs a run: a coroutine spawned (spawn(Async)) runs on one worker for
// its whole life; block_on(Async) runs one on the calling thread. One spawned
// driven (spawn_driven) runs on the thread that waits for it (Task::wait, or
// a receive that drives it) while that thread waits, and on a worker, its
// host, in between. Nothing else runs a run.
//
// What may block, and where:
// - A coroutine on a worker never blocks: it awaits (platform/await.hpp:
//   timers, channel receives, cancellation, HTTP, and on_blocking_pool for
//   anything else). A blocking wait of ours made there is a bug that the
//   blocking check reports (platform/blocking_check.hpp).
// - Work that blocks by nature (a child process, file I/O, a Python
//   callback) runs on the blocking pool: execute(), spawn(fn), or
//   on_blocking_pool() from a coroutine. spawn() never waits for a free
//   thread: an idle pooled thread takes the task, otherwise a new one is
//   started (up to the blocking cap), so a task that waits on another task can
//   never starve the pool. Idle pooled threads retire after a few seconds.
// - File-system calls and CPU work that a coroutine hands off go to the
//   work pool (on_work_pool): a fixed few threads, the jobs beyond them
//   queued, so that many runs reading files at once do not take a thread each.
// - Any thread but a worker may wait: block_on(Async) runs a loop of its own
//   on the calling thread until the coroutine is done. A coroutine spawned
//   driven (spawn_driven) has a loop of its own that the threads waiting for
//   it run in place, and a worker while none does.
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async.hpp"
#include "platform/blocking_check.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/event_loop.hpp"
#include "platform/thread_exit.hpp"
#include "platform/unique_function.hpp"

namespace zuv::platform {

namespace test_seam {
void start_every_worker();
}

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::size_t kMaxWorkThreads = 8;

  // Built on first call, never shut down.
  static Runtime& get();

  // Runs fn on a pooled thread of the blocking pool; never blocks the caller.
  void execute(Job fn);
  // Runs fn on the work pool: one of at most work_threads() threads, after
  // the jobs queued before it. fn must not wait on another job of the pool.
  void execute_work(Job fn);
  std::size_t work_threads() const { return work_threads_; }
  // Resumes h on a worker thread's loop (the workers take turns).
  void post(std::coroutine_handle<> h);

  // The most worker threads there are (they start as work needs them).
  std::size_t core_threads() const { return core_threads_; }
  // The workers started and the pools' threads.
  std::size_t live_threads() const;

  // True on runtime threads and inside block_on.
  static bool inside();

 private:
  Runtime();
  struct Pool;
  Pool* pool_;
  Pool* work_pool_;
  struct Workers;
  Workers* workers_;
  std::size_t core_threads_;
  std::size_t work_threads_;
  // A worker's loop to host a driven loop (the workers take turns).
  EventLoop& host_loop();
  friend class InsideRuntimeMark;
  friend class DrivenLoop;
  friend void test_seam::start_every_worker();
};

// Marks the current thread as inside the runtime for its lifetime.
class InsideRuntimeMark {
 public:
  InsideRuntimeMark();
  ~InsideRuntimeMark();
  InsideRuntimeMark(const InsideRuntimeMark&) = delete;
  InsideRuntimeMark& operator=(const InsideRuntimeMark&) = delete;

 private:
  bool previous_;
};

// A coroutine spawned driven (spawn_driven) has a loop of its own that any
// thread but a worker may run for a while, one thread at a time: the thread
// that waits for what the coroutine does then runs it in place, with no
// hand-over between threads. While no thread runs it, a worker (its host)
// runs it as it comes ready: a descriptor, a post, a due timer. One that no
// thread runs within kUnclaimed of its start begins on its host. Loops are
// kept for the next coroutine once theirs has ended. A forked child never
// touches its parent's.
class DrivenLoop;

// What waits for a driven coroutine holds: its loop, for this use of it.
class DrivenRun {
 public:
  static constexpr auto kUnclaimed = std::chrono::milliseconds(10);

  // A loop with `root` queued on it: it begins at the first drive, or on its
  // host after kUnclaimed.
  static DrivenRun begin(std::coroutine_handle<> root);

  // Runs the coroutine's loop on the calling thread (after its host's turn,
  // if one is under way) until `stop` is set by what runs there or the
  // deadline passes. False, having run nothing, once the coroutine has ended
  // and its loop has been let go of, or in a forked child.
  bool drive(const bool& stop, Deadline deadline) const;
  // Any thread: runs job on the loop.
  void post_job(Job job) const;
  // Whether this thread runs the loop now.
  bool running_here() const;
  // On the loop: the coroutine has ended; the loop is kept for another once
  // its driver leaves it.
  void end() const;

 private:
  friend class DrivenLoop;
  DrivenRun(std::shared_ptr<DrivenLoop> loop, std::uint64_t gen) : loop_(std::move(loop)), gen_(gen) {}
  std::shared_ptr<DrivenLoop> loop_;
  std::uint64_t gen_ = 0;
};

namespace detail {
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Runs fn, keeping its result in `value` or its exception in `error` (a
// thread's forced unwinding goes through).
template <class T, class F>
void run_capturing(F& fn, std::optional<Stored<T>>& value, std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      value.emplace();
    } else {
      value.emplace(fn());
    }
  } catch (const ThreadExit&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
}

template <class T>
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<DrivenRun> driven;  // spawned driven, until done: waits run it
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task. A task that throws
// is finished, and join() rethrows its exception.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->done;
  }

  // Waits until finished or the deadline passes; true when finished. A
  // driven task is run by the wait, on the calling thread.
  bool wait(Deadline deadline = std::nullopt) const {
    detail::check_may_block("Task::wait");
    if (auto run = driven(); run && run->drive(st_->done, deadline)) return is_finished();
    std::unique_lock lk(st_->mu);
    if (!deadline) {
      st_->cv.wait(lk, [&] { return st_->done; });
      return true;
    }
    return st_->cv.wait_until(lk, *deadline, [&] { return st_->done; });
  }

  // Waits and returns the result (rethrowing the task's exception). One call only.
  T join() {
    wait();
    std::unique_lock lk(st_->mu);
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

  // Like join, but gives up at the deadline (nullopt, the task keeps running).
  std::optional<detail::Stored<T>> join_until(Deadline deadline) {
    if (!wait(deadline)) return std::nullopt;
    std::unique_lock lk(st_->mu);
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (std::is_void_v<T>) return detail::Unit{};
    else return std::move(*st_->value);
  }

  void detach() { st_.reset(); }
  bool valid() const { return static_cast<bool>(st_); }

  // The loop of a task spawned driven that has not finished, else nothing.
  std::optional<DrivenRun> driven() const {
    std::lock_guard lk(st_->mu);
    return st_->driven;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class F>
auto spawn(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>>> {
  using T = std::invoke_result_t<std::decay_t<F>>;
  auto st = std::make_shared<detail::TaskState<T>>();
  // The callable (which may be move-only) is destroyed as soon as it has run,
  // before the result is published, so its captures (senders, guards) are
  // gone when join() returns.
  Runtime::get().execute([st, body = std::optional<std::decay_t<F>>(std::in_place, std::forward<F>(fn))]() mutable {
    std::optional<detail::Stored<T>> value;
    std::exception_ptr error;
    detail::run_capturing<T>(*body, value, error);
    try {
      body.reset();
    } catch (const ThreadExit&) {
      throw;
    } catch (...) {
      // The body's own outcome is kept; a failing destructor must not replace it.
    }
    {
      std::lock_guard lk(st->mu);
      st->value = std::move(value);
      st->error = error;
      st->done = true;
    }
    st->cv.notify_all();
  });
  return Task<T>(std::move(st));
}

// Fire and forget: exceptions are swallowed.
template <class F>
void spawn_detached(F&& fn) {
  Runtime::get().execute([body = std::optional<std::decay_t<F>>(std::in_place, std::forward<F>(fn))]() mutable {
    try {
      (*body)();
    } catch (const ThreadExit&) {
      throw;
    } catch (...) {
      // Nobody waits for a detached task: its failure has no one to tell.
    }
    try {
      body.reset();
    } catch (const ThreadExit&) {
      throw;
    } catch (...) {
      // Nobody waits for a detached task: a failing destructor has no one to tell.
    }
  });
}

namespace detail {
// Runs fn through `submit` (one of the runtime's pools) and resumes the
// awaiting coroutine with its result (or its exception). fn is destroyed on
// the pool thread once it has run. Awaited on a thread that may block (a
// block_on's, a pool thread), fn runs there at once: only a worker hands it
// over.
template <class F>
auto on_pool(F fn, void (Runtime::*submit)(Job)) {
  using R = std::invoke_result_t<F&>;
  struct Awaiter {
    std::optional<F> fn;
    void (Runtime::*submit)(Job);
    std::optional<detail::Stored<R>> value;
    std::exception_ptr error;

    bool await_ready() {
      if (detail::on_worker_thread()) return false;
      detail::run_capturing<R>(*fn, value, error);
      fn.reset();
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) {
      EventLoop* loop = &EventLoop::running();
      (Runtime::get().*submit)([this, loop, h] {
        detail::run_capturing<R>(*fn, value, error);
        fn.reset();
        loop->post(h);  // the last touch of the awaiter before the coroutine resumes
      });
    }
    R await_resume() {
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
  };
  return Awaiter{std::optional<F>(std::move(fn)), submit, std::nullopt, nullptr};
}
}  // namespace detail

// Runs fn on the work pool, as on_blocking_pool does on the blocking pool:
// for a file-system call or CPU work, which ends by itself.
template <class F>
auto on_work_pool(F fn) {
  return detail::on_pool(std::move(fn), &Runtime::execute_work);
}

// What one piece of work of when_all gave: its value, or its exception.
template <class T>
struct Settled {
  std::optional<detail::Stored<T>> value;
  std::exception_ptr error;
};

// Runs every piece of work at once on the awaiting coroutine's loop (no
// thread of its own each) and resumes the awaiter once all have ended, with
// one outcome per piece in the order given.
template <class T>
auto when_all(std::vector<Async<T>> works) {
  struct Awaiter {
    std::vector<Async<T>> works;
    std::vector<Settled<T>> out;
    std::size_t left = 0;
    std::coroutine_handle<> parent;
    EventLoop* loop = nullptr;

    bool await_ready() const noexcept { return works.empty(); }
    void await_suspend(std::coroutine_handle<> h) {
      parent = h;
      loop = &EventLoop::running();
      left = works.size();
      out.resize(works.size());
      for (std::size_t i = 0; i < works.size(); ++i) {
        auto root = detail::run_root(std::move(works[i]), [this, i](auto value, std::exception_ptr e) {
          if constexpr (std::is_void_v<T>) {
            if (value) out[i].value.emplace();
          } else {
            out[i].value = std::move(value);
          }
          out[i].error = e;
          // Every piece runs on this loop alone: the count needs no lock.
          if (--left == 0) loop->post(parent);
        });
        loop->post(root.handle);
      }
    }
    std::vector<Settled<T>> await_resume() { return std::move(out); }
  };
  return Awaiter{std::move(works), {}, 0, {}, nullptr};
}

namespace detail {
// The root of a spawned coroutine, which finishes the task's state.
template <class T>
auto task_root(Async<T> work, const std::shared_ptr<TaskState<T>>& st) {
  return detail::run_root(std::move(work), [st](auto value, std::exception_ptr error) {
    {
      std::lock_guard lk(st->mu);
      if constexpr (std::is_void_v<T>) {
        if (value) st->value.emplace();
      } else {
        st->value = std::move(value);
      }
      st->error = error;
      st->done = true;
      if (st->driven) std::exchange(st->driven, std::nullopt)->end();
    }
    st->cv.notify_all();
  });
}
}  // namespace detail

// Runs a coroutine on the workers; the handle waits for it like any task.
template <class T>
Task<T> spawn(Async<T> work) {
  auto st = std::make_shared<detail::TaskState<T>>();
  Runtime::get().post(detail::task_root(std::move(work), st).handle);
  return Task<T>(std::move(st));
}

// Runs a coroutine on a loop of its own (DrivenLoop): in the waits for it
// (the handle's, or a receive that drives driven()), and on a worker while
// none waits. It has not begun when this returns.
template <class T>
Task<T> spawn_driven(Async<T> work) {
  auto st = std::make_shared<detail::TaskState<T>>();
  auto root = detail::task_root(std::move(work), st);
  std::lock_guard lk(st->mu);  // the root may end on its host before driven is set
  st->driven = DrivenRun::begin(root.handle);
  return Task<T>(std::move(st));
}

// Runs fn on the calling thread with the "inside the runtime" mark set.
template <class F>
auto block_on(F&& fn) -> decltype(fn()) {
  Runtime::get();
  detail::check_may_block("block_on");
  InsideRuntimeMark mark;
  return fn();
}

namespace detail {
// Runs the root on the calling thread's own loop until `done`.
void run_on_this_thread(std::coroutine_handle<> root, const bool& done);
}  // namespace detail

// Runs a coroutine on the calling thread (not a worker), with the "inside
// the runtime" mark set, and returns its result or rethrows its exception.
template <class T>
T block_on(Async<T> work) {
  Runtime::get();
  detail::check_may_block("block_on");
  InsideRuntimeMark mark;
  std::optional<detail::Stored<T>> result;
  std::exception_ptr error;
  bool done = false;
  auto root = detail::run_root(std::move(work), [&](auto value, std::exception_ptr e) {
    if constexpr (std::is_void_v<T>) {
      if (value) result.emplace();
    } else {
      result = std::move(value);
    }
    error = e;
    done = true;
  });
  detail::run_on_this_thread(root.handle, done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A set of tasks whose results are collected in completion order.
template <class T>
class JoinSet {
  struct Done {
    std::optional<detail::Stored<T>> value;
    std::exception_ptr error;
  };

 public:
  JoinSet() { std::tie(tx_, rx_) = unbounded_channel<Done>(); }

  template <class F>
  void spawn(F&& fn) {
    ++pending_;
    spawn_detached([tx = tx_, body = std::optional<std::decay_t<F>>(std::in_place, std::forward<F>(fn))]() mutable {
      Done d;
      detail::run_capturing<T>(*body, d.value, d.error);
      try {
        body.reset();
      } catch (const ThreadExit&) {
        throw;
      } catch (...) {
        // The result is sent regardless; a failing destructor must not lose it.
      }
      tx.send(std::move(d));
    });
  }

  std::size_t size() const { return pending_; }
  bool empty() const { return pending_ == 0; }

  // The next finished result, or nullopt when none is pending. A task's
  // exception is rethrown here (the set stays usable).
  std::optional<detail::Stored<T>> join_next() {
    if (pending_ == 0) return std::nullopt;
    auto d = rx_.recv();
    --pending_;
    if (d->error) std::rethrow_exception(d->error);
    return std::move(d->value);
  }

 private:
  Sender<Done> tx_;
  Receiver<Done> rx_;
  std::size_t pending_ = 0;
};

}  // namespace zuv::platform
