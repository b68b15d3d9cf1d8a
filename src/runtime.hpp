#pragma once
// The shared runtime every waiting method blocks on, the panic exception and
// the helper that runs a core call with the interpreter lock released.
#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "platform/runtime.hpp"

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

// Runs `fn` with the interpreter lock released, on the calling thread inside
// the shared runtime. A call from one of the runtime's own threads (a callback
// inside a run) would stall a worker, so it raises RuntimeError instead.
template <class F>
auto wait_released(F&& fn) -> decltype(fn()) {
  if (platform::Runtime::inside()) {
    PyErr_SetString(PyExc_RuntimeError, "a waiting zuv_code method cannot be called from a runtime thread");
    throw py::error_already_set();
  }
  get_runtime();
  py::gil_scoped_release release;
  return platform::block_on(std::forward<F>(fn));
}

// The one translation of core errors into Python: runs a core call through
// wait_released, and a failure becomes RuntimeError with the core error's
// display text after `prefix` (taken as it is; "" for none).
template <class F>
auto run_core(std::string_view prefix, F&& fn) -> decltype(fn()) {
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
    });
    fail();
  } else {
    std::optional<R> out;
    wait_released([&] {
      try {
        out.emplace(fn());
      } catch (const std::exception&) {
        failure = CodeError::from_current().display();
      }
    });
    fail();
    return std::move(*out);
  }
}

}  // namespace zuv::py_module
