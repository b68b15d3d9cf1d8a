#pragma once
// The Python Agent's object: a shared handle to the core agent, read by the
// classes that open sessions or orchestrators of it.
#include <memory>

#include "agent_api.hpp"

namespace zuv::py_module {

struct PyAgent {
  std::shared_ptr<agent_api::Agent> inner;
};

}  // namespace zuv::py_module
