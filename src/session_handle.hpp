#pragma once
// The Python Session's handle to its core session, shared by the files that
// bind the Session class and the Agent methods that open sessions.
#include <pybind11/pybind11.h>

#include <memory>

#include "session/session.hpp"

namespace zuv::py_module {

namespace py = pybind11;

struct PySession {
  std::shared_ptr<session::AgentSession> inner;
};

py::object make_session(std::shared_ptr<session::AgentSession> session);
void register_session(py::module_& m);
// The direct tool calls of Session.
void register_session_tools(py::class_<PySession>& cls);
// register_hook, unregister_hook and hook_count of Session.
void register_session_hooks(py::class_<PySession>& cls);
// The lane-queue methods of Session.
void register_session_queue(py::class_<PySession>& cls);
// The MCP methods of Session and tool_names.
void register_session_mcp(py::class_<PySession>& cls);
// Session.register_agent_dir.
void register_session_agents(py::class_<PySession>& cls);
// ToolResult (position 5 of the class order).
void register_tool_result(py::module_& m);

}  // namespace zuv::py_module
