// The module's entry point and body: the classes in their fixed order, then
// builtin_skills.
//
// The module is made once per process. A repeated initialisation in the same
// interpreter (a re-import after the module left sys.modules, or importlib
// creating it anew) hands back that first object without running the body
// again; the classes live in one interpreter's type registry, so any other
// interpreter of the process (a sub-interpreter) is refused.
#include <pybind11/pybind11.h>

#include <exception>

#include "classes.hpp"
#include "events.hpp"
#include "py_options.hpp"
#include "py_queue_config.hpp"
#include "py_team.hpp"
#include "runtime.hpp"
#include "session_handle.hpp"
#include "views.hpp"

namespace py = pybind11;

namespace {

// m_size 0 (not -1) makes the interpreter call the entry point again on a
// re-import instead of copying the first module's dict into a new module.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "zuv_code",
    "ZUV Code - Native AI coding agent library for Python.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;                 // a strong reference, kept for the process
PyInterpreterState* g_interpreter = nullptr;  // the interpreter of the first initialisation

void module_body(py::module_& m) {
  zuv::py_module::register_panic_exception();
  zuv::py_module::register_agent(m);             // Agent
  zuv::py_module::register_session(m);           // Session
  zuv::py_module::register_result_classes(m);    // AgentResult, AgentEvent
  zuv::py_module::register_tool_result(m);       // ToolResult
  zuv::py_module::register_agentic_views(m);     // AgenticSearchScore .. AgenticSearchResult
  zuv::py_module::register_stream_classes(m);    // BtwResult, EventStream
  zuv::py_module::register_skill_info(m);        // SkillInfo
  zuv::py_module::register_stores(m);            // FileMemoryStore .. SkillPlugin
  zuv::py_module::register_transports(m);        // StdioTransport .. UnixSocketTransport
  zuv::py_module::register_session_options(m);   // SessionOptions
  zuv::py_module::register_session_queue_config(m);  // SessionQueueConfig
  zuv::py_module::register_search_config(m);     // SearchConfig, SearchEngineConfig, SearchHealthConfig
  zuv::py_module::register_event_type(m);        // EventType
  zuv::py_module::register_team_classes(m);      // TeamConfig .. TeamRunner
  zuv::py_module::register_orchestrator(m);      // Orchestrator .. SubAgentActivity
  zuv::py_module::register_task_classes(m);      // TaskId .. IdleTask
  zuv::py_module::register_qlx_data(m);          // QlxEventType .. QlxEventContext
  zuv::py_module::register_session_services(m);  // Session memory, commands, scheduled prompts
  zuv::py_module::register_builtin_skills(m);
}

}  // namespace

PyMODINIT_FUNC PyInit_zuv_code() {
  PYBIND11_CHECK_PYTHON_VERSION
  // Refused before pybind11 sets up its internals, which take the main
  // interpreter's thread state and would wait forever from another one.
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (interpreter != PyInterpreterState_Main() || (g_interpreter && interpreter != g_interpreter)) {
    PyErr_SetString(PyExc_ImportError,
                    "zuv_code can only be imported in the main interpreter, not in another interpreter of "
                    "this process (a sub-interpreter)");
    return nullptr;
  }
  g_interpreter = interpreter;
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  PyObject* raw = PyModule_Create(&g_module_def);
  if (!raw) return nullptr;
  auto m = py::reinterpret_steal<py::module_>(raw);
  try {
    module_body(m);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  g_module = m.inc_ref().ptr();
  return m.release().ptr();
}
