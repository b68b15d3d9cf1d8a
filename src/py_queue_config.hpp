#pragma once
// SessionQueueConfig: the Python value class over the core lane-queue settings.
#include <pybind11/pybind11.h>

#include "queue_config.hpp"

namespace zuv::py_module {

namespace py = pybind11;

struct PySessionQueueConfig {
  queue::SessionQueueConfig inner;
};

void register_session_queue_config(py::module_& m);

}  // namespace zuv::py_module
