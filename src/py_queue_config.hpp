#pragma once
// SessionQueueConfig: the Python value class over the core lane-queue settings.
#include <pybind11/pybind11.h>

#include <string>

#include "queue/config.hpp"

namespace zuv::py_module {

namespace py = pybind11;

struct PySessionQueueConfig {
  queue::SessionQueueConfig inner;
};

void register_session_queue_config(py::module_& m);
// Lane and handler-mode names as Python spells them ("query", "external");
// anything else raises ValueError.
queue::SessionLane parse_lane(const std::string& lane);
queue::TaskHandlerMode parse_mode(const std::string& mode);

}  // namespace zuv::py_module
