#include "runtime.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "python_gate.hpp"

namespace zuv::py_module {

namespace {
PyObject* g_panic_type = nullptr;  // lives for the process, like the module
std::mutex g_runtime_mu;
platform::Runtime* g_runtime = nullptr;
}  // namespace

void register_panic_exception() {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewException("zuv_code.PanicException", PyExc_BaseException, nullptr);
    if (!g_panic_type) throw py::error_already_set();
  }
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PanicError& e) {
      PyErr_SetString(g_panic_type, e.message.c_str());
    }
  });
}

platform::Runtime& get_runtime() {
  // The runtime's threads may call into Python; the interpreter's exit must
  // know to stop them.
  install_exit_gate();
  std::lock_guard lock(g_runtime_mu);
  if (g_runtime) return *g_runtime;
  try {
    g_runtime = &platform::Runtime::get();
  } catch (const std::exception& e) {
    throw PanicError{std::string("Failed to create the shared runtime: ") + e.what()};
  }
  return *g_runtime;
}

void refuse_runtime_thread() {
  if (!platform::Runtime::inside()) return;
  PyErr_SetString(PyExc_RuntimeError, "a waiting zuv_code method cannot be called from a runtime thread");
  throw py::error_already_set();
}

void wait_for_work(const std::function<bool(platform::Deadline)>& finished, const Interrupt& interrupt) {
  // Only the main thread runs signal handlers: other threads just wait.
  const bool signals = _PyOS_IsMainThread();
  constexpr auto kTick = std::chrono::milliseconds(100);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  Unlocked unlocked;
  if (signals) {
    while (!finished(platform::deadline_after(kTick))) {
      if (type) continue;  // interrupted already: the work is still ending
      unlocked.relock();
      if (PyErr_CheckSignals() < 0) PyErr_Fetch(&type, &value, &traceback);
      unlocked.unlock();
      if (type && interrupt) {
        try {
          interrupt();
        } catch (const std::exception&) {
          // The work is waited for all the same; the handler's error is raised.
        }
      }
    }
  } else {
    finished(std::nullopt);
  }
  unlocked.relock();
  if (type) {
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
  }
}

}  // namespace zuv::py_module
