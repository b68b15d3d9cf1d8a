// The module body: the classes in their fixed order, then builtin_skills.
#include <pybind11/pybind11.h>

#include "classes.hpp"
#include "events.hpp"
#include "py_options.hpp"
#include "py_queue_config.hpp"
#include "session_handle.hpp"
#include "runtime.hpp"

namespace py = pybind11;

PYBIND11_MODULE(zuv_code, m) {
  m.doc() = "ZUV Code - Native AI coding agent library for Python.";
  zuv::py_module::register_panic_exception();
  zuv::py_module::register_agent(m);
  zuv::py_module::register_session(m);
  zuv::py_module::register_result_classes(m);
  zuv::py_module::register_tool_result(m);
  zuv::py_module::register_stream_classes(m);
  zuv::py_module::register_skill_info(m);
  zuv::py_module::register_stores(m);
  zuv::py_module::register_session_options(m);
  zuv::py_module::register_session_queue_config(m);
  zuv::py_module::register_event_type(m);
  zuv::py_module::register_builtin_skills(m);
}
