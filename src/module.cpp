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
  zuv::py_module::register_qlx_data(m);          // QlxEventType .. QlxEventContext
  zuv::py_module::register_builtin_skills(m);
}
