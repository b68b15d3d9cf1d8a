#pragma once
// Async<T>: the coroutine type of work that waits without holding a thread.
// It is lazy (the body starts when it is awaited), has one awaiter, and hands
// control to that awaiter by symmetric transfer when it ends. An exception
// thrown in the body comes out of the co_await. Cancellation is the
// CancellationToken's, passed to the awaitables that wait (platform/await.hpp).
//
// A chain of awaits of any depth runs in constant stack: each hand-over goes
// back to the loop's resume_chain, which resumes the next coroutine, instead
// of nesting (the compiler makes a symmetric transfer a tail call only with
// sibling-call optimisation, which sanitizer builds lose).
//
// An Async runs only under a loop: spawn() it on the workers or block_on() it
// (platform/runtime.hpp); its awaitables resume it on the loop it waited on.
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zuv::platform {

template <class T = void>
class [[nodiscard]] Async;

namespace detail {

// The slot of the resume_chain running on this thread, if any.
inline thread_local std::coroutine_handle<>* t_chain = nullptr;

// Where a coroutine hands control to `next`: to the chain running below it,
// else by symmetric transfer.
inline std::coroutine_handle<> hand_over(std::coroutine_handle<> next) noexcept {
  if (!t_chain) return next;
  *t_chain = next;
  return std::noop_coroutine();
}

// Resumes h, then every coroutine handed over to after it, one at a time.
inline void resume_chain(std::coroutine_handle<> h) {
  std::coroutine_handle<> next;
  std::coroutine_handle<>* outer = std::exchange(t_chain, &next);
  while (h) {
    h.resume();
    h = std::exchange(next, {});
  }
  t_chain = outer;
}

struct AsyncPromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return hand_over(h.promise().continuation);
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct AsyncPromise : AsyncPromiseBase {
  std::optional<T> value;
  Async<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct AsyncPromise<void> : AsyncPromiseBase {
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using value_type = T;

  Async() = default;
  Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Async& operator=(Async&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() { reset(); }

  bool valid() const { return static_cast<bool>(h_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return detail::hand_over(h);
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  friend promise_type;
  explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
  void reset() {
    if (h_) std::exchange(h_, {}).destroy();
  }
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Async<T> AsyncPromise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> AsyncPromise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

// The coroutine at the bottom of a chain that a loop runs: started by the
// loop, it frees itself when done. Its body hands the outcome on.
struct Root {
  struct promise_type {
    Root get_return_object() noexcept { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The body catches everything itself.
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// Awaits `work` and passes its outcome to `done(value, error)`: for
// Async<void> the value is a bool, true when it returned. The work's frame
// (and what it holds) is gone before `done` runs.
template <class T, class Done>
Root run_root(Async<T> work, Done done) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value = true;
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  { Async<T> drop = std::move(work); }
  done(std::move(value), error);
}
}  // namespace detail

}  // namespace zuv::platform
