#pragma once
// The shared runtime every waiting method blocks on, the panic exception and
// the helpers that run a core call with the interpreter lock released.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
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
// does. Empty for work that has no such call; it is then waited for.
using Interrupt = std::function<void()>;

// The one wait of every waiting method: with the interpreter lock released
// until `finished(deadline)` says the work is done. On the interpreter's main
// thread it wakes every 100 ms to run the signal handlers; when one raises,
// `interrupt` runs, the wait goes on until the work is done, and the
// handler's exception is raised.
void wait_for_work(const std::function<bool(platform::Deadline)>& finished, const Interrupt& interrupt);

// Raises RuntimeError on one of the runtime's own threads, where a waiting
// method would stall a worker.
void refuse_runtime_thread();

// Runs `fn` with the interpreter lock released and gives its result or
// rethrows its exception. Off the interpreter's main thread no signal handler
// waits to run, so fn runs right there, marked as inside the runtime as on the
// pool; on the main thread it runs on a runtime thread while this one waits in
// wait_for_work. A call from one of the runtime's own threads (a callback
// inside a run) would stall a worker, so it raises RuntimeError instead.
template <class F>
auto wait_released(F&& fn, const Interrupt& interrupt = {}) -> decltype(fn()) {
  refuse_runtime_thread();
  get_runtime();
  if (!_PyOS_IsMainThread()) {
    return released([&fn]() -> decltype(fn()) {
      platform::InsideRuntimeMark mark;
      return fn();
    });
  }
  // fn stays on this thread's stack: the wait never ends before the task does.
  auto task = platform::spawn([&fn]() -> decltype(fn()) { return fn(); });
  wait_for_work([&](platform::Deadline deadline) { return task.wait(deadline); }, interrupt);
  return task.join();
}

// The one translation of core errors into Python: runs a core call through
// wait_released, and a failure becomes RuntimeError with the core error's
// display text after `prefix` (taken as it is; "" for none).
template <class F>
auto run_core(std::string_view prefix, F&& fn, const Interrupt& interrupt = {}) -> decltype(fn()) {
  using R = decltype(fn());
  std::optional<std::string> failure;
  auto fail = [&] {
    if (failure) throw std::runtime_error(std::string(prefix) + *failure);
  };
  if constexpr (std::is_void_v<R>) {
    wait_released([&] {
      try {
        fn();
      } catch (const std::exception&) {
        failure = CodeError::from_current().display();
      }
    }, interrupt);
    fail();
  } else {
    std::optional<R> out;
    wait_released([&] {
      try {
        out.emplace(fn());
      } catch (const std::exception&) {
        failure = CodeError::from_current().display();
      }
    }, interrupt);
    fail();
    return std::move(*out);
  }
}

}  // namespace zuv::py_module
