// The harness transport settings and the harness data classes.
#include "classes.hpp"

namespace zuv::py_module {

void register_transports(py::module_&) {}
void register_qlx_data(py::module_&) {}

}  // namespace zuv::py_module
