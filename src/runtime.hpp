#pragma once
// The shared runtime every waiting method blocks on, the panic exception and
// the helpers that run a core call with the interpreter lock released: on the
// calling thread (on the main thread with a signal watch standing by), or on a
// pool thread while the main thread runs the program's own signal handlers.
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/base.hpp"
#include "platform/runtime.hpp"
#include "python_gate.hpp"

namespace zuv::py_module {

namespace py = pybind11;

// Raised for broken internal invariants; derives from BaseException so that
// ordinary `except Exception` blocks do not swallow it.
struct PanicError {
  std::string message;
};

// Creates the panic exception type (not a module attribute) and the
// translator that raises it.
void register_panic_exception();

// The process-wide runtime, built on first use. Throws PanicError when the
// build fails; the next call tries again.
platform::Runtime& get_runtime();

// What a waiting call does when a signal handler raises while it waits
// (KeyboardInterrupt): stop its core work the way the matching cancel call
// does. Empty for work that has no such call; it is then waited for. It may
// run on the signal watch's thread, and never enters Python.
using Interrupt = std::function<void()>;

// The wait of a waiting method that waits on its work itself:
// `finished(deadline)` waits for the work until the deadline (none: until it
// is done) and says whether it is done; it runs with the interpreter lock
// released. On the interpreter's main thread, past its first 10 ms (a signal
// that comes within them is handled after them), `finished(none)` is waited
// for as wait_released waits for its work (detail::wait_on_main). When a
// handler raises, `interrupt` runs, the wait goes on until the work is done,
// and the handler's exception is raised.
void wait_for_work(const std::function<bool(platform::Deadline)>& finished, const Interrupt& interrupt);

// For a Python callback that has failed, its exception set: a
// KeyboardInterrupt raised inside a callback of a watched call (a Ctrl-C that
// landed while the callback ran on the main thread) is kept for the call to
// raise once its work is done, and the call's interrupt is asked for, so that
// the run ends rather than going on with the callback's failure as an answer.
// The exception stays set for the callback's own error handling.
void keep_callback_interrupt();

// Raises RuntimeError on one of the runtime's own threads, where a waiting
// method would stall a worker.
void refuse_runtime_thread();

// Runs `fn` on the calling thread with the interpreter lock released, marked
// as inside the runtime as a pooled thread is, and gives its result or
// rethrows its exception. For core calls that return at once (they start
// work and never wait on it), and for any call off the main thread. Raises
// RuntimeError on one of the runtime's own threads (a callback inside a run),
// where a waiting method would stall a worker.
template <class F>
auto in_place(F&& fn) -> decltype(fn()) {
  refuse_runtime_thread();
  get_runtime();
  return released([&fn]() -> decltype(fn()) {
    platform::InsideRuntimeMark mark;
    return fn();
  });
}

namespace detail {
// fn's result or exception, kept to be given once the call's wait is over.
template <class R>
class Outcome {
 public:
  template <class F>
  void run(F& fn) {
    platform::detail::run_capturing<R>(fn, value_, error_);
  }
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<platform::detail::Stored<R>> value_;
  std::exception_ptr error_;
};

// On the interpreter's main thread, the lock held: runs body(arg) with the
// lock released, marked as inside the runtime, and waits for it, running the
// signal handlers as signals come. A handler that raises (KeyboardInterrupt)
// runs `interrupt` once; the wait goes on until body has returned, and then
// what the handler raised is raised. A signal that is pending already is
// handled first: when its handler raises, body does not run.
//
// Body runs in place there while the signal watch stands by (a SIGINT runs
// `interrupt` from the watch's thread; the handlers run once body has
// returned, and a KeyboardInterrupt that a Python callback of the call raised
// is raised too), unless that would change what signal handlers see: a
// wakeup fd is set already (an event loop's), or a Python handler other than
// the default SIGINT one is installed. Then body runs on a pool thread, and
// this thread waits on a wakeup fd of its own and the work's completion,
// running the handlers as each signal comes and passing each signal's byte
// on to the wakeup fd that was set.
void wait_on_main(void (*body)(void*), void* arg, const Interrupt& interrupt);
// The same for a callable, run as body(arg) is.
template <class F>
void wait_on_main(F& body, const Interrupt& interrupt) {
  wait_on_main([](void* b) { (*static_cast<F*>(b))(); }, &body, interrupt);
}
}  // namespace detail

// Runs `fn` with the interpreter lock released and gives its result or
// rethrows its exception. Off the interpreter's main thread no signal handler
// waits to run, so fn runs in place; on the main thread it is waited for as
// detail::wait_on_main waits. Raises as in_place does.
template <class F>
auto wait_released(F&& fn, const Interrupt& interrupt = {}) -> decltype(fn()) {
  if (!_PyOS_IsMainThread()) return in_place(std::forward<F>(fn));
  refuse_runtime_thread();
  get_runtime();
  detail::Outcome<decltype(fn())> outcome;
  auto body = [&] { outcome.run(fn); };
  detail::wait_on_main(body, interrupt);
  return outcome.take();
}

namespace detail {
// Runs fn through `run` (wait_released or in_place); a core failure becomes
// RuntimeError with the core error's display text after `prefix`.
template <class Run, class F>
auto translated(std::string_view prefix, Run&& run, F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> out;
  std::optional<std::string> failure;
  run([&] {
    try {
      if constexpr (std::is_void_v<R>) fn();
      else out.emplace(fn());
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
  });
  if (failure) throw std::runtime_error(std::string(prefix) + *failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}
}  // namespace detail

// The one translation of core errors into Python: runs a core call through
// wait_released, and a failure becomes RuntimeError with the core error's
// display text after `prefix` (taken as it is; "" for none).
template <class F>
auto run_core(std::string_view prefix, F&& fn, const Interrupt& interrupt = {}) -> decltype(fn()) {
  return detail::translated(
      prefix, [&](auto&& body) { wait_released(body, interrupt); }, std::forward<F>(fn));
}

// run_core for a core call that returns at once: through in_place.
template <class F>
auto start_core(std::string_view prefix, F&& fn) -> decltype(fn()) {
  return detail::translated(
      prefix, [](auto&& body) { in_place(body); }, std::forward<F>(fn));
}

}  // namespace zuv::py_module
