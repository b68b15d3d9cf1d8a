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

// Gives a class without a Python constructor the TypeError
// "No constructor defined for {Name}".
template <class Cls>
void no_constructor(Cls& cls, const std::string& name) {
  cls.def("__init__", [name](py::object, py::args, py::kwargs) {
    throw py::type_error("No constructor defined for " + name);
  });
}

}  // namespace zuv::py_module
