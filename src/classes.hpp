#pragma once
// Registration of the module's classes, one function per class family, called
// by the module body in the fixed class order.
#include <pybind11/pybind11.h>

#include <string>

namespace zuv::py_module {

namespace py = pybind11;

void register_agent(py::module_& m);
void register_skill_info(py::module_& m);
void register_event_type(py::module_& m);
void register_builtin_skills(py::module_& m);
void register_agentic_views(py::module_& m);
void register_transports(py::module_& m);
void register_qlx_data(py::module_& m);
void register_search_config(py::module_& m);
// Adds the memory, slash-command and scheduled-prompt methods to Session.
void register_session_services(py::module_& m);
void register_task_classes(py::module_& m);
// Orchestrator, SubAgentConfig, AgentSlot, SubAgentHandle, SubAgentEventStream, SubAgentInfo, SubAgentActivity.
void register_orchestrator(py::module_& m);

// Gives a class without a Python constructor the TypeError
// "No constructor defined for {Name}".
template <class Cls>
void no_constructor(Cls& cls, const std::string& name) {
  cls.def(
      "__init__",
      [name](py::detail::value_and_holder&, py::args, py::kwargs) {
        throw py::type_error("No constructor defined for " + name);
      },
      py::detail::is_new_style_constructor());
}

// Gives a settable property a deleter that raises AttributeError
// "can't delete attribute".
inline void forbid_delete(py::handle cls, const char* name) {
  py::object prop = cls.attr("__dict__")[name];
  py::cpp_function deleter([](py::handle) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    throw py::error_already_set();
  });
  py::object replaced = py::module_::import("builtins")
                            .attr("property")(prop.attr("fget"), prop.attr("fset"), deleter, prop.attr("__doc__"));
  py::setattr(cls, name, replaced);
}

// A property with a getter and a setter and the "can't delete attribute" deleter.
template <class Cls, class Get, class Set>
void settable(Cls& cls, const char* name, Get get, Set set) {
  cls.def_property(name, get, set);
  forbid_delete(cls, name);
}

}  // namespace zuv::py_module
