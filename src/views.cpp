// The agentic search and parse views of a tool result.
#include "classes.hpp"

namespace zuv::py_module {

void register_agentic_views(py::module_&) {}

}  // namespace zuv::py_module
