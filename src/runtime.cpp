#include "runtime.hpp"

#include <exception>
#include <mutex>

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
  std::lock_guard lock(g_runtime_mu);
  if (g_runtime) return *g_runtime;
  try {
    g_runtime = &platform::Runtime::get();
  } catch (const std::exception& e) {
    throw PanicError{std::string("Failed to create the shared runtime: ") + e.what()};
  }
  return *g_runtime;
}

}  // namespace zuv::py_module
