// The web-search setting classes.
#include "classes.hpp"

namespace zuv::py_module {

void register_search_config(py::module_&) {}

}  // namespace zuv::py_module
