// Agent: a loaded configuration that sessions are opened on.
#include <memory>
#include <string>

#include "agent_api.hpp"
#include "classes.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace zuv::py_module {

namespace {

struct PyAgent {
  std::shared_ptr<agent_api::Agent> inner;
};

}  // namespace

void register_agent(py::module_& m) {
  py::class_<PyAgent> cls(m, "Agent",
                          "AI coding agent. Create with `Agent.create()`, then call `agent.session()`.");
  no_constructor(cls, "Agent");
  cls.def_static(
      "create",
      [](const std::string& config_source) {
        std::shared_ptr<agent_api::Agent> agent;
        std::string failure;
        wait_released([&] {
          try {
            agent = agent_api::Agent::create(config_source);
          } catch (const std::exception&) {
            failure = CodeError::from_current().display();
          }
        });
        if (!failure.empty() || !agent) {
          PyErr_SetString(PyExc_RuntimeError, ("Failed to create agent: " + failure).c_str());
          throw py::error_already_set();
        }
        return PyAgent{std::move(agent)};
      },
      py::arg("config_source"),
      "create(config_source)\n--\n\nCreate an Agent from a config file path or an inline HCL string.\n\n"
      "Args:\n    config_source: Path to a .hcl file, or the HCL text itself.");
  cls.def(
      "refresh_mcp_tools",
      [](const PyAgent& a) { wait_released([&] { a.inner->refresh_mcp_tools(); }); },
      "refresh_mcp_tools($self)\n--\n\nRe-fetch the tool definitions from all connected global MCP servers and update\n"
      "the agent-level cache. Sessions created after the call see the refreshed tool list;\n"
      "existing sessions are unaffected.");
  cls.def("__repr__", [](const PyAgent&) { return std::string("Agent(...)"); });
}

}  // namespace zuv::py_module
